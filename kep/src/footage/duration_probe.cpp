#include "footage/duration_probe.h"

#include <charconv>
#include <cmath>

#include "platform/async_process.h"
#include "platform/host_platform.h"

namespace kep {

namespace {

// A packet list of a long segment is large; a header answer is a line.
constexpr std::size_t kDurationOutput = 64 * 1024;
constexpr std::size_t kPacketOutput = 8 * 1024 * 1024;

std::optional<double> decimal(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> wholeMs(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::abs(ms) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// ffprobe's last word on a file it opened and found nothing more in: "<path>: End of file". A Matroska file
// cut off before its first cluster (a kill or a power loss right after the segment was opened), and one
// closed before any packet came, both end this way: they hold no footage.
bool endedBeforeAPacket(std::string_view err) {
  std::string_view text = trimSpace(err);
  const auto nl = text.rfind('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return text.ends_with(": End of file");
}

struct ProbeRun {
  std::optional<std::string> out;  // none: ffprobe could not start, overran or failed
  bool endOfFile = false;          // it failed at the file's end, before any packet
};

boost::asio::awaitable<ProbeRun> runProbe(std::vector<std::string> args, const DurationProbeOptions& options,
                                          std::size_t maxOutput) {
  ProcessResult result;
  try {
    if (options.run) {
      result = co_await options.run(options.ffprobePath, std::move(args), options.limit);
    } else {
      RunOptions run;
      run.timeout = options.limit;
      run.maxOutputBytes = maxOutput;
      result = co_await runProcess(options.ffprobePath, std::move(args), run);
    }
  } catch (const ProcessError&) {
    co_return ProbeRun{};
  }
  ProbeRun run;
  if (result.exitCode == 0)
    run.out = std::move(result.out);
  else
    run.endOfFile = result.termSignal == 0 && endedBeforeAPacket(result.err);
  co_return run;
}

}  // namespace

boost::asio::awaitable<std::optional<std::int64_t>> probeDurationMs(std::string path, DurationProbeOptions options) {
  std::vector<std::string> args{"-v",
                                "error",
                                "-probesize",
                                "32768",
                                "-nofind_stream_info",
                                "-show_entries",
                                "format=duration",
                                "-of",
                                "default=nw=1:nk=1",
                                std::move(path)};
  const ProbeRun run = co_await runProbe(std::move(args), options, kDurationOutput);
  if (!run.out) co_return std::nullopt;
  auto seconds = decimal(trimSpace(*run.out));
  if (!seconds) co_return std::nullopt;
  co_return wholeMs(*seconds);
}

std::optional<std::int64_t> lastPacketMsFromCsv(std::string_view csv) {
  std::optional<double> first, last;
  while (!csv.empty()) {
    const auto nl = csv.find('\n');
    std::string_view line = trimSpace(csv.substr(0, nl));
    csv = nl == std::string_view::npos ? std::string_view() : csv.substr(nl + 1);
    const auto comma = line.find(',');
    auto pts = decimal(trimSpace(line.substr(0, comma)));
    if (!pts) continue;  // "N/A"
    std::optional<double> duration;
    if (comma != std::string_view::npos) duration = decimal(trimSpace(line.substr(comma + 1)));
    const double end = *pts + (duration && *duration > 0 ? *duration : 0.0);
    if (!first || *pts < *first) first = pts;
    if (!last || end > *last) last = end;
  }
  if (!first || !last) return std::nullopt;
  return wholeMs(*last - *first);
}

boost::asio::awaitable<std::optional<std::int64_t>> probeLastPacketMs(std::string path, DurationProbeOptions options) {
  std::vector<std::string> args{
      "-v",  "error",   "-nofind_stream_info", "-show_entries", "packet=pts_time,duration_time",
      "-of", "csv=p=0", std::move(path)};
  const ProbeRun run = co_await runProbe(std::move(args), options, kPacketOutput);
  // ffprobe read the file to its end, or listed no packet: it holds no footage at all.
  if (run.endOfFile) co_return 0;
  if (!run.out) co_return std::nullopt;
  if (trimSpace(*run.out).empty()) co_return 0;
  co_return lastPacketMsFromCsv(*run.out);
}

boost::asio::awaitable<std::optional<std::int64_t>> probeSegmentMs(std::string path, DurationProbeOptions options) {
  if (auto ms = co_await probeDurationMs(path, options)) co_return ms;
  co_return co_await probeLastPacketMs(std::move(path), std::move(options));
}

}  // namespace kep
