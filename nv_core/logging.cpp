#include "nv_core/logging.h"

#include <utility>

namespace nv {
namespace {

LogSink& sink() {
  static LogSink current;
  return current;
}

}  // namespace

void setCoreLog(LogSink s) { sink() = std::move(s); }

void coreLog(std::string_view line) noexcept {
  auto& s = sink();
  if (!s) return;
  try {
    s(line);
  } catch (...) {
    // Logging never fails the caller.
  }
}

}  // namespace nv
