#pragma once

#include <functional>
#include <string_view>

namespace nv {

// The core package's one way to log. It starts out dropping every line; the hub points it at its own log
// before any service starts, and every call reads the current target.
using LogSink = std::function<void(std::string_view line)>;

void setCoreLog(LogSink sink);  // an empty sink means "drop"
void coreLog(std::string_view line) noexcept;

}  // namespace nv
