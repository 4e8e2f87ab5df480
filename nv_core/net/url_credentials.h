#pragma once

// Credentials inside camera URLs: reading them out, removing them, and hiding them in text that leaves the hub
// (log lines, error replies, stream URLs shown to clients, synced JSON). Every function here is pure and never
// throws; a text that does not parse as a URL only selects textual fallbacks.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nv {

// A user name and password pair as found in a URL's userinfo.
struct Credentials {
  std::string username;
  std::string password;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct CredentialsHash {
  std::size_t operator()(const Credentials& c) const noexcept;
};

// Hides the userinfo of every URL in `text`, path segments of the form name:secret and the values of credential
// parameters (user=, password=, token=, authbasic=...). The marker is "<redacted>"; with `keepUsername` user
// names stay and passwords become "***" (used where stream URLs are shown to clients).
std::string redactSecrets(std::string_view text, bool keepUsername = false);

// Removes credentials from every text inside a JSON value (userinfo, nested userinfo, credential parameters
// and, in URL paths, the "user:password" texts of `known`). Maps keep their key order.
nlohmann::ordered_json scrubSecrets(const nlohmann::ordered_json& value, const std::vector<Credentials>& known = {});

// The decoded user name and password of a URL's userinfo; both empty when it has none or does not parse.
std::pair<std::string, std::string> splitUserInfo(std::string_view url);

// The credentials of a URL, also of one that does not parse; none without a user name.
std::optional<Credentials> credentialsFromUrl(std::string_view url);

// Percent-decodes a URI component (UTF-8; "+" stays "+"); a malformed escape or invalid UTF-8 returns the text.
std::string lenientDecode(std::string_view text);

// True when the URL parses and its host is localhost, ::1 or 127.x.y.z.
bool isLoopbackUrl(std::string_view url);

// The URL without its userinfo when it points at a loopback host; any other text unchanged.
std::string stripLoopbackCredentials(std::string_view url);

// The URL's scheme in lower case; none when it does not parse or has no scheme.
std::optional<std::string> urlScheme(std::string_view url);

// A host as it must stand before ":port" or in a URL: an IPv6 literal (two colons or more) in brackets, any other
// host, and a host already in brackets, as it is. A "host:port" text has one colon and is also left alone.
std::string urlHost(std::string_view host);
// "host:port", the host as urlHost writes it.
std::string joinHostPort(std::string_view host, int port);

}  // namespace nv

template <>
struct std::hash<nv::Credentials> : nv::CredentialsHash {};
