#include "nv_core/pair/base64.h"

#include <array>
#include <cstdint>

namespace nv {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  std::string out;
  appendBase64(out, bytes, alphabet, pad);
  return out;
}

void appendBase64(std::string& out, std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const char* table = (alphabet == Base64Alphabet::standard ? kStandard : kUrl).data();
  const std::size_t whole = bytes.size() / 3, left = bytes.size() % 3;
  // Written through a pointer into room made once: relayed answers are kilobytes, and a capacity check per
  // character showed in their profile.
  const std::size_t at = out.size();
  out.resize(at + whole * 4 + (left == 0 ? 0 : pad ? 4 : left + 1));
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t n = 0; n < whole; ++n, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
    o[0] = table[v >> 18];
    o[1] = table[(v >> 12) & 63];
    o[2] = table[(v >> 6) & 63];
    o[3] = table[v & 63];
  }
  if (left > 0) {
    std::uint32_t v = std::uint32_t(in[0]) << 16;
    if (left == 2) v |= std::uint32_t(in[1]) << 8;
    *o++ = table[v >> 18];
    *o++ = table[(v >> 12) & 63];
    if (left == 2) *o++ = table[(v >> 6) & 63];
    if (pad) {
      *o++ = '=';
      if (left == 1) *o++ = '=';
    }
  }
}

std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet) {
  if (text.size() % 4 == 0 && !text.empty()) {
    if (text.ends_with("=="))
      text.remove_suffix(2);
    else if (text.ends_with('='))
      text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  static const auto kValues = [] {
    std::array<std::array<std::int8_t, 256>, 2> t{};
    for (int a = 0; a < 2; ++a)
      for (int c = 0; c < 256; ++c)
        t[a][c] = static_cast<std::int8_t>(
            valueOf(static_cast<char>(c), a == 0 ? Base64Alphabet::standard : Base64Alphabet::url));
    return t;
  }();
  const auto& values = kValues[alphabet == Base64Alphabet::standard ? 0 : 1];
  std::string out(text.size() * 6 / 8, '\0');
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = values[static_cast<std::uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits below the last whole byte must be zero, so that each byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace nv
