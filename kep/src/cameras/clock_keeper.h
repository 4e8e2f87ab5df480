#pragma once

// Keeps the cameras' clocks in step with the hub's, in runs over every camera a few at a time: an automatic pass
// at start and on a monotonic timer (corrects clocks that are off, never touches a camera's zone), a person's
// sync (time and the hub's zone on every camera), and one correction of each new camera. Every reading is stored
// as the clock of the camera's capabilities; held cameras are never asked. One loop, no locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "nv_core/clock/posix_time_zone.h"
#include "nv_core/models/camera.h"
#include "nv_core/models/camera_clock.h"
#include "nv_core/onvif/clock_soap.h"

namespace kep {

enum class ClockRunKind { automatic, sync };

struct ClockRun {
  explicit ClockRun(boost::asio::any_io_executor ex) : completion(ex, boost::asio::steady_timer::time_point::max()) {}

  std::int64_t id = 0;
  ClockRunKind kind = ClockRunKind::automatic;
  nv::UtcTime startedAt{};
  std::vector<std::string> cameraIds;
  std::optional<nv::PosixTimeZone> zone;
  std::set<std::string> done;
  bool changed = false;
  std::optional<nv::UtcTime> finishedAt;
  // Cancelled once when the run finishes; waiters wait on it.
  boost::asio::steady_timer completion;

  nlohmann::ordered_json toJson() const;
};
using ClockRunPtr = std::shared_ptr<ClockRun>;

// One clock action on a stored camera; a sync brings the zone.
using ClockRunner = std::function<boost::asio::awaitable<nv::CameraClock>(nv::Camera camera, nv::ClockAction action,
                                                                          std::optional<nv::PosixTimeZone> zone)>;

// The real runner: the account of the first stream with a user name, the zone spelling of the camera's maker
// interface in the camera database (letters unless it says quoted), and the camera clock service.
boost::asio::awaitable<nv::CameraClock> runCameraClockOnHub(nv::Camera camera, nv::ClockAction action,
                                                            std::optional<nv::PosixTimeZone> zone);
nv::PosixZoneNames zoneNamesFor(const nv::Camera& camera);

struct ClockKeeperDeps {
  std::function<std::vector<nv::Camera>()> list;
  std::function<std::optional<nv::Camera>(const std::string& id)> byId;
  std::function<void(const nv::Camera&)> save;
  std::function<boost::asio::awaitable<nv::PosixTimeZone>()> hubZone;
  std::function<bool(const nv::Camera&)> holdsBack;  // empty holds nothing back
  std::function<void()> changed;                     // a run changed a stored clock
  std::size_t workers = 3;
  std::chrono::steady_clock::duration period = std::chrono::seconds(21600);
  ClockRunner runner = runCameraClockOnHub;
  std::function<nv::UtcTime()> now;  // defaults to the system clock
};

class ClockKeeper {
 public:
  ClockKeeper(boost::asio::any_io_executor ex, ClockKeeperDeps deps);

  // The periodic timer (once) and a pass at once; nothing after stop.
  void start();
  // Cancels the timer; a run in progress asks no further camera and stores nothing.
  void stop();
  bool stopped() const { return stopped_; }

  // Joins the queued sync or the current run, else starts a pass; waits for it. None when stopped.
  boost::asio::awaitable<ClockRunPtr> pass();
  // (joined, run): joins a queued or running sync, else starts one or queues it behind the pass in progress.
  boost::asio::awaitable<std::pair<bool, ClockRunPtr>> requestSync();
  // A new camera's correction, outside any run.
  boost::asio::awaitable<std::optional<nv::CameraClock>> correctCamera(nv::Camera camera);

  nlohmann::ordered_json status();

  // (clock or none, changed) for one camera.
  boost::asio::awaitable<std::pair<std::optional<nv::CameraClock>, bool>> checkOne(
      std::string id, nv::ClockAction action, std::optional<nv::PosixTimeZone> zone);

 private:
  ClockRunPtr makeRun(ClockRunKind kind, std::optional<nv::PosixTimeZone> zone);
  void launch(ClockRunPtr run);
  boost::asio::awaitable<void> execute(ClockRunPtr run);
  boost::asio::awaitable<void> tick();
  nv::UtcTime now() const;
  static boost::asio::awaitable<void> waitFor(ClockRunPtr run);

  boost::asio::any_io_executor ex_;
  ClockKeeperDeps deps_;
  std::int64_t nextId_ = 1;
  ClockRunPtr current_;
  ClockRunPtr queuedSync_;
  ClockRunPtr lastFinished_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool stopped_ = false;
};

}  // namespace kep
