/*
 * Enforces a connection's time limit and notices a client that hangs up. DeadlineWatch keeps one
 * timer and checks the current deadline when it wakes; HangUpWatch runs a polling coroutine that
 * shares its state, so that state outlives the watch object.
 */
#include "http/connection_watch.h"

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/byte_stream.h"

namespace kep {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

void DeadlineWatch::limitAt(Clock::time_point deadline) {
  deadline_ = deadline;
  // With a wait due at 10 s, a new deadline of 30 s only changes deadline_; woke then waits again
  // until 30 s.
  if (watching_ && watchAt_ <= deadline) return;
  watching_ = true;
  watchAt_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // set again for an earlier deadline, or stopped
    if (auto self = weak.lock()) self->woke();
  });
}

void DeadlineWatch::woke() {
  watching_ = false;
  if (Clock::now() >= deadline_) {
    // Cleared before the callback, so a limit set inside it stays.
    deadline_ = Clock::time_point::max();
    if (expired_) expired_();
  } else if (deadline_ != Clock::time_point::max()) {
    // After unlimit the timer may still wake once, but nothing runs and no new wait starts.
    limitAt(deadline_);
  }
}

void DeadlineWatch::stop() noexcept {
  deadline_ = Clock::time_point::max();
  expired_ = nullptr;
  timer_.cancel();
}

struct HangUpWatch::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool done = false;
};

HangUpWatch::HangUpWatch(const asio::any_io_executor& executor, int fd, std::weak_ptr<ByteStream> body)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(
      executor,
      [state = state_, fd, body = std::move(body)]() -> asio::awaitable<void> {
        while (!state->done) {
          state->timer.expires_after(250ms);
          error_code ignored;
          co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          // Checked again after the wait, so a stopped watch does not poll fd.
          if (state->done) break;
          if (peerHungUp(fd)) {
            if (auto b = body.lock()) b->cancel();
            break;
          }
        }
      },
      asio::detached);
}

void HangUpWatch::stop() noexcept {
  state_->done = true;
  state_->timer.cancel();
}

// True only after stop; a hang-up ends the loop without setting it.
bool HangUpWatch::stopped() const noexcept { return state_->done; }

bool peerHungUp(int fd) noexcept {
  pollfd p{fd, POLLRDHUP, 0};
  // A timeout of 0 returns at once.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace kep
