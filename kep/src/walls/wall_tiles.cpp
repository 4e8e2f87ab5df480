// The tile streams of the wall: which URL a tile plays, the background measuring of tile streams, the search for
// a camera's unadvertised substream, and the engine's downscaled streams.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "nv_core/library/camera_db.h"
#include "nv_core/logging.h"
#include "nv_core/net/url_credentials.h"
#include "state/text_util.h"
#include "walls/wall_renderer.h"

namespace kep {

namespace asio = boost::asio;

namespace {

constexpr auto kProbeThrottle = std::chrono::seconds(30);
constexpr auto kCandidateLimit = std::chrono::seconds(4);

long long area(const ProbedStream& s) { return static_cast<long long>(s.width) * s.height; }

}  // namespace

struct WallRenderer::PendingProbe {
  explicit PendingProbe(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  std::optional<ProbedStream> result;
  bool done = false;
  asio::steady_timer signal;
};

bool WallRenderer::downscaling() {
  if (!options_.downscale)
    options_.downscale = wallDownscaleEnabled(std::getenv("NVHUB_WALL_DOWNSCALE"), currentKnobs());
  return *options_.downscale;
}

void WallRenderer::followEngineStarts() {
  const int starts = engine_.starts ? engine_.starts() : 0;
  if (registeredAtStarts_ && *registeredAtStarts_ != starts && !registeredDownscaled_.empty()) {
    registeredDownscaled_.clear();
    ++tileStreamsVersion_;
  }
  registeredAtStarts_ = starts;
}

std::optional<nv::CameraStream> WallRenderer::advertisedStreamFor(const nv::Camera& camera,
                                                                  const std::string& stream) const {
  const auto media = cameraMediaStreams(camera);
  if (media.empty() || camera.streams.empty()) return std::nullopt;
  const StreamRole role = stream == "main" ? StreamRole::main : StreamRole::sub;
  const MediaStream* chosen = &media.front();
  for (const auto& m : media)
    if (m.role == role) {
      chosen = &m;
      break;
    }
  for (const auto& s : camera.streams)
    if (s.url == chosen->url) return s;
  return std::nullopt;
}

std::optional<std::string> WallRenderer::tileUrl(const nv::Camera& camera, const std::string& stream, int w, int h,
                                                 const std::optional<std::string>& lens, bool registerStream) {
  const bool noLens = !lens || lens->empty();
  if (stream != "main" && noLens) {
    if (auto it = realSubstreams_.find(camera.id()); it != realSubstreams_.end() && !it->second.empty())
      return it->second;
  }
  auto url = restreamFor(camera, stream, lens);
  if (!url) return std::nullopt;
  std::optional<int> sw, sh;
  if (auto m = measured_.find(*url); m != measured_.end()) {
    sw = m->second.width;
    sh = m->second.height;
  } else if (auto advertised = advertisedStreamFor(camera, stream)) {
    sw = advertised->width;
    sh = advertised->height;
  }
  const TileSizing sizing = TileSizing::from(currentKnobs());
  if (!downscaling() || !oversizedSource(sw, sh, w, h, sizing)) return url;
  const auto [tw, th] = downscaleTarget(w, h, sizing);
  const std::string name = downscaledStreamName(camera.id());
  const bool engineRuns = engine_.running && engine_.running();
  if (registerStream && engineRuns && !registeredDownscaled_.contains(name)) {
    auto source = downscaledSource(*url, tw, th, sizing.fps);
    // The hub's own restream URL is always plain; anything else keeps the restream rather than reach a source.
    if (!source) return url;
    registeredDownscaled_.insert(name);
    std::weak_ptr<bool> alive = alive_;
    const int starts = engine_.starts ? engine_.starts() : 0;
    asio::co_spawn(
        executor_,
        [this, alive, name, source = std::move(*source), starts]() -> asio::awaitable<void> {
          bool taken = false;
          if (engine_.addStream) taken = co_await engine_.addStream(name, source);
          if (alive.expired() || taken) co_return;
          // Unless the engine restarted since (which clears the set anyway), the next document asks again.
          if ((engine_.starts ? engine_.starts() : 0) == starts && registeredDownscaled_.erase(name)) {
            ++tileStreamsVersion_;
            nv::coreLog("wall: the engine refused downscaled stream " + name + "; the next document asks again");
          }
        },
        asio::detached);
  }
  const RestreamCredentials account = engine_.credentials ? engine_.credentials() : RestreamCredentials{};
  std::string out = "rtsp://";
  appendUriComponent(out, account.username);
  out += ':';
  appendUriComponent(out, account.password);
  out += "@127.0.0.1:" + std::to_string(engine_.rtspPort ? engine_.rtspPort() : 0) + "/" + name;
  return out;
}

void WallRenderer::startMeasuring(const std::vector<WallPlacement>& placements) {
  if (measuringPass_ || !engine_.running || !engine_.running()) return;
  // A pass that would probe nothing is not started (every refresh comes here).
  const auto now = std::chrono::steady_clock::now();
  const Inputs& in = inputs();
  bool due = false;
  for (const auto& p : placements) {
    for (const auto& tile : p.wall.tiles) {
      auto it = in.byId.find(tile.cameraId);
      if (it == in.byId.end()) continue;
      auto url = restreamFor(in.cameras[it->second], tile.stream);
      if (!url || measured_.contains(*url)) continue;
      if (auto at = probedAt_.find(*url); at != probedAt_.end() && now - at->second < kProbeThrottle) continue;
      due = true;
      break;
    }
    if (due) break;
  }
  if (!due) return;
  auto pass = std::make_shared<int>(0);
  measuringPass_ = pass;
  std::weak_ptr<bool> alive = alive_;
  asio::co_spawn(executor_, measure(placements), [this, alive, pass](std::exception_ptr e) {
    if (alive.expired()) return;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        nv::coreLog(std::string("wall: measuring stopped early: ") + x.what());
      } catch (...) {
        nv::coreLog("wall: measuring stopped early: an unknown error");
      }
    }
    if (measuringPass_ == pass) measuringPass_.reset();
  });
}

