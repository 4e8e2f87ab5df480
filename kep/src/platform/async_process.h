#pragma once

// The asynchronous run of an outside program on the hub's event loop: the same rules as runProcessSync (no
// shell, own process group, time limit with the group killed and reaped, bounded output), without blocking
// the loop while the child runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace kep {

// Throws ProcessStartError or ProcessTimeoutError. Cancelling the awaiting coroutine kills the child too.
boost::asio::awaitable<ProcessResult> runProcess(std::string program, std::vector<std::string> args,
                                                 RunOptions options = {});

namespace detail {
class Child;
}

// A run of runProcess whose child starts at once, before any loop runs, and whose result is awaited later: a
// slow program then runs beside the caller's own work. The time limit counts from the start.
class StartedProcess {
 public:
  // Throws ProcessStartError.
  StartedProcess(std::string program, const std::vector<std::string>& args, RunOptions options = {});
  ~StartedProcess();  // a child never awaited is killed with its group and reaped
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  // Awaited once, on the loop's thread: what runProcess gives, and its errors.
  boost::asio::awaitable<ProcessResult> result();

 private:
  std::string program_;
  RunOptions options_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<detail::Child> child_;
};

// A program started and left running (a supervised engine, an advertiser). Its stdout and stderr lines go to
// a handler as they come (each line cut at kMaxLineBytes), it can be signalled, and its end is awaited.
// Destroying it (before its io_context) kills the whole group and reaps the child.
class ChildProcess {
 public:
  using LineHandler = std::function<void(std::string_view line)>;
  static constexpr std::size_t kMaxLineBytes = 4096;

  // Throws ProcessStartError.
  ChildProcess(boost::asio::any_io_executor executor, const std::string& program, const std::vector<std::string>& args,
               LineHandler onLine = {});
  // The same, with "NAME=value" entries put over the hub's environment for the child, and the signal the
  // kernel sends it when the hub dies (SIGTERM unless the program needs another to close its files).
  ChildProcess(boost::asio::any_io_executor executor, const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, LineHandler onLine, int deathSignal = SIGTERM);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const noexcept;
  bool running() const noexcept;
  // Sends the signal to the child's whole group; nothing once it has ended.
  void signal(int sig) noexcept;
  // Completes once the child has ended and been reaped; `out` and `err` stay empty (lines went to the handler).
  // The wait holds what it needs of the child from the call on, so the object may go before it is awaited.
  boost::asio::awaitable<ProcessResult> wait();
  // SIGTERM (or the signal given), then SIGKILL when the child has not ended within the grace time;
  // completes once reaped.
  boost::asio::awaitable<ProcessResult> stop(std::chrono::milliseconds grace = std::chrono::seconds(5),
                                             int sig = SIGTERM);

  struct State;  // shared with the coroutines that read the output and watch the exit

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kep
