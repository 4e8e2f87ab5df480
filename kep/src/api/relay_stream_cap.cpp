#include "api/relay_stream_cap.h"

#include <algorithm>

#include "api/auth.h"
#include "http/kep_error.h"
#include "nv_core/logging.h"

namespace kep {

namespace {
constexpr auto kSeenWindow = std::chrono::seconds(15);
constexpr auto kNewWindow = std::chrono::seconds(5);
}  // namespace

std::optional<std::string> relayedLiveStream(const Request& req) {
  const std::string method = toLower(req.method);
  if (method != "get" && method != "head") return std::nullopt;
  std::vector<std::string_view> segments;
  std::string_view p = req.path;
  if (!p.starts_with('/')) return std::nullopt;
  p.remove_prefix(1);
  while (true) {
    auto slash = p.find('/');
    segments.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (segments.size() < 5 || segments[0] != "api" || segments[1] != "v1" || segments[2] != "live" ||
      segments[3].empty() || segments[4] != "hls")
    return std::nullopt;
  return std::string(segments[3]);
}

RelayStreamCap::RelayStreamCap(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool RelayStreamCap::admit(const std::string& deviceId, const std::string& stream) {
  const auto now = clock_();
  Streams& streams = byDevice_[deviceId];
  std::erase_if(streams, [&](const auto& s) { return now - s.second >= kSeenWindow; });
  auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.first == stream; });
  if (it == streams.end()) {
    const auto fresh =
        std::count_if(streams.begin(), streams.end(), [&](const auto& s) { return now - s.second < kNewWindow; });
    if (static_cast<std::size_t>(fresh) >= kLimit) return false;
    streams.emplace_back(stream, now);
  } else {
    it->second = now;
  }
  return true;
}

std::vector<std::string> RelayStreamCap::playing(const std::string& deviceId) const {
  std::vector<std::string> out;
  auto it = byDevice_.find(deviceId);
  if (it == byDevice_.end()) return out;
  const auto now = clock_();
  for (const auto& [name, at] : it->second)
    if (now - at < kSeenWindow) out.push_back(name);
  return out;
}

Handler RelayStreamCap::middleware(Handler inner) {
  // A request from home passes as the inner stage's own awaitable, with no frame of this stage in between.
  auto relayed = [this, inner](Request& req) -> boost::asio::awaitable<Response> {
    auto stream = relayedLiveStream(req);
    const Caller* caller = callerOf(req);
    if (!stream || !caller || !caller->device) co_return co_await inner(req);
    if (admit(caller->device->id, *stream)) co_return co_await inner(req);
    const auto names = playing(caller->device->id);
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    std::string deviceName = caller->device->name.empty() ? std::string("localhost") : caller->device->name;
    // A device's name is outside text: control characters become blanks, and a long one is cut.
    for (auto& ch : deviceName)
      if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = ' ';
    if (deviceName.size() > 200) {
      std::size_t cut = 200;
      while (cut > 0 && (static_cast<unsigned char>(deviceName[cut]) & 0xC0) == 0x80) --cut;
      deviceName.resize(cut);
    }
    nv::coreLog("remote: refused live stream " + *stream + " for " + deviceName + ": " + std::to_string(names.size()) +
                " already playing through the relay (" + joined + ")");
    Json extra = Json::object();
    extra["code"] = "NV-KEP-010";
    extra["limit"] = kLimit;
    extra["playing"] = names;
    co_return errorResponse("this device already has " + std::to_string(kLimit) +
                                " live streams playing through the relay; close one to watch another. Away from home "
                                "at most " +
                                std::to_string(kLimit) + " play at once, to save data",
                            429, extra);
  };
  return [inner = std::move(inner), relayed = std::move(relayed)](Request& req) -> boost::asio::awaitable<Response> {
    if (!isRemote(req)) return inner(req);
    return relayed(req);
  };
}

}  // namespace kep