asio::awaitable<void> WallRenderer::measure(std::vector<WallPlacement> placements) {
  std::weak_ptr<bool> alive = alive_;
  const std::vector<nv::Camera> cameras = inputs().cameras;
  std::map<std::string, const nv::Camera*> byId;
  for (const auto& c : cameras) byId.emplace(c.id(), &c);
  for (const auto& p : placements) {
    const ScreenSize screen = screens_.screenSize(p.output);
    for (const auto& tile : p.wall.tiles) {
      auto it = byId.find(tile.cameraId);
      if (it == byId.end()) continue;
      const nv::Camera& camera = *it->second;
      auto url = restreamFor(camera, tile.stream);
      if (!url || measured_.contains(*url)) continue;
      const auto now = std::chrono::steady_clock::now();
      if (auto at = probedAt_.find(*url); at != probedAt_.end() && now - at->second < kProbeThrottle) continue;
      probedAt_[*url] = now;
      const std::pair<int, int> pixels = tilePixels(tile, screen);
      const int w = pixels.first;
      const int h = pixels.second;
      const auto before = tileUrl(camera, tile.stream, w, h, tile.lens, false);
      const std::string probed = *url;
      auto r = co_await probe(probed);
      if (alive.expired()) co_return;
      if (r) {
        measured_[probed] = *r;
        ++tileStreamsVersion_;
      }
      co_await findRealSubstream(camera, w, h);
      if (alive.expired()) co_return;
      const auto after = tileUrl(camera, tile.stream, w, h, tile.lens, false);
      if (before == after) continue;
      const std::string size = r ? std::to_string(r->width) + "x" + std::to_string(r->height) : "size unread";
      nv::coreLog("wall: measuring " + state_detail::printable(camera.name) + " changed its tile (" + size + "), now " +
                  (after ? nv::redactSecrets(*after) : std::string("nothing")) + "; reloading the wall");
      co_await reloadForChange();
      if (alive.expired()) co_return;
    }
  }
}

asio::awaitable<void> WallRenderer::reloadForChange() {
  std::weak_ptr<bool> alive = alive_;
  if (starting_ && startDone_) {
    auto done = startDone_;
    co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    if (alive.expired()) co_return;
  }
  if (!supervisor_.child() || showingCard_) {
    nv::coreLog("wall: no renderer running, the change waits for its start");
    co_return;
  }
  co_await refresh();
}

asio::awaitable<std::optional<ProbedStream>> WallRenderer::probe(std::string url, std::chrono::milliseconds limit) {
  if (auto it = probesInFlight_.find(url); it != probesInFlight_.end()) {
    auto pending = it->second;
    while (!pending->done) co_await pending->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return pending->result;
  }
  auto pending = std::make_shared<PendingProbe>(executor_);
  probesInFlight_[url] = pending;
  std::weak_ptr<bool> alive = alive_;
  std::optional<ProbedStream> result;
  try {
    if (options_.measurer) {
      result = co_await options_.measurer(url, limit);
    } else if (engineProbe_) {
      result = co_await engineProbe_->measure(url, limit);
    }
  } catch (const std::exception&) {
    result.reset();
  }
  pending->result = result;
  pending->done = true;
  pending->signal.cancel();
  if (!alive.expired()) {
    if (auto it = probesInFlight_.find(url); it != probesInFlight_.end() && it->second == pending)
      probesInFlight_.erase(it);
  }
  co_return result;
}

