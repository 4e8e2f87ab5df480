#pragma once
// The hub's supervisor of the wall renderer program: once a second it decides what the televisions show (walls,
// a card, or nothing), writes that as the wall document, starts the renderer, tells it to reload when the layout
// changed, stops it, and starts it again after an exit once the restart backoff allows.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/host_knobs.h"
#include "host/host_measurements.h"
#include "media/media_streams.h"
#include "media/restart_backoff.h"
#include "media/supervisor.h"
#include "nv_core/models/camera.h"
#include "walls/tv_card.h"
#include "walls/tile_streams.h"
#include "walls/tv_strings.h"
#include "walls/wall_document.h"
#include "walls/wall_repository.h"
#include "walls/wall_screens.h"

namespace kep {

class ChildProcess;

// What the wall needs of the media engine supervisor and its API.
struct WallEngine {
  std::function<bool()> running;
  std::function<int()> rtspPort;
  std::function<RestreamCredentials()> credentials;
  std::function<int()> starts;
  // The engine's API (true when it took the change); unset: refused.
  std::function<boost::asio::awaitable<bool>(std::string name, std::string source)> addStream;
  std::function<boost::asio::awaitable<bool>(std::string name)> removeStream;
};

// Measures one stream within a time limit: none when it cannot be read.
using StreamMeasurer =
    std::function<boost::asio::awaitable<std::optional<ProbedStream>>(std::string url, std::chrono::milliseconds)>;

struct WallRendererOptions {
  std::filesystem::path documentPath;  // the state directory's "wall.json"
  std::string rendererPath;            // NVHUB_WALL_RENDERER, else /usr/local/bin/nvwall_render
  std::filesystem::path sysfsRoot = "/sys/class/drm";
  // How long a stopped renderer may take to end before it is killed, before a new start and at the hub's stop.
  std::chrono::milliseconds restartGrace = std::chrono::seconds(3);
  std::chrono::milliseconds finalGrace = std::chrono::seconds(5);
  // Downscaling of oversized tiles; unset: wallDownscaleEnabled at the first document.
  std::optional<bool> downscale;
  // Unset: an EngineProbe on the engine's ports and API.
  StreamMeasurer measurer;
  // The stream profiles whose sub paths the substream search tries; unset: the camera database's.
  std::function<std::vector<nv::StreamProfile>()> profiles;
};

class WallRenderer {
 public:
  WallRenderer(boost::asio::any_io_executor executor, std::function<std::vector<nv::Camera>()> cameras,
               WallRepository& walls, WallEngine engine, WallRendererOptions options);
  ~WallRenderer();
  WallRenderer(const WallRenderer&) = delete;
  WallRenderer& operator=(const WallRenderer&) = delete;

  // Callbacks the daemon sets; each may be absent.
  std::function<bool(const std::string& cameraId)> isRecording;
  std::function<bool(const nv::Camera& camera)> signInRefused;
  std::function<TvStrings()> strings;
  std::function<bool()> isClaimed;
  std::function<std::optional<TvCard>()> setupCard;
  std::function<std::optional<TvCard>()> settingUpCard;
  std::function<HostKnobs()> knobs;
  // A camera's substream found at a path it does not advertise (its account in the URL).
  std::function<void(const std::string& cameraId, const std::string& url, int width, int height)> onRealSubstream;
  // The tile streams live at this moment, at every apply of walls; unset: the host's measurements.
  std::function<void(const std::vector<TileStream>&)> observeLiveStreams;
  // Moves whenever the camera list may have changed; unset: the list is read at every refresh.
  std::function<std::uint64_t()> camerasRevision;

  boost::asio::awaitable<void> refresh();
  // The 1 s timer's refresh: a failure is logged (once until it changes or a refresh succeeds), never raised.
  boost::asio::awaitable<void> refreshQuietly();
  boost::asio::awaitable<void> refreshIfRunning();
  // Stop, then a refresh; the new renderer starts once the old one has ended.
  boost::asio::awaitable<void> restart();
  // SIGTERM to the renderer; it is reaped in the background (killed after the restart grace).
  void stop();
  // The hub's stop: SIGTERM, the final grace, SIGKILL; completes once every renderer this hub started is reaped.
  boost::asio::awaitable<void> shutDown();
  void noteMotion(const std::string& cameraId);

  bool rendering() const { return supervisor_.child() != nullptr; }
  std::vector<std::string> connectedOutputs() const { return screens_.outputs(); }
  std::vector<std::pair<std::string, std::string>> outputModes() const { return screens_.modes(); }

  std::optional<std::string> restreamFor(const nv::Camera& camera, const std::string& stream,
                                         const std::optional<std::string>& lens = std::nullopt) const;
  // The URL a tile of w x h pixels plays: a found substream, the restream, or a downscaled stream (registered
  // with the engine when `registerStream`).
  std::optional<std::string> tileUrl(const nv::Camera& camera, const std::string& stream, int w, int h,
                                     const std::optional<std::string>& lens, bool registerStream = true);
  std::optional<nv::CameraStream> advertisedStreamFor(const nv::Camera& camera, const std::string& stream) const;
  boost::asio::awaitable<std::optional<ProbedStream>> probe(std::string url,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(12));
  boost::asio::awaitable<void> measure(std::vector<WallPlacement> placements);
  boost::asio::awaitable<void> findRealSubstream(nv::Camera camera, int w, int h);
  boost::asio::awaitable<void> retireDownscaled(std::vector<nv::HubWall> walls);
  void reportLiveStreams(const std::vector<nv::HubWall>& walls);
  int unmeasuredStreams(const std::vector<nv::HubWall>& walls);
  // Measurements so far (tests and the health answer read them).
  const std::map<std::string, ProbedStream>& measured() const { return measured_; }
  const std::set<std::string>& registeredDownscaled() const { return registeredDownscaled_; }
  bool downscaling();
  // Wall documents built since the hub started; a refresh whose inputs did not change reuses the last one.
  long long documentBuilds() const { return documentBuilds_; }
  // "NAME=value" entries put over the hub's environment for the renderer.
  std::vector<std::string> rendererEnvironment();
  // Document files written since the hub started (the benchmark reads it).
  long long documentWrites() const { return documentWrites_; }
  const std::filesystem::path& documentPath() const { return options_.documentPath; }

