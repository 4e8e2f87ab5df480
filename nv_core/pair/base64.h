#pragma once

// Base64 in its two alphabets, decoded strictly: a text that is not exactly base64 gives nothing.

#include <optional>
#include <string>
#include <string_view>

namespace nv {

enum class Base64Alphabet { standard, url };

// `pad` keeps the trailing "=" that fill the text to a multiple of four.
std::string encodeBase64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard, bool pad = true);
// The same text written onto the end of `out`.
void appendBase64(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                  bool pad = true);

// Accepts the text with its "=" padding or without it; any other character, a misplaced "=", a length that no
// encoding gives or non-zero spare bits give nothing.
std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace nv