asio::awaitable<void> WallRenderer::findRealSubstream(nv::Camera camera, int w, int h) {
  const std::string id = camera.id();
  if (realSubstreams_.contains(id)) co_return;
  auto sub = restreamFor(camera, "sub");
  if (!sub) co_return;
  auto m = measured_.find(*sub);
  if (m == measured_.end()) co_return;
  const ProbedStream advertised = m->second;
  const TileSizing sizing = TileSizing::from(currentKnobs());
  if (area(advertised) > static_cast<long long>(w) * h * sizing.oversizeFactor) {
    if (camera.streams.empty()) co_return;
    const std::pair<std::string, std::string> account = nv::splitUserInfo(camera.streams.front().url);
    const std::string& user = account.first;
    const std::string& password = account.second;
    if (!user.empty()) {
      std::weak_ptr<bool> alive = alive_;
      const auto profiles = options_.profiles ? options_.profiles() : nv::CameraDb::instance().allProfiles();
      for (const auto& path : substreamCandidates(profiles)) {
        const std::string candidate = substreamCandidateUrl(user, password, camera.ip, path);
        auto r = co_await probe(candidate, kCandidateLimit);
        if (alive.expired()) co_return;
        if (!r || area(*r) * 2 > area(advertised)) continue;
        nv::coreLog("wall: " + state_detail::printable(camera.name) + " has a real substream at " +
                    state_detail::printable(path) + " (" + std::to_string(r->width) + "x" + std::to_string(r->height) +
                    ", advertised " + std::to_string(advertised.width) + "x" + std::to_string(advertised.height) + ")");
        realSubstreams_[id] = candidate;
        measured_[candidate] = *r;
        ++tileStreamsVersion_;
        if (onRealSubstream) onRealSubstream(id, candidate, r->width, r->height);
        co_return;
      }
      nv::coreLog("wall: no smaller substream found for " + state_detail::printable(camera.name));
    }
  }
  realSubstreams_[id] = "";
}

asio::awaitable<void> WallRenderer::retireDownscaled(std::vector<nv::HubWall> walls) {
  if (registeredDownscaled_.empty()) co_return;
  std::set<std::string> wanted;
  for (const auto& wall : walls)
    for (const auto& tile : wall.tiles) wanted.insert(downscaledStreamName(tile.cameraId));
  std::vector<std::string> unwanted;
  for (const auto& name : registeredDownscaled_)
    if (!wanted.contains(name)) unwanted.push_back(name);
  std::weak_ptr<bool> alive = alive_;
  for (const auto& name : unwanted) {
    // Out of the set before the wait, so an overlapping refresh does not retire it twice.
    if (!registeredDownscaled_.erase(name)) continue;
    ++tileStreamsVersion_;
    if (engine_.removeStream) {
      const bool removed = co_await engine_.removeStream(name);
      (void)removed;
      if (alive.expired()) co_return;
    }
    nv::coreLog("wall: retired downscaled stream " + name);
  }
}

void WallRenderer::reportLiveStreams(const std::vector<nv::HubWall>& walls) {
  if (!observeLiveStreams) return;
  const Inputs& in = inputs();
  std::vector<TileStream> live;
  for (const auto& wall : walls)
    for (const auto& tile : wall.tiles) {
      auto it = in.byId.find(tile.cameraId);
      if (it == in.byId.end()) continue;
      TileStream t;
      if (auto url = restreamFor(in.cameras[it->second], tile.stream)) {
        if (auto m = measured_.find(*url); m != measured_.end()) {
          t.codec = m->second.codec;
          t.height = m->second.height;
          t.width = m->second.width;
        }
      }
      live.push_back(std::move(t));
    }
  observeLiveStreams(live);
}

int WallRenderer::unmeasuredStreams(const std::vector<nv::HubWall>& walls) {
  const Inputs& in = inputs();
  int n = 0;
  for (const auto& wall : walls)
    for (const auto& tile : wall.tiles) {
      auto it = in.byId.find(tile.cameraId);
      if (it == in.byId.end()) continue;
      auto url = restreamFor(in.cameras[it->second], tile.stream);
      if (url && !measured_.contains(*url)) ++n;
    }
  return n;
}

}  // namespace kep
