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
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/host_knobs.h"
#include "media/media_streams.h"
#include "media/restart_backoff.h"
#include "nv_core/models/camera.h"
#include "walls/tv_card.h"
#include "walls/tv_strings.h"
#include "walls/wall_document.h"
#include "walls/wall_repository.h"
#include "walls/wall_screens.h"

namespace kep {

class ChildProcess;

// What the wall needs of the media engine supervisor.
struct WallEngine {
  std::function<bool()> running;
  std::function<int()> rtspPort;
  std::function<RestreamCredentials()> credentials;
  std::function<int()> starts;
};

struct WallRendererOptions {
  std::filesystem::path documentPath;  // the state directory's "wall.json"
  std::string rendererPath;            // NVHUB_WALL_RENDERER, else /usr/local/bin/nvwall_render
  std::filesystem::path sysfsRoot = "/sys/class/drm";
  // How long a stopped renderer may take to end before it is killed, before a new start and at the hub's stop.
  std::chrono::milliseconds restartGrace = std::chrono::seconds(3);
  std::chrono::milliseconds finalGrace = std::chrono::seconds(5);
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

  bool rendering() const { return process_ != nullptr; }
  std::vector<std::string> connectedOutputs() const { return screens_.outputs(); }
  std::vector<std::pair<std::string, std::string>> outputModes() const { return screens_.modes(); }

  std::optional<std::string> restreamFor(const nv::Camera& camera, const std::string& stream,
                                         const std::optional<std::string>& lens = std::nullopt) const;
  std::optional<std::string> tileUrl(const nv::Camera& camera, const nv::HubWallTile& tile) const;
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
  boost::asio::awaitable<bool> showCard(const TvCard& card, bool busy = false);
  boost::asio::awaitable<void> startProcess();
  std::optional<Target> wakeTarget();
  TvCard wakeCard();
  TvStrings currentStrings();
  DocumentSources documentSources();
  void write(const std::string& text);
  void retire(std::shared_ptr<ChildProcess> old, std::chrono::milliseconds grace);
  void watchExit(std::shared_ptr<ChildProcess> child);

  boost::asio::any_io_executor executor_;
  std::function<std::vector<nv::Camera>()> cameras_;
  WallRepository& walls_;
  WallEngine engine_;
  WallRendererOptions options_;
  SysfsScreens screens_;

  std::shared_ptr<ChildProcess> process_;
  std::chrono::steady_clock::time_point startedAt_{};
  bool starting_ = false;
  std::optional<std::chrono::steady_clock::time_point> nextStart_;
  RestartBackoff backoff_;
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
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kep
