#pragma once
// Credentials are taken out of every text that leaves the frame: error replies and logged URLs.

#include <string>
#include <string_view>

namespace kep {

std::string redactForClient(std::string_view text);
// A request target as it may be logged: credentials and `token` values hidden, control characters replaced.
std::string loggableTarget(std::string_view target);
// Control characters replaced by blanks, for client-chosen text that goes into a log line.
std::string withoutControls(std::string_view text);

}  // namespace kep
