#pragma once

// A CIFS share of a NAS as a recording location: how a share is written (//server/share/folder), its stable id
// and the mount point and credentials file the id names, the options the hub mounts it with, and forgetting it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kep {

class DiskOps;
class RecordingRepository;

// "//server/share[/folder...]" from what a user typed (smb://, backslashes, doubled and trailing slashes
// tidied), or none when it is not an acceptable share.
std::optional<std::string> parseShare(std::string_view typed);

// `_host`: letters, digits, dots and hyphens, beginning and ending with a letter or digit.
bool validShareServer(std::string_view server);
// `_segment`: no slash, backslash, colon, wildcard, quote, angle bracket, bar or control character.
bool validShareSegment(std::string_view piece);

// 32-bit FNV-1a over the UTF-16 code units of the text, as 8 lower-case hex digits.
std::string fnv1a32Utf16Hex(std::string_view utf8);

struct NetworkShare {
  std::string share;
  std::optional<std::string> username;
  std::optional<std::string> domain;

  // The FNV-1a id of the share in lower case: shares that differ only in letter case are one.
  std::string id() const;
  std::string mountpoint() const;  // "/mnt/norvalight-share-<id>"
  std::string host() const;
  bool guest() const { return !username || username->empty(); }
  nlohmann::ordered_json toJson() const;
};

// No line feed, carriage return or NUL.
bool isOneLine(std::string_view text);

std::string shareCredentialsPath(const std::string& stateDirectory, const NetworkShare& share);

// Writes "<state>/shares/<id>.cred" owner-only from its first byte (folder 0700, file 0600, through ".part");
// none once it is in place, else the refusal.
boost::asio::awaitable<std::optional<std::string>> writeShareCredentials(std::optional<std::string> domain,
                                                                         std::string password, NetworkShare share,
                                                                         std::string stateDirectory,
                                                                         std::string username);
void deleteShareCredentials(const std::string& stateDirectory, const NetworkShare& share);

// The CIFS options joined by commas; none when the credentials path would break the option list (a comma, or
// more than one line).
std::optional<std::string> cifsMountOptions(const std::optional<std::string>& credentials, const std::string& gid,
                                            const std::string& uid);

// Unmounts the chosen share, deletes its credentials and clears its settings (also when the unmount failed);
// none, or the unmount's failure.
boost::asio::awaitable<std::optional<std::string>> forgetShare(const DiskOps& ops, RecordingRepository& settings,
                                                               std::string stateDirectory);

}  // namespace kep
