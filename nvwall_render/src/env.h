// Environment settings, read with one rule: unset, not UTF-8 or unparsable gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nvwall {

bool valid_utf8(std::string_view s);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Unsigned decimal with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);
std::uint64_t env_unsigned(const char* name, std::uint64_t fallback);

// On only when the whole value is the single character `level` ('1' or '2').
bool env_flag(const char* name, char level = '1');

}  // namespace nvwall
