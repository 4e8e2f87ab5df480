#pragma once

// The texts with which the hub hands its identity and a one-time secret to a phone or a browser: the pairing
// code and its offer link, the setup link with the phone app's form of it, and the sign-in link. Pure functions:
// nothing is stored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

inline constexpr std::string_view kPairingCodePrefix = "NVHUB1:";
inline constexpr std::string_view kAppScheme = "norvalight";

// Query-component encoding: unreserved characters kept, a blank as "+", every other byte as "%XX".
std::string queryEncode(std::string_view text);

// The 8-bit check of a text: two lower-case hex digits.
std::string pairingCheck(std::string_view text);

struct PairingCode {
  std::string hubId;
  std::vector<std::string> addresses;
  int port = 0;
  std::string fp;    // "ab:cd:..." as the hub identity gives it
  std::string code;  // the offer code

  // "NVHUB1:" + base64url (padded) of the compact JSON + the check of that base64 text.
  std::string text() const;
  // Reads a code or an offer link; none for anything that is not a valid code.
  static std::optional<PairingCode> parse(std::string_view text);

  friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// The code inside an offer link ("norvalight://pair?c=..."), or the trimmed text itself.
std::string pairLinkCode(std::string_view text);
std::string offerLink(std::string_view codeText);

// The fingerprint's bytes in base64url without padding; throws std::invalid_argument for a pair that is not hex.
std::string fingerprintBase64Url(std::string_view fingerprint);

struct SetupLink {
  std::string host;  // an IPv6 address already in brackets
  int port = 0;
  std::string token;
  bool https = true;
  std::string fingerprint;
  std::string hubId;
  std::vector<std::string> addresses;

  // The browser's link: "https://host:port/#setup=<token>".
  std::string link() const;
  // The phone app's link wrapping the browser link, the fingerprint, the hub id and the other addresses.
  std::string appLink() const;
};

struct HubLoginLink {
  std::string hubId;
  std::string requestId;
  std::string fingerprint;

  std::string uri() const;
};

}  // namespace nv
