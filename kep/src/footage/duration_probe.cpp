#include "footage/duration_probe.h"

#include <charconv>
#include <cmath>

#include "platform/async_process.h"
#include "platform/host_platform.h"

namespace kep {

boost::asio::awaitable<std::optional<std::int64_t>> probeDurationMs(std::string path, DurationProbeOptions options) {
  std::vector<std::string> args{"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                                std::move(path)};
  ProcessResult result;
  try {
    if (options.run) {
      result = co_await options.run(options.ffprobePath, std::move(args), options.limit);
    } else {
      RunOptions run;
      run.timeout = options.limit;
      run.maxOutputBytes = 64 * 1024;
      result = co_await runProcess(options.ffprobePath, std::move(args), run);
    }
  } catch (const ProcessError&) {
    co_return std::nullopt;
  }
  if (result.exitCode != 0) co_return std::nullopt;
  const std::string_view text = trimSpace(result.out);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds))
    co_return std::nullopt;
  const double ms = std::round(seconds * 1000.0);
  if (std::abs(ms) > 9.0e15) co_return std::nullopt;
  co_return static_cast<std::int64_t>(ms);
}

}  // namespace kep
