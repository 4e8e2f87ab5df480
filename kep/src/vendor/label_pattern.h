#pragma once

// A profile's regular expression searched in a camera's text without a backtracking engine: the pattern is compiled
// into a small automaton and run over the text in time proportional to both lengths, so that no camera text can make
// the hub's loop stall or its stack overflow. The common syntax is understood: literals and escapes, ".", classes
// with ranges and negation, \d \w \s and their capitals, "^" and "$", groups (also "(?:"), "|", and the quantifiers
// "*", "+", "?" and "{n,m}" (lazy forms search alike).

#include <optional>
#include <string_view>

namespace kep {

// True when the pattern finds a match anywhere in the text; none for a pattern outside that syntax.
std::optional<bool> patternSearch(std::string_view pattern, std::string_view text);

}  // namespace kep
