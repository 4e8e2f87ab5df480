/*
 * Reads settings as text, number or flag, with env_text underneath, so a value that is not UTF-8
 * counts as unset for each kind.
 */
#include "nvwall_render/src/env.h"

#include <cstdlib>

namespace nvwall {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        int extra;
        char32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so a sequence cut short by the end of the
        // text is refused before anything past it is read.
        if (i + extra >= s.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values past the last code point: C0 80 decodes to
        // 0, below the 0x80 that a two-byte form must reach.
        if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v * 10 + d cannot wrap: with v at 1844674407370955161 a
        // final 5 gives exactly UINT64_MAX, and a final 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::uint64_t env_unsigned(const char* name, std::uint64_t fallback) {
    auto t = env_text(name);
    if (!t) return fallback;
    return parse_unsigned(*t).value_or(fallback);
}

bool env_flag(const char* name, char level) {
    auto t = env_text(name);
    return t && t->size() == 1 && (*t)[0] == level;
}

}  // namespace nvwall
