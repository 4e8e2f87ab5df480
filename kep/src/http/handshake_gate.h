#pragma once
// The costly step of the server's TLS handshakes (its signature, a millisecond or so of the one loop's time) taken
// a few at a time. When many clients connect at once their hellos arrive together; run as they came, they would
// hold every established connection's answer for as long as all those signatures take. Through the gate a turn of
// the loop runs at most a few of them, within a time budget, and the loop's other ready work (the answers) runs
// before the next turn. Handshakes wait in the order they came, so none starves and none is refused; the line is
// as long as the server's connection caps let it be, and a place in it keeps its handshake's time limit.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kep {

class HandshakeGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t perTurn = 4;                                // steps a turn runs at most
    Clock::duration budget = std::chrono::milliseconds(4);  // and the time they may take, the last one included
  };

  // One handshake's place in the line.
  class Place {
   public:
    explicit Place(const boost::asio::any_io_executor& executor) : timer_(executor) {}

   private:
    friend class HandshakeGate;
    boost::asio::steady_timer timer_;
    std::function<void()> step_;
    Clock::time_point deadline_{};
    bool inLine_ = false;
    bool ran_ = false;
  };

  explicit HandshakeGate(boost::asio::any_io_executor executor);
  // `now` is the clock the budget is measured with (a test's own clock).
  HandshakeGate(boost::asio::any_io_executor executor, Limits limits, std::function<Clock::time_point()> now);
  ~HandshakeGate();
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // Runs `step` in this handshake's turn: at once when nothing waits and the turn has room, else once the
  // handshakes before it have had theirs. True once it ran; false when the deadline (on the gate's clock) came
  // first or the place was left (its connection is closing), and then it never runs.
  boost::asio::awaitable<bool> run(std::shared_ptr<Place> place, Clock::time_point deadline,
                                   std::function<void()> step);
  // Gives up a place that waits: its step does not run, and its handshake goes on at once, refused.
  static void leave(Place& place);

  // Places in the line, those given up included until their turn passes them.
  std::size_t waiting() const noexcept { return line_.size(); }

 private:
  boost::asio::awaitable<bool> wait(std::shared_ptr<Place> place);
  bool roomThisTurn() const noexcept;
  void take(Place& place);
  void scheduleTurn();
  void turn();

  boost::asio::any_io_executor executor_;
  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::deque<std::shared_ptr<Place>> line_;
  // What this turn has used; the next turn begins once the loop's other ready work has run.
  std::size_t taken_ = 0;
  Clock::duration spent_{};
  bool turnScheduled_ = false;
  std::shared_ptr<HandshakeGate*> self_;
};

}  // namespace kep
