#include "nv_core/pair/pairing_code.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "nv_core/pair/base64.h"
#include "nv_core/text/text.h"

namespace nv {

namespace {

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) { return nv::text::trim(s); }

// The UTF-16 code units of a UTF-8 text; a byte that starts no valid sequence counts as U+FFFD.
template <class F>
void forEachUtf16Unit(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      std::size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
      if (extra > 0 && i + extra < s.size()) {
        std::uint32_t v = c & (0x3F >> extra);
        bool ok = true;
        for (std::size_t k = 1; k <= extra; ++k) {
          const unsigned char d = static_cast<unsigned char>(s[i + k]);
          if ((d & 0xC0) != 0x80) ok = false;
          v = (v << 6) | (d & 0x3F);
        }
        if (ok) {
          cp = v;
          n = extra + 1;
        }
      }
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      f(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      f(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      f(static_cast<std::uint16_t>(cp));
    }
    i += n;
  }
}

}  // namespace

std::string queryEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string pairingCheck(std::string_view text) {
  std::uint32_t h = 0;
  forEachUtf16Unit(text, [&](std::uint16_t unit) { h = (h * 31 + unit) % 65536; });
  static constexpr char hex[] = "0123456789abcdef";
  const unsigned low = h % 256;
  return {hex[low >> 4], hex[low & 15]};
}

std::string PairingCode::text() const {
  nlohmann::ordered_json j;
  j["hubId"] = hubId;
  j["addresses"] = addresses;
  j["port"] = port;
  j["fp"] = fp;
  j["code"] = code;
  const std::string b = encodeBase64(j.dump(), Base64Alphabet::url, true);
  return std::string(kPairingCodePrefix) + b + pairingCheck(b);
}

std::optional<PairingCode> PairingCode::parse(std::string_view input) {
  const std::string unwrapped = pairLinkCode(input);
  std::string text;
  text.reserve(unwrapped.size());
  for (char c : unwrapped)
    if (!isBlank(static_cast<unsigned char>(c))) text += c;
  if (!text.starts_with(kPairingCodePrefix)) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(kPairingCodePrefix.size());
  if (rest.size() < 3) return std::nullopt;
  std::string b(rest.substr(0, rest.size() - 2));
  if (pairingCheck(b) != rest.substr(rest.size() - 2)) return std::nullopt;
  while (b.size() % 4 != 0) b += '=';
  auto bytes = decodeBase64(b, Base64Alphabet::url);
  if (!bytes) return std::nullopt;
  try {
    const auto j = nlohmann::json::parse(*bytes);
    if (!j.is_object()) return std::nullopt;
    auto field = [&](const char* name) -> const nlohmann::json* {
      auto it = j.find(name);
      return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    const auto *hub = field("hubId"), *addrs = field("addresses"), *port = field("port"), *fp = field("fp"),
               *code = field("code");
    if (!hub || !addrs || !port || !fp || !code) return std::nullopt;
    if (!hub->is_string() || !fp->is_string() || !code->is_string() || !port->is_number_integer() || !addrs->is_array())
      return std::nullopt;
    PairingCode out;
    for (const auto& a : *addrs) {
      if (!a.is_string()) return std::nullopt;
      out.addresses.push_back(a.get<std::string>());
    }
    const auto p = port->get<std::int64_t>();
    if (p < INT32_MIN || p > INT32_MAX) return std::nullopt;
    out.hubId = hub->get<std::string>();
    out.port = static_cast<int>(p);
    out.fp = fp->get<std::string>();
    out.code = code->get<std::string>();
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

namespace {

// A query key or value: "%" and two hex digits is that byte, "+" a space (RFC 3986 with the form rule).
std::string decodeQueryPart(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string pairLinkCode(std::string_view input) {
  const std::string_view t = trimmed(input);
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) return std::string(t);
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != kAppScheme) return std::string(t);
  std::string place = u.has_authority() && !u.host().empty() ? std::string(u.host()) : std::string(u.path());
  std::erase(place, '/');
  if (place != "pair") return std::string(t);
  // The query is split here rather than by Boost.URL's parameter view, which reads past the end of an empty
  // query that a fragment follows ("norvalight:/pair/?#x").
  if (!u.has_query()) return std::string(t);
  std::string_view query = u.encoded_query();
  while (true) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && decodeQueryPart(item.substr(0, eq)) == "c") {
      const std::string value = decodeQueryPart(item.substr(eq + 1));
      return std::string(trimmed(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::string(t);
}

std::string offerLink(std::string_view codeText) {
  return std::string(kAppScheme) + "://pair?c=" + queryEncode(codeText);
}

std::string fingerprintBase64Url(std::string_view fingerprint) {
  std::string hex;
  for (char c : fingerprint)
    if (c != ':') hex += c;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("the fingerprint is not hexadecimal");
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return encodeBase64(bytes, Base64Alphabet::url, false);
}

std::string SetupLink::link() const {
  return std::string(https ? "https" : "http") + "://" + host + ":" + std::to_string(port) +
         "/#setup=" + queryEncode(token);
}

std::string SetupLink::appLink() const {
  std::string out = std::string(kAppScheme) + "://pair?u=" + queryEncode(link());
  out += "&fp=" + fingerprintBase64Url(fingerprint);
  out += "&hub=" + queryEncode(hubId);
  std::vector<std::string> all{host};
  for (const auto& a : addresses)
    if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
  if (all.size() > 1) {
    out += "&a=";
    for (std::size_t i = 1; i < all.size(); ++i) {
      if (i > 1) out += ',';
      out += queryEncode(all[i]);
    }
  }
  return out;
}

std::string HubLoginLink::uri() const {
  return std::string(kAppScheme) + "://hub-login?hub=" + queryEncode(hubId) +
         "&fp=" + queryEncode(fingerprintBase64Url(fingerprint)) + "&req=" + queryEncode(requestId);
}

}  // namespace nv
