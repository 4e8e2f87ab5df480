/*
 * Holds a start time and a count of suppressed lines per key, which log alone reads and updates.
 */
#include "log/log_pace.h"

#include "nv_core/logging.h"

namespace kep {

namespace {
constexpr auto kWindow = std::chrono::seconds(60);
constexpr std::size_t kMaxKeys = 64;
}  // namespace

LogPace::LogPace(Clock clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool LogPace::log(const std::string& key, const std::string& line) {
  const auto now = clock_();
  auto it = held_.find(key);
  if (it != held_.end() && now - it->second.at < kWindow) {
    ++it->second.held;
    return false;
  }
  const int held = it == held_.end() ? 0 : it->second.held;
  // Emptying the full map bounds its memory. This key's count was read above and survives; the
  // other keys lose theirs and may log again at once.
  if (held_.size() >= kMaxKeys) held_.clear();
  held_[key] = Held{now, 0};
  const std::string text =
      held > 0 ? line + " (" + std::to_string(held) + " more like it in the last 1 minute not logged)" : line;
  if (sink_)
    sink_(text);
  else
    nv::coreLog(text);
  return true;
}

}  // namespace kep
