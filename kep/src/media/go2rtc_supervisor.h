#pragma once

// Owns the media engine: writes its configuration, runs it as a child, reads its output, polls its API,
// applies camera changes live where it can and by a restart where it must, restarts it after a crash with
// the restart backoff, and stops it with the hub.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_streams.h"
#include "media/restart_backoff.h"
#include "media/supervisor.h"

namespace kep {

class ChildProcess;

enum class MediaState { notConfigured, starting, running, degraded, stopped };
std::string_view wireText(MediaState state) noexcept;

// What separates the sources the engine runs with from the desired ones.
struct EngineStreamChange {
  EngineSources added;            // only in the desired sources
  std::set<std::string> removed;  // only in the running sources
  std::set<std::string> changed;  // in both, with another source text
};
EngineStreamChange engineStreamChange(const EngineSources& running, const EngineSources& desired);

// The JSON object at a path of the engine's API ("/api"), or none: 2 s to connect, 3 s for the answer.
boost::asio::awaitable<std::optional<nlohmann::json>> readGo2rtcApi(boost::asio::any_io_executor executor, int port,
                                                                    std::string target);

// True when another program already listens on 127.0.0.1 at that TCP port (a bind there fails as in use).
bool loopbackPortTaken(int port);

// Output lines of the engine: the module tag of "[rtsp] ..." and the stream of "... stream=name".
std::optional<std::string> engineModuleTag(std::string_view line);
std::optional<std::string> engineStreamParameter(std::string_view line);

struct Go2rtcSupervisorOptions {
  std::optional<std::string> executable;  // none: the engine is not configured
  std::filesystem::path configPath;
  std::optional<std::string> ffmpegPath;
  Go2rtcPorts ports;
  RestreamCredentials credentials;
  RestartBackoff::Options backoff{};
  std::chrono::milliseconds stopGrace{std::chrono::seconds(5)};
  std::chrono::milliseconds pollWhileAnswering{std::chrono::seconds(10)};
  std::chrono::milliseconds pollUntilAnswered{std::chrono::milliseconds(500)};
};

class Go2rtcSupervisor {
 public:
  static constexpr std::string_view kExpectedVersion = "v1.9.14";

  Go2rtcSupervisor(boost::asio::any_io_executor executor, Go2rtcSupervisorOptions options);
  ~Go2rtcSupervisor();
  Go2rtcSupervisor(const Go2rtcSupervisor&) = delete;
  Go2rtcSupervisor& operator=(const Go2rtcSupervisor&) = delete;

  // Makes the engine run exactly these streams. Calls run one after another; a failure (the configuration
  // file could not be written) reaches this call's caller and never blocks the calls behind it.
  boost::asio::awaitable<void> apply(std::vector<MediaStream> streams);
  boost::asio::awaitable<void> start();
  // For a configuration change: the old engine gets SIGTERM, SIGKILL after the stop grace, and a new one
  // starts at once; returns once the new one has started.
  boost::asio::awaitable<void> restart();
  // Final: SIGTERM, SIGKILL after the stop grace; nothing starts again.
  boost::asio::awaitable<void> stop();
  // Completes once the engine answers on its API and takes connections on its RTSP port (true), at once when
  // no engine is configured or it is stopping, and after `limit` at most (false).
  boost::asio::awaitable<bool> untilAnswering(std::chrono::milliseconds limit);

  nlohmann::ordered_json toJson() const;

  MediaState state() const noexcept { return state_; }
  const std::vector<MediaStream>& streams() const noexcept { return streams_; }
  const Go2rtcPorts& ports() const noexcept { return options_.ports; }
  const RestreamCredentials& credentials() const noexcept { return options_.credentials; }
  // A rotated account; the next apply restarts the engine with it.
  void setCredentials(RestreamCredentials credentials) { options_.credentials = std::move(credentials); }
  int starts() const noexcept { return starts_; }
  // The running engine's process id, for the health of tests and logs.
  std::optional<int> pid() const;

  std::function<void(MediaState)> onState;
  std::function<void(const std::string& streamName)> onStreamAuthFailure;

 private:
  void startNow();
  void failStart(const std::string& why);
  void refuseListenFailure(std::uint64_t run, const std::string& line);
  boost::asio::awaitable<void> stopRefused(std::uint64_t run);
  Supervisor::Next handleExit(const Supervisor::Ended& ended);
  void startPolling(std::uint64_t run);
  boost::asio::awaitable<void> pollLoop(std::uint64_t run, std::shared_ptr<boost::asio::steady_timer> timer);
  boost::asio::awaitable<void> applyNow(std::vector<MediaStream> streams);
  boost::asio::awaitable<bool> liveUpdate();
  void writeConfig(const std::string& text);
  void onOutput(std::string_view chunk);
  void setState(MediaState state);

  boost::asio::any_io_executor executor_;
  Go2rtcSupervisorOptions options_;
  // The engine process, its exit, the restart backoff and the wait before a restart.
  Supervisor supervisor_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // coroutines outliving the supervisor check it

  std::vector<MediaStream> streams_;
  std::string settingsYaml_;
  EngineSources desiredSources_;

  std::string runningSettingsYaml_;
  EngineSources runningSources_;
  std::optional<std::string> runningVersion_;
  std::optional<std::string> runningRevision_;
  bool apiAnswered_ = false;
  std::map<std::string, std::string> listenErrors_;
  // The running engine said it could not listen on its API port: whatever answers there is not it.
  bool apiListenFailed_ = false;

  bool stopping_ = false;
  bool restartingForConfig_ = false;
  int starts_ = 0;
  int reloads_ = 0;
  int liveUpdates_ = 0;
  std::optional<int> lastExitCode_;
  std::optional<std::string> lastError_;

  std::shared_ptr<boost::asio::steady_timer> pollTimer_;
  boost::asio::steady_timer applyWake_;  // never expires; cancelled whenever an apply ends
  std::uint64_t applyTickets_ = 0;
  std::uint64_t applyServing_ = 0;

  MediaState state_ = MediaState::notConfigured;
  // Its own background work (the polls, a refused engine's stop), cancelled when it goes.
  TaskGroup tasks_;
};

// After a device is unpaired: a new restream password in the keys folder, handed to the supervisor, then
// `reconcile` (which applies the cameras again, so the engine restarts with the new account). Every restream
// URL given out before stops working.
boost::asio::awaitable<void> rotateRestreamAccount(Go2rtcSupervisor& supervisor,
                                                   const std::filesystem::path& keysDirectory,
                                                   std::function<boost::asio::awaitable<void>()> reconcile);

}  // namespace kep
