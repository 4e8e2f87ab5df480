#include "http/handshake_gate.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kep {

namespace asio = boost::asio;

HandshakeGate::HandshakeGate(asio::any_io_executor executor)
    : HandshakeGate(std::move(executor), Limits{}, Clock::now) {}

HandshakeGate::HandshakeGate(asio::any_io_executor executor, Limits limits, std::function<Clock::time_point()> now)
    : executor_(std::move(executor)),
      limits_(limits),
      now_(std::move(now)),
      self_(std::make_shared<HandshakeGate*>(this)) {}

HandshakeGate::~HandshakeGate() {
  // A turn already posted finds the gate gone and does nothing.
  *self_ = nullptr;
}

bool HandshakeGate::roomThisTurn() const noexcept { return taken_ < limits_.perTurn && spent_ < limits_.budget; }

void HandshakeGate::take(Place& place) {
  const Clock::time_point began = now_();
  place.step_();
  place.ran_ = true;
  spent_ += now_() - began;
  ++taken_;
}

void HandshakeGate::scheduleTurn() {
  if (turnScheduled_) return;
  turnScheduled_ = true;
  asio::post(executor_, [self = std::weak_ptr<HandshakeGate*>(self_)] {
    if (auto gate = self.lock(); gate && *gate) (*gate)->turn();
  });
}

void HandshakeGate::turn() {
  turnScheduled_ = false;
  taken_ = 0;
  spent_ = {};
  while (!line_.empty() && roomThisTurn()) {
    std::shared_ptr<Place> place = std::move(line_.front());
    line_.pop_front();
    if (!place->inLine_) continue;  // left, or its time ran out
    place->inLine_ = false;
    // A handshake whose time is up is not worth a signature: it is told so at once.
    if (now_() < place->deadline_) take(*place);
    place->timer_.cancel();
  }
  // A turn that took steps ends once the work they let wait has run; only then does the next one begin.
  if (!line_.empty() || taken_ > 0) scheduleTurn();
}

asio::awaitable<bool> HandshakeGate::run(std::shared_ptr<Place> place, Clock::time_point deadline,
                                         std::function<void()> step) {
  // Not a coroutine: the step goes into the place here, and only the place into the wait's frame.
  place->step_ = std::move(step);
  place->deadline_ = deadline;
  place->ran_ = false;
  return wait(std::move(place));
}

asio::awaitable<bool> HandshakeGate::wait(std::shared_ptr<Place> place) {
  if (now_() >= place->deadline_) {
    place->step_ = nullptr;
    co_return false;
  }
  while (!line_.empty() && !line_.front()->inLine_) line_.pop_front();
  if (line_.empty() && roomThisTurn()) {
    take(*place);
    place->step_ = nullptr;
    scheduleTurn();
    co_return true;
  }
  place->inLine_ = true;
  line_.push_back(place);
  scheduleTurn();
  place->timer_.expires_at(place->deadline_);
  boost::system::error_code ec;
  co_await place->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Its turn came, its time ran out or it was left: from here its step is never run.
  place->inLine_ = false;
  place->step_ = nullptr;
  co_return place->ran_;
}

void HandshakeGate::leave(Place& place) {
  if (!place.inLine_) return;
  place.inLine_ = false;
  place.step_ = nullptr;
  place.timer_.cancel();
}

}  // namespace kep
