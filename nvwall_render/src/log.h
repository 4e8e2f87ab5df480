// Every line of the renderer goes to standard error, one line each, with URLs redacted.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nvwall {

void log_line(std::string_view line);

// Tests take the lines instead of standard error; an empty function restores it.
void set_log_sink(std::function<void(const std::string&)> sink);

}  // namespace nvwall
