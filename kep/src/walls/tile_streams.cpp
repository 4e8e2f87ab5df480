#include "walls/tile_streams.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>

#include "media/media_streams.h"
#include "nv_core/logging.h"
#include "nv_core/net/url_credentials.h"
#include "platform/async_process.h"
#include "state/text_util.h"
#include "nv_core/text/text.h"

namespace kep {

namespace {

std::string lower(std::string_view s) { return nv::text::lower(s); }

std::optional<long long> wholeNumber(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr std::size_t kMaxCandidates = 30;

// Substream paths of the common makers, tried before the database's.
constexpr std::string_view kFixedSubstreamPaths[] = {
    "/h264/ch1/sub/av_stream",
    "/H264/ch1/sub/av_stream",
    "/h265/ch1/sub/av_stream",
    "/cam/realmonitor?channel=1&subtype=1",
    "/Streaming/Channels/102",
    "/ISAPI/Streaming/Channels/102",
    "/live/ch1/sub",
    "/stream2",
    "/sub",
    "/12",
    "/2",
    "/1/h264minor",
    "/videoSub",
    "/profile2/media.smp",
};

}  // namespace

std::optional<ProbedStream> parseProbeCsv(std::string_view text) {
  text = state_detail::trim(text);
  std::vector<std::string_view> fields;
  while (true) {
    const auto comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (fields.size() < 3) return std::nullopt;
  std::vector<long long> numbers;
  std::optional<std::string> codec;
  for (auto field : fields) {
    field = state_detail::trim(field);
    if (auto n = wholeNumber(field)) {
      numbers.push_back(*n);
    } else if (!codec) {
      codec = lower(field);
    }
  }
  if (numbers.size() < 2 || numbers[0] <= 0 || numbers[1] <= 0 || numbers[0] > INT32_MAX || numbers[1] > INT32_MAX)
    return std::nullopt;
  return ProbedStream{codec.value_or(""), static_cast<int>(numbers[0]), static_cast<int>(numbers[1])};
}

std::string downscaledStreamName(std::string_view cameraId) {
  std::string out = "wall_";
  for (char c : cameraId) {
    const bool kept =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(kept ? c : '_');
  }
  return out;
}

bool wallDownscaleEnabled(const char* environmentValue, const HostKnobs& knobs) {
  if (environmentValue) return std::string_view(environmentValue) == "1";
  return knobs.wallDownscale.value_or(false);
}

TileSizing TileSizing::from(const HostKnobs& k) {
  TileSizing s;
  if (k.wallOversizeFactor) s.oversizeFactor = *k.wallOversizeFactor;
  if (k.wallMaxTileWidth) s.maxWidth = *k.wallMaxTileWidth;
  if (k.wallMaxTileHeight) s.maxHeight = *k.wallMaxTileHeight;
  if (k.wallTileFps) s.fps = *k.wallTileFps;
  return s;
}

bool oversizedSource(std::optional<int> sourceWidth, std::optional<int> sourceHeight, int w, int h,
                     const TileSizing& sizing) {
  if (!sourceWidth || !sourceHeight || w < 1 || h < 1) return false;
  const auto source = static_cast<long long>(*sourceWidth) * *sourceHeight;
  return source > static_cast<long long>(w) * h * sizing.oversizeFactor;
}

std::pair<int, int> downscaleTarget(int w, int h, const TileSizing& sizing) {
  if (w <= sizing.maxWidth && h <= sizing.maxHeight) return {w, h};
  const double byWidth = static_cast<double>(sizing.maxWidth) / w;
  const double byHeight = static_cast<double>(sizing.maxHeight) / h;
  const double g = byWidth < byHeight ? byWidth : byHeight;
  return {static_cast<int>(std::lround(w * g)), static_cast<int>(std::lround(h * g))};
}

std::optional<std::string> downscaledSource(std::string_view restreamUrl, int width, int height, int fps) {
  if (!nv::isLoopbackUrl(restreamUrl)) return std::nullopt;
  const std::string bare = nv::stripLoopbackCredentials(restreamUrl);
  // The engine reads "#" as the start of its options: nothing but the hub's own plain URL goes before them.
  if (unusableSourceReason(bare)) return std::nullopt;
  if (width % 2) --width;
  if (height % 2) --height;
  if (width < 2 || height < 2 || fps < 1) return std::nullopt;
  return "ffmpeg:" + bare + "#video=h264#hardware#width=" + std::to_string(width) +
         "#height=" + std::to_string(height) + "#raw=-r " + std::to_string(fps);
}

std::vector<std::string> substreamCandidates(const std::vector<nv::StreamProfile>& profiles) {
  std::set<std::string> seen;
  std::vector<std::string> subLike, other;
  for (const auto& profile : profiles) {
    if (profile.paths.size() < 2 || profile.paths.back().empty()) continue;
    std::string path = profile.paths.back();
    for (auto at = path.find("{channel}"); at != std::string::npos; at = path.find("{channel}", at + 1))
      path.replace(at, 9, "1");
    for (const std::string& text : {path, lower(path)}) {
      if (!seen.insert(text).second) continue;
      const std::string l = lower(text);
      const bool sub = l.find("sub") != std::string::npos || l.find("minor") != std::string::npos ||
                       l.find("stream2") != std::string::npos || l.find("second") != std::string::npos;
      (sub ? subLike : other).push_back(text);
    }
  }
  std::vector<std::string> out;
  for (auto fixed : kFixedSubstreamPaths)
    if (seen.insert(std::string(fixed)).second) out.emplace_back(fixed);
  out.insert(out.end(), subLike.begin(), subLike.end());
  out.insert(out.end(), other.begin(), other.end());
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

std::string substreamCandidateUrl(std::string_view username, std::string_view password, std::string_view host,
                                  std::string_view path) {
  return "rtsp://" + uriComponent(username) + ":" + uriComponent(password) + "@" + nv::urlHost(host) + ":554" +
         std::string(path);
}

boost::asio::awaitable<std::optional<ProbedStream>> runFfprobe(std::string url, std::chrono::milliseconds limit,
                                                               const FfprobeRunner& run) {
  std::vector<std::string> args{
      "-v",  "error",   "-select_streams", "v:0", "-show_entries", "stream=width,height,codec_name",
      "-of", "csv=p=0", "-rtsp_transport", "tcp", std::move(url)};
  ProcessResult result;
  try {
    if (run) {
      result = co_await run("ffprobe", std::move(args), limit);
    } else {
      RunOptions options;
      options.timeout = limit;
      options.maxOutputBytes = 64 * 1024;
      // Past the limit the run's whole group is killed and reaped.
      result = co_await runProcess("ffprobe", std::move(args), options);
    }
  } catch (const ProcessError&) {
    co_return std::nullopt;
  }
  co_return parseProbeCsv(result.out);
}

boost::asio::awaitable<std::optional<ProbedStream>> EngineProbe::measure(std::string url,
                                                                         std::chrono::milliseconds limit) {
  if (nv::isLoopbackUrl(url)) {
    auto r = co_await runFfprobe(nv::stripLoopbackCredentials(url), limit, run);
    co_return r;
  }
  const std::string name = "wallprobe_" + std::to_string(++probeCounter_);
  if (unusableSourceReason(url) || !addStream || !removeStream) {
    nv::coreLog("wall: the engine would not take a probe stream for " + nv::redactSecrets(url) +
                ", so it was not measured");
    co_return std::nullopt;
  }
  const bool taken = co_await addStream(name, url);
  if (!taken) {
    nv::coreLog("wall: the engine would not take a probe stream for " + nv::redactSecrets(url) +
                ", so it was not measured");
    co_return std::nullopt;
  }
  const std::string probeUrl = "rtsp://127.0.0.1:" + std::to_string(rtspPort ? rtspPort() : 0) + "/" + name;
  std::optional<ProbedStream> result;
  std::exception_ptr failure;
  try {
    result = co_await runFfprobe(probeUrl, limit, run);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool removed = co_await removeStream(name);
  if (!removed) nv::coreLog("wall: the engine kept probe stream " + name + "; the next start of the engine drops it");
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace kep
