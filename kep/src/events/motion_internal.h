/*
 * Gives coroutines a one-shot event to wait on, built from a flag and a timer that does not run
 * out by itself, and holds the state kept for one watched camera.
 */
#pragma once
// Private to the motion service's sources: the watch record and the completion signal.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/motion_service.h"

namespace kep {

// Completes once; any number of waiters.
struct MotionService::Signal {
  explicit Signal(boost::asio::any_io_executor ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
  boost::asio::steady_timer timer;
  bool done = false;
  void complete() {
    // The flag goes up before the cancel, so a woken waiter leaves its loop and one that arrives
    // later does not suspend at all.
    done = true;
    timer.cancel();
  }
  boost::asio::awaitable<void> wait() {
    while (!done) {
      boost::system::error_code ec;
      // The cancel comes back as an error code, not an exception. The code is ignored: only the
      // flag ends the wait.
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
};

struct MotionService::Watch {
  // The modes map is allocated here, so the pointer is set from the start.
  explicit Watch(boost::asio::any_io_executor ex, nv::Camera c)
      : camera(std::move(c)), modes(std::make_shared<std::map<std::string, bool>>()), timer(ex) {}
  nv::Camera camera;
  std::string signature;
  WatchState state = WatchState::degraded;
  nv::HubLiveMotion liveMotion = nv::HubLiveMotion::unknown;
  bool asked = false;
  std::optional<std::string> lastError;
  std::optional<std::string> previousFailure;
  int identicalFailures = 0;
  std::optional<std::chrono::steady_clock::time_point> failingSince;
  std::optional<UtcTime> failingSinceUtc;
  RestartBackoff backoff{
      RestartBackoff::Options{std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::seconds(60)}};
  std::shared_ptr<WatchSubscriber> subscriber;
  nv::LearnedModes modes;
  bool stopped = false;
  boost::asio::steady_timer timer;
  bool sleeping = false;
  bool woken = false;
};

}  // namespace kep
