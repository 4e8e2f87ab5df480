#pragma once

// The supervision every long-running child of the hub shares: the owner starts a child and hands it over, the
// supervisor watches it end, asks the owner what follows (a restart after a delay, at once, or nothing), waits
// that delay and asks the owner to start again. The owner keeps what differs between children (how a start is
// made and logged, what an end means); the supervisor keeps the child, its run time, the restart backoff and
// the wait. Its one loop runs in a task group, cancelled when the supervisor goes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/restart_backoff.h"
#include "platform/process.h"
#include "platform/task_group.h"

namespace kep {

class ChildProcess;

// What a supervisor measures runs and waits with; a test drives restarts with a clock of its own.
struct SupervisorClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Completes after the delay; a cancelled wait ends with an exception, as a timer's does.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;

  static SupervisorClock steady();
};

class Supervisor {
 public:
  using Duration = RestartBackoff::Duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // One run of a child that ended on its own (or whose end its owner handed over).
  struct Ended {
    ProcessResult result;
    Duration ranFor{};
  };
  // What follows an end.
  struct Next {
    enum class Kind { nothing, after, atOnce };
    Kind kind = Kind::nothing;
    Duration delay{};
  };
  static Next nothing() { return {}; }
  static Next waitThenRestart(Duration delay) { return {Next::Kind::after, delay}; }
  static Next restartNow() { return {Next::Kind::atOnce, {}}; }

  Supervisor(boost::asio::any_io_executor executor, RestartBackoff::Options backoff,
             SupervisorClock clock = SupervisorClock::steady());
  ~Supervisor();  // ends the loop; a child still supervised is killed with its group and reaped
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The owner's part: what an end of the supervised child means, and a start when a restart is due. The end
  // handler may use backoff() and must not destroy the supervisor.
  void onEnd(std::function<Next(const Ended&)> handler);
  void onRestart(std::function<void()> handler);

  // A child the owner started: supervised from now on, its run counted from now. Ends a pending restart wait.
  void adopt(std::shared_ptr<ChildProcess> child);
  // A restart after the delay (a start that failed, say), replacing one pending.
  void restartAfter(Duration delay);
  void cancelRestart();
  // The child leaves supervision: its end is nobody's failure and starts nothing. Ends a pending restart wait.
  std::shared_ptr<ChildProcess> take();
  // The owner awaited the end of run `run` itself (a stop it asked for): handled now as the loop would, once.
  void settle(std::uint64_t run, const ProcessResult& result);

  ChildProcess* child() const noexcept;
  // The number of the current run (one per adopted child); a stale end carries another.
  std::uint64_t run() const noexcept;
  bool restartPending() const noexcept;
  TimePoint now() const;
  // How long the current child has run; zero without one.
  Duration ranFor() const;
  // The current child has run for the backoff's stable time.
  bool stable() const;
  RestartBackoff& backoff() noexcept;
  const RestartBackoff& backoff() const noexcept;

  struct Core;  // shared with the loop, which may resume after the supervisor is gone

 private:
  std::shared_ptr<Core> core_;
  TaskGroup tasks_;
};

}  // namespace kep
