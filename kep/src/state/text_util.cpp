/*
 * Works byte by byte and does not check that the text is valid UTF-8.
 */
#include "state/text_util.h"
#include "nv_core/text/text.h"

namespace kep::state_detail {

std::string_view trim(std::string_view s) { return nv::text::trim(s); }

std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so letters beyond ASCII survive.
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes (binary 10xxxxxx) are not counted: "é" is C3 A9 and counts as 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace kep::state_detail
