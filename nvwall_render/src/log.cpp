/*
 * Passes each line through redact before choosing where it goes, so a sink gets the same text as
 * standard error.
 */
#include "nvwall_render/src/log.h"

#include <cstdio>

#include "nvwall_render/src/redact.h"

namespace nvwall {
namespace {
// Built on first use, so logging also works while other statics are being constructed.
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}
}  // namespace

void log_line(std::string_view line) {
    std::string text = redact(line);
    if (sink()) {
        sink()(text);
        return;
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void set_log_sink(std::function<void(const std::string&)> s) { sink() = std::move(s); }

}  // namespace nvwall
