#include "nv_core/models/camera_names.h"

#include <openssl/sha.h>

#include <algorithm>

namespace nv {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Six pairs of hex digits joined by `sep`.
bool isMac(std::string_view s, char sep) {
  if (s.size() != 17) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2 ? s[i] != sep : !isHex(s[i])) return false;
  }
  return true;
}

// Four runs of 1 to 3 digits joined by `sep`.
bool isDottedQuad(std::string_view s, char sep) {
  int parts = 0;
  std::size_t run = 0;
  for (char c : s) {
    if (isDigit(c)) {
      if (++run > 3) return false;
    } else if (c == sep && run > 0 && parts < 3) {
      ++parts;
      run = 0;
    } else {
      return false;
    }
  }
  return parts == 3 && run > 0;
}

std::string replaced(std::string_view s, char from, char to) {
  std::string out(s);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// The one id whose plain name `plain` is kept: the usual spelling that the replacements took apart.
std::string readBack(std::string_view plain, IdNameKind kind) {
  if (isMac(plain, '-')) return replaced(plain, '-', ':');
  if (kind == IdNameKind::folder && isDottedQuad(plain, '-')) return replaced(plain, '-', '.');
  for (std::string_view prefix : {std::string_view("urn-uuid-"), std::string_view("uuid-")}) {
    if (plain.starts_with(prefix)) return replaced(prefix, '-', ':') + std::string(plain.substr(prefix.size()));
  }
  return std::string(plain);
}

constexpr std::string_view kMarker = "_h";
constexpr std::size_t kHashDigits = 12;

bool endsLikeHashed(std::string_view name) {
  if (name.size() < kMarker.size() + kHashDigits) return false;
  const auto tail = name.substr(name.size() - kHashDigits);
  if (!std::all_of(tail.begin(), tail.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); })) return false;
  return name.substr(name.size() - kHashDigits - kMarker.size(), kMarker.size()) == kMarker;
}

}  // namespace

std::string boundedIdName(std::string_view id, std::string_view plain, IdNameKind kind) {
  if (plain.size() <= kIdNameKeptMax && !endsLikeHashed(plain) && readBack(plain, kind) == id)
    return std::string(plain);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(plain.substr(0, kIdNameCutTo));
  out += kMarker;
  for (std::size_t i = 0; i < kHashDigits / 2; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace nv
