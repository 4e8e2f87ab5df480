#pragma once

// One motion watch per camera: a watch either says why it does not watch (motion off, sign-in held back, no
// ONVIF events, no credentials) or runs a PullPoint subscriber in a loop, restarting it with a growing delay and
// parking it for hours when the same failure keeps coming back. Motion that begins or ends becomes logged events
// with stills and motion boxes. Everything runs on the hub's one event loop.

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "events/event_log.h"
#include "events/event_stills.h"
#include "events/motion_boxes.h"
#include "media/restart_backoff.h"
#include "nv_core/hub/live_motion.h"
#include "nv_core/models/camera.h"
#include "nv_core/onvif/event_channel.h"

namespace kep {

class SegmentIndex;

enum class WatchState { degraded, watching, parked, off, noEvents, signInRefused };
std::string_view watchStateName(WatchState state) noexcept;

// One change of motion state, at the hub's clock when the answer that showed it was read.
struct MotionTransition {
  bool active = false;
  UtcTime at{};
};

// The camera's device service names no events service: the watch stops asking.
class NoOnvifEvents : public std::runtime_error {
 public:
  NoOnvifEvents() : std::runtime_error("the camera advertises no ONVIF events") {}
};

// One attempt's PullPoint subscriber, as the watch drives it.
class WatchSubscriber {
 public:
  virtual ~WatchSubscriber() = default;
  // Returns only once stopped; any failure ends it with that failure (NoOnvifEvents when there are no events).
  virtual boost::asio::awaitable<void> run(std::function<void(MotionTransition)> onTransition) = 0;
  // Gives the subscription back within a short limit; never fails.
  virtual boost::asio::awaitable<void> stop() = 0;

  std::function<void()> onSubscribed;  // after every successful subscription
  std::function<void()> onFirstPull;   // after the first good pull of every subscription
};

struct SubscriberSpec {
  std::string host;  // the camera's IP, and ":" and the ONVIF port when it has one
  std::string username;
  std::string password;
  nv::LearnedModes modes;  // what the watch learned of the camera, outliving each subscriber
};
using SubscriberFactory = std::function<std::shared_ptr<WatchSubscriber>(SubscriberSpec)>;

struct MotionServiceOptions {
  std::chrono::seconds parkAfter{720};
  std::chrono::seconds knockInterval{21600};
  // How the watches tell time. A test runs them on a clock of its own: `now` reads it, and `wait` moves it on by a
  // sleep's span and answers how long the sleep really waits. None: the steady clock, and a sleep waits its span.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)> wait;
};
// The spans as a test may shorten them (NVHUB_TEST_MOTION_PARK_SECONDS, NVHUB_TEST_MOTION_KNOCK_SECONDS); a value
// that is not shorter than the default is ignored.
MotionServiceOptions motionServiceOptionsFromEnvironment();

class MotionService {
 public:
  using Frame = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string streamName)>;

  MotionService(boost::asio::any_io_executor executor, std::shared_ptr<MotionBoxes> boxes,
                std::function<std::string()> recordingsRoot, Frame frame, SegmentIndex& index, EventLog& events,
                MotionServiceOptions options = motionServiceOptionsFromEnvironment());
  ~MotionService();

  boost::asio::awaitable<void> sync(std::vector<nv::Camera> cameras);
  boost::asio::awaitable<void> startWatch(nv::Camera camera, bool asked = false);
  bool knockParked(const std::string& key);
  boost::asio::awaitable<bool> askAgain(std::string key);
  boost::asio::awaitable<void> stop();
  nlohmann::ordered_json toJson() const;
  nlohmann::ordered_json watchStates() const;

  // Motion event recording.
  boost::asio::awaitable<HubEvent> recordMotion(nv::Camera camera, UtcTime time, std::vector<std::string> labels = {},
                                                std::string source = "onvif", std::string type = "motion");
  boost::asio::awaitable<void> onMotionEnd(nv::Camera camera, UtcTime time);
  boost::asio::awaitable<std::optional<HubEvent>> recordDetection(UtcTime time, std::string cameraKey,
                                                                  std::vector<std::string> labels, std::string source,
                                                                  std::string type);

  static std::string watchSignature(const nv::Camera& camera, const std::function<bool(const nv::Camera&)>& holdsBack);

  EventLog& events() { return events_; }

  SubscriberFactory subscriberFactory;  // none: no camera is watched over ONVIF
  std::function<void(const std::string&, WatchState)> onWatchState;
  std::function<void(const std::string&, nv::HubLiveMotion)> onLiveMotion;
  std::function<void(const std::string&, const nv::Capability&)> onEventsCapability;
  std::function<bool(const nv::Camera&)> holdsBack;
  std::function<void(const nv::Camera&, std::string)> suspect;
  std::function<boost::asio::awaitable<bool>(std::string)> retry;

  struct Signal;
  struct Watch;

 private:
  using WatchPtr = std::shared_ptr<Watch>;
  WatchPtr find(const std::string& key) const;
  void remove(const std::string& key);
  bool current(const WatchPtr& watch) const;
  void setState(const WatchPtr& watch, WatchState state);
  void setLiveMotion(const WatchPtr& watch, nv::HubLiveMotion motion);
  boost::asio::awaitable<void> stopWatch(WatchPtr watch);
  boost::asio::awaitable<void> sleep(WatchPtr watch, std::chrono::steady_clock::duration d);
  boost::asio::awaitable<void> runWatch(nv::Camera camera, WatchPtr watch);
  // True when the loop ends.
  boost::asio::awaitable<bool> handleFailure(const nv::Camera& camera, WatchPtr watch, std::exception_ptr error);
  std::shared_ptr<WatchSubscriber> subscriberFor(const nv::Camera& camera, const WatchPtr& watch) const;
  void onTransition(const nv::Camera& started, const WatchPtr& watch, MotionTransition transition);

  struct Turn {
    std::shared_ptr<Signal> previous;
    std::function<void()> release;
  };
  Turn boxTurn(const std::string& key);
  boost::asio::awaitable<HubEvent> attachStill(nv::Camera camera, UtcTime time, HubEvent stored);
  boost::asio::awaitable<std::optional<std::string>> stillOf(const nv::Camera& camera);
  std::string knockText() const;
  std::chrono::steady_clock::time_point now() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<MotionBoxes> boxes_;
  std::function<std::string()> root_;
  Frame frame_;
  EventLog& events_;
  EventStills stills_;
  MotionServiceOptions options_;
  std::vector<std::pair<std::string, WatchPtr>> watches_;  // in the order started
  std::map<std::string, std::shared_ptr<Signal>> stillsInFlight_;
  std::map<std::string, std::shared_ptr<Signal>> turns_;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_;
};

// "<type name>: <text>" of an error.
std::string describeError(const std::exception_ptr& error);

// The camera's key, its account's passwords and URL credentials hidden in a text about it.
std::string scrubForCamera(std::string_view text, const nv::Camera& camera);

}  // namespace kep
