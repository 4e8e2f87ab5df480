// Hides the user information of every URL in a log line: the wall document carries stream passwords.
#pragma once

#include <string>
#include <string_view>

namespace nvwall {

// "rtsp://user:pass@host/x" becomes "rtsp://<redacted>@host/x"; control characters become '?'.
std::string redact(std::string_view line);

}  // namespace nvwall