 private:
  struct Target {
    std::string output;
    bool wake = false;
  };
  boost::asio::awaitable<void> apply(std::vector<WallPlacement> placements, std::string text);
  boost::asio::awaitable<bool> showCard(const TvCard& card, const std::vector<std::string>& outputs, bool busy = false);
  boost::asio::awaitable<void> startProcess();
  std::optional<std::string> restreamOf(const nv::Camera& camera, const std::string& stream,
                                        const std::optional<std::string>& lens) const;
  void startMeasuring(const std::vector<WallPlacement>& placements);
  boost::asio::awaitable<void> reloadForChange();
  // Forgets the registered downscaled streams once the engine was started again (it forgets them too).
  void followEngineStarts();
  HostKnobs currentKnobs();
  // What documents are built from, read again only when the database or the camera list moved.
  struct Inputs {
    bool valid = false;
    std::uint64_t wallsRevision = 0;
    std::optional<std::uint64_t> camerasRevision;
    // Shared, so that a refresh that waits keeps the lists it started with.
    std::shared_ptr<const std::vector<nv::HubWall>> all = std::make_shared<std::vector<nv::HubWall>>();
    std::shared_ptr<const std::vector<nv::HubWall>> standing = all;
    std::vector<nv::Camera> cameras;
    std::map<std::string, std::size_t> byId;
  };
  const Inputs& inputs();
  std::string wallsDocument(const std::vector<WallPlacement>& placements, bool multi, const ScreenReading& screens);
  std::optional<Target> wakeTarget(const std::vector<std::string>& outputs);
  TvCard wakeCard();
  TvStrings currentStrings();
  DocumentSources documentSources(const std::vector<nv::Camera>& cameras);
  void write(const std::string& text);
  void retire(std::shared_ptr<ChildProcess> old, std::chrono::milliseconds grace);
  Supervisor::Next handleExit(const Supervisor::Ended& ended);

  boost::asio::any_io_executor executor_;
  std::function<std::vector<nv::Camera>()> cameras_;
  WallRepository& walls_;
  WallEngine engine_;
  WallRendererOptions options_;
  SysfsScreens screens_;

  // The renderer process, its exit and the restart backoff; nextStart_ is the backoff's gate on a start.
  Supervisor supervisor_;
  bool starting_ = false;
  std::optional<std::chrono::steady_clock::time_point> nextStart_;
  std::string lastDocument_;
  // documentOutputs of lastDocument_, worked out once per document.
  std::string outputsOf_;
  std::set<std::string> lastOutputs_;
  const std::set<std::string>& lastDocumentOutputs();
  bool showingCard_ = false;
  bool wakeStart_ = false;
  bool loggedNoScreen_ = false;
  int emptyRounds_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> motionAt_;
  // Renderers stopped and not yet reaped; a start waits for them so the display is free.
  std::vector<std::shared_ptr<ChildProcess>> retiring_;
  // What this process last wrote: while nothing changes the file is not written again.
  std::string lastWritten_;
  long long documentWrites_ = 0;
  std::string lastRefreshError_;
  bool shutDown_ = false;  // the hub is stopping: nothing starts again
  // A start in progress completes this; reloadForChange waits for it.
  std::shared_ptr<boost::asio::steady_timer> startDone_;

  // Tile streams: measurements, found substreams and the engine's downscaled streams.
  std::map<std::string, ProbedStream> measured_;
  std::map<std::string, std::string> realSubstreams_;
  std::map<std::string, std::chrono::steady_clock::time_point> probedAt_;
  struct PendingProbe;
  std::map<std::string, std::shared_ptr<PendingProbe>> probesInFlight_;
  std::set<std::string> registeredDownscaled_;
  std::optional<int> registeredAtStarts_;
  std::shared_ptr<int> measuringPass_;
  std::optional<EngineProbe> engineProbe_;
  // Moves whenever something a tile's URL depends on changes, so a kept document is built again.
  std::uint64_t tileStreamsVersion_ = 0;

  // What documents are built from, kept until an input changes.
  std::unique_ptr<Inputs> inputs_;
  // restreamFor's answers while the camera list, the RTSP port and the account stay: each refresh asks them of
  // every tile several times.
  struct RestreamMemo {
    std::uint64_t camerasRevision = 0;
    int rtspPort = 0;
    RestreamCredentials credentials;
    std::map<std::tuple<std::string, std::string, std::string>, std::optional<std::string>> urls;
  };
  mutable RestreamMemo restreamMemo_;
  struct DocumentKey;
  std::unique_ptr<DocumentKey> documentKey_;
  std::string documentText_;
  long long documentBuilds_ = 0;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kep
