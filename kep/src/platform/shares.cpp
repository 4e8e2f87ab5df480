/*
 * Turns a typed share address into one canonical form, derives a stable id from it, and manages
 * the credentials file and mount options that go with it. The id names both the mountpoint and the
 * credentials file, so writing, deleting and unmounting find the same things from the share text
 * alone. Forgetting a share unmounts it, deletes its credentials and clears the saved settings, in
 * that order.
 */
#include "platform/shares.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "platform/disk_ops.h"
#include "state/recording_repository.h"

namespace kep {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string asciiLower(std::string s) { return nv::text::lower(s); }

std::string systemMessage(int err) { return std::strerror(err); }

// Writes the whole text to a descriptor; false on a short write.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Dots and hyphens may stand only inside the name: "nas-1.lan" passes, "-nas" and "nas." do not.
// The empty test comes first because front() and back() need a character.
bool validShareServer(std::string_view s) {
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '-') return false;
  return true;
}

bool validShareSegment(std::string_view p) {
  if (p.empty()) return false;
  // Read as unsigned so that the bytes of non-ASCII UTF-8 letters, 0x80 and up, do not count as
  // control characters.
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

std::optional<std::string> parseShare(std::string_view typed) {
  std::string s(nv::text::trim(typed));
  if (s.empty()) return std::nullopt;
  if (s.size() >= 6 && asciiLower(s.substr(0, 6)) == "smb://") s = "//" + s.substr(6);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (!s.starts_with("//")) return std::nullopt;
  std::vector<std::string> pieces;
  std::string_view rest = std::string_view(s).substr(2);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.emplace_back(piece);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (pieces.size() < 2 || !validShareServer(pieces[0])) return std::nullopt;
  std::string out = "//" + pieces[0];
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i] == "." || !validShareSegment(pieces[i])) return std::nullopt;
    out += "/" + pieces[i];
  }
  // Looks at the whole text, so two dots in a row are refused even inside a name such as "a..b",
  // not just as a path step.
  if (out.find("..") != std::string::npos) return std::nullopt;
  return out;
}

// FNV-1a with each UTF-16 unit mixed in whole rather than byte by byte. For ASCII this equals the
// usual byte hash: "a" gives e40c292c. The result names mountpoints and credentials files, so a
// change here would lose track of existing ones.
std::string fnv1a32Utf16Hex(std::string_view utf8) {
  std::uint32_t hash = 2166136261u;
  auto step = [&hash](std::uint32_t unit) {
    hash ^= unit;
    hash *= 16777619u;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // The length test in each branch keeps the reads inside the text when a sequence is cut off at
    // the end.
    if (c >= 0xf0 && i + 3 < utf8.size()) {
      cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3fu) << 12) | ((utf8[i + 2] & 0x3fu) << 6) | (utf8[i + 3] & 0x3fu);
      len = 4;
    } else if (c >= 0xe0 && i + 2 < utf8.size()) {
      cp = ((c & 0x0fu) << 12) | ((utf8[i + 1] & 0x3fu) << 6) | (utf8[i + 2] & 0x3fu);
      len = 3;
    } else if (c >= 0xc0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1fu) << 6) | (utf8[i + 1] & 0x3fu);
      len = 2;
    }
    // Code points beyond 16 bits go in as a surrogate pair: U+1F600 leaves 0xf600, which gives
    // d83d and then de00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      step(0xd800 + (cp >> 10));
      step(0xdc00 + (cp & 0x3ff));
    } else {
      step(cp);
    }
    i += len;
  }
  char out[9];
  std::snprintf(out, sizeof out, "%08x", hash);
  return out;
}

// Lower-cased first, so //NAS/Media and //nas/media get the same id.
std::string NetworkShare::id() const { return fnv1a32Utf16Hex(asciiLower(share)); }
std::string NetworkShare::mountpoint() const { return "/mnt/norvalight-share-" + id(); }
std::string NetworkShare::host() const {
  std::string_view rest = share;
  if (rest.starts_with("//")) rest.remove_prefix(2);
  return std::string(rest.substr(0, rest.find('/')));
}

nlohmann::ordered_json NetworkShare::toJson() const {
  nlohmann::ordered_json j;
  j["share"] = share;
  j["host"] = host();
  if (username) j["username"] = *username;
  if (domain) j["domain"] = *domain;
  j["mountpoint"] = mountpoint();
  j["guest"] = guest();
  return j;
}

