#pragma once

// Small text helpers shared by the repositories.

#include <string>
#include <string_view>

namespace kep::state_detail {

std::string_view trim(std::string_view s);
// Outside text made safe for one log line: control characters become "?".
std::string printable(std::string_view s);
// The number of characters (code points) of a UTF-8 text.
std::size_t charCount(std::string_view s);

}  // namespace kep::state_detail
