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
  // Four characters, three bytes at a time: sealed relay frames are decoded by the thousand.
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t n = text.size() / 4; n > 0; --n, in += 4, o += 3) {
    const int a = values[in[0]], b = values[in[1]], c = values[in[2]], d = values[in[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // Two or three characters left: one or two bytes, and the bits below the last whole byte must be zero, so
  // that each byte string has exactly one encoding.
  const std::size_t left = text.size() % 4;
  if (left > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < left; ++k) {
      const int x = values[in[k]];
      if (x < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(x);
    }
    const int spare = left == 2 ? 4 : 2;
    if ((v & ((1u << spare) - 1)) != 0) return std::nullopt;
    v >>= spare;
    if (left == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
    *o = static_cast<std::uint8_t>(v);
  }
  return out;
}

}  // namespace nv
