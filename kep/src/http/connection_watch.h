#pragma once
// What watches a server connection from outside its own reads and writes: its one time limit in force, and, while
// a produced body is sent, whether the client has hung up.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kep {

class ByteStream;

// The connection's time limit, one at a time (its first byte, the handshake, a whole request, a write): a deadline
// set at each step, and one timer that wakes at the earliest deadline set and looks again. A later deadline, as
// each new request sets, touches no timer; `expired` runs once the one in force passes. The watch must outlive
// its timer's wait: it is held by the connection, and the callback holds a weak pointer to it.
class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineWatch(const boost::asio::any_io_executor& executor, std::function<void()> expired)
      : timer_(executor), expired_(std::move(expired)) {}

  void limit(Clock::duration within) { limitAt(Clock::now() + within); }
  void limitAt(Clock::time_point deadline);
  void unlimit() noexcept { deadline_ = Clock::time_point::max(); }
  Clock::time_point deadline() const noexcept { return deadline_; }
  // For good: no limit runs out any more.
  void stop() noexcept;

 private:
  void woke();

  boost::asio::steady_timer timer_;
  std::function<void()> expired_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point watchAt_{};
  bool watching_ = false;
};

// Looks every quarter of a second, until stopped, whether the client on `fd` has hung up, and then cancels the
// body (when it is still there).
class HangUpWatch {
 public:
  HangUpWatch(const boost::asio::any_io_executor& executor, int fd, std::weak_ptr<ByteStream> body);
  ~HangUpWatch() { stop(); }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  void stop() noexcept;
  bool stopped() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Whether the peer has closed its side: a hang-up shows as RDHUP even while unread bytes (a TLS alert) wait.
bool peerHungUp(int fd) noexcept;

}  // namespace kep