bool isOneLine(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

std::string shareCredentialsPath(const std::string& stateDirectory, const NetworkShare& share) {
  return stateDirectory + "/shares/" + share.id() + ".cred";
}

// Completes with none once the file is in place, else with the reason. The text goes to a ".part"
// file that is renamed over the real one at the end, so a failure on the way leaves earlier
// credentials as they were.
asio::awaitable<std::optional<std::string>> writeShareCredentials(std::optional<std::string> domain,
                                                                  std::string password, NetworkShare share,
                                                                  std::string stateDirectory, std::string username) {
  std::optional<std::string> refusal;
  // The file holds one key=value per line, so a line break in a value would add a line of its own.
  if (!isOneLine(username) || !isOneLine(password) || !isOneLine(domain.value_or(""))) {
    refusal = "the name, password and domain must each be a single line";
    co_return refusal;
  }
  const std::string folder = stateDirectory + "/shares";
  const std::string path = shareCredentialsPath(stateDirectory, share);
  const std::string part = path + ".part";
  std::error_code ec;
  // The error is not looked at here; if the directory is missing, the mkdir below fails and
  // reports it.
  fs::create_directories(stateDirectory, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    refusal = "could not write the credentials file: " + systemMessage(errno);
    co_return refusal;
  }
  struct ::stat st {};
  // lstat does not follow links, so a symbolic link standing in the folder's place fails the
  // directory test.
  if (::chmod(folder.c_str(), 0700) != 0 || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & 077) != 0) {
    refusal = "could not protect " + folder;
    co_return refusal;
  }
  std::string text = "username=" + username + "\npassword=" + password + "\n";
  if (domain && !domain->empty()) text += "domain=" + *domain + "\n";
  ::unlink(part.c_str());
  // Owner-only from the first byte: the mode is given at creation, and checked before anything is written.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    refusal = "could not write the credentials file: " + systemMessage(errno);
    co_return refusal;
  }
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
    ::close(fd);
    ::unlink(part.c_str());
    refusal = "could not protect the credentials file";
    co_return refusal;
  }
  // Synced before the rename, so the final name is not given to content that has yet to reach the
  // disk. errno is saved next because close may change it.
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  const int writeErr = errno;
  ::close(fd);
  if (!written) {
    ::unlink(part.c_str());
    refusal = "could not write the credentials file: " + systemMessage(writeErr);
    co_return refusal;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int renameErr = errno;
    ::unlink(part.c_str());
    refusal = "could not write the credentials file: " + systemMessage(renameErr);
  }
  co_return refusal;
}

void deleteShareCredentials(const std::string& stateDirectory, const NetworkShare& share) {
  const std::string path = shareCredentialsPath(stateDirectory, share);
  ::unlink(path.c_str());
  ::unlink((path + ".part").c_str());
}

// Commas separate mount options, so a value holding one would add options; such input gives none.
// Without credentials and with both ids 1000 the text starts "guest,uid=1000,gid=1000". The
// parameters take gid before uid, and as both are strings a swap would still compile.
std::optional<std::string> cifsMountOptions(const std::optional<std::string>& credentials, const std::string& gid,
                                            const std::string& uid) {
  std::string options;
  if (credentials) {
    if (credentials->find(',') != std::string::npos || !isOneLine(*credentials)) return std::nullopt;
    options = "credentials=" + *credentials;
  } else {
    options = "guest";
  }
  if (gid.find(',') != std::string::npos || uid.find(',') != std::string::npos) return std::nullopt;
  return options + ",uid=" + uid + ",gid=" + gid + ",file_mode=0660,dir_mode=0770,soft,echo_interval=15,iocharset=utf8";
}

asio::awaitable<std::optional<std::string>> forgetShare(const DiskOps& ops, RecordingRepository& settings,
                                                        std::string stateDirectory) {
  std::optional<std::string> failure;
  const std::optional<std::string> chosen = settings.share();
  if (!chosen) co_return failure;
  // The domain can stay empty because the id depends on the share text alone.
  NetworkShare share{*chosen, settings.shareUser(), std::nullopt};
  // The saved mountpoint wins over the derived one, since it records where the share was mounted.
  const std::string mountpoint = settings.shareMountpoint().value_or(share.mountpoint());
  failure = co_await ops.unmountShare(mountpoint);
  // From here on everything runs even if the unmount failed: the share is forgotten either way,
  // and the failure is logged and returned.
  deleteShareCredentials(stateDirectory, share);
  settings.setShare(std::nullopt);
  settings.setShareMountpoint(std::nullopt);
  settings.setShareUser(std::nullopt);
  nv::coreLog("recording share forgotten: " + share.share + (failure ? " (still mounted: " + *failure + ")" : ""));
  co_return failure;
}

}  // namespace kep
