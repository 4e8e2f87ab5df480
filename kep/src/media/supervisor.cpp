/*
 * Watches one child process at a time from a single coroutine and turns its end into what the
 * owner's handler chooses. Owner calls alter the shared Core, raise its version and cancel its
 * wake timer; the loop then begins a round from the new state. Every counted end passes through
 * Core::settle, which asks onEnd and then does nothing, records a delay or calls onRestart. No
 * lock guards Core, so owner calls must not run at the same time as the loop.
 */
#include "media/supervisor.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "platform/async_process.h"

namespace kep {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

struct Supervisor::Core {
  Core(asio::any_io_executor executor, RestartBackoff::Options options, SupervisorClock c)
      : backoff(options), clock(std::move(c)), wake(executor, asio::steady_timer::time_point::max()) {}

  RestartBackoff backoff;
  SupervisorClock clock;
  std::function<Next(const Ended&)> onEnd;
  std::function<void()> onRestart;
  std::shared_ptr<ChildProcess> child;
  std::uint64_t runs = 0;
  TimePoint startedAt{};
  std::optional<Duration> restartIn;  // the wait of a pending restart
  std::uint64_t version = 0;          // moves at every change the loop must see
  asio::steady_timer wake;            // never expires; cancelled at every change
  bool closed = false;                // the supervisor is gone

  // Both steps are needed: the cancel wakes a loop that is waiting now, while the version tells
  // one that was between waits, when a cancel reaches nobody.
  void changed() {
    ++version;
    wake.cancel();
  }

  Duration ranFor() const {
    if (!child) return Duration::zero();
    return std::chrono::duration_cast<Duration>(clock.now() - startedAt);
  }

  void restart() {
    if (onRestart) onRestart();
  }

  void settle(std::uint64_t run, const ProcessResult& result) {
    // Only the first report of the current child counts; a taken or replaced one is somebody else's.
    if (closed || !child || run != runs) return;
    // Built before child is reset, because ranFor gives zero without a child.
    const Ended ended{result, ranFor()};
    // Let go before the handler runs, so onEnd sees no child and a second report of the same run
    // stops at the check above.
    child.reset();
    changed();
    const Next next = onEnd ? onEnd(ended) : Supervisor::nothing();
    switch (next.kind) {
      case Next::Kind::nothing: break;
      case Next::Kind::after:
        restartIn = next.delay;
        changed();
        break;
      case Next::Kind::atOnce: restart(); break;
    }
  }
};

namespace {

asio::awaitable<void> steadySleep(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The version is compared before each wait, so a change made after the caller read `seen` is not
// slept through. The cancelled timer's error is expected and dropped.
asio::awaitable<void> untilChanged(std::shared_ptr<Supervisor::Core> core, std::uint64_t seen) {
  while (!core->closed && core->version == seen) {
    boost::system::error_code ec;
    co_await core->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// One round per change: a supervised child is watched until it ends, a pending restart waited for, and
// otherwise nothing happens until the owner adopts a child or asks for a restart.
asio::awaitable<void> loop(std::shared_ptr<Supervisor::Core> core) {
  const auto state = co_await asio::this_coro::cancellation_state;
  const auto gone = [&] { return core->closed || cancelled(state); };
  while (!gone()) {
    const std::uint64_t seen = core->version;
    if (core->child) {
      const std::uint64_t run = core->runs;
      // The frame holds no share of the child, only its wait: the child lives exactly as long as it is supervised.
      auto ended = co_await (core->child->wait() || untilChanged(core, seen));
      if (gone()) co_return;
      if (ended.index() == 0) core->settle(run, std::get<0>(ended));
    } else if (core->restartIn) {
      auto waited = co_await (core->clock.sleep(*core->restartIn) || untilChanged(core, seen));
      if (gone()) co_return;
      // The sleep may finish just as the owner changes something; the version check lets the newer
      // decision win. A restartAfter of 5 s during a 30 s wait begins a new round that sleeps the
      // full 5 s.
      if (waited.index() == 0 && core->version == seen) {
        // Cleared before the handler runs: a failed start may call restartAfter from within it,
        // and a later reset would wipe that new delay.
        core->restartIn.reset();
        core->changed();
        core->restart();
      }
    } else {
      co_await untilChanged(core, seen);
    }
  }
}

}  // namespace

SupervisorClock SupervisorClock::steady() {
  SupervisorClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::steady_clock::duration delay) { return steadySleep(delay); };
  return c;
}

Supervisor::Supervisor(asio::any_io_executor executor, RestartBackoff::Options backoff, SupervisorClock clock)
    : core_(std::make_shared<Core>(executor, backoff, std::move(clock))) {
  tasks_.spawn(executor, loop(core_));
}

// The closed flag and the emptied handlers come first, so a loop that resumes later through its
// own share of Core calls nothing of the owner and returns.
Supervisor::~Supervisor() {
  core_->closed = true;
  core_->onEnd = nullptr;
  core_->onRestart = nullptr;
  tasks_.cancel();
  core_->changed();
  core_->child.reset();  // kills the group and reaps it
}

void Supervisor::onEnd(std::function<Next(const Ended&)> handler) { core_->onEnd = std::move(handler); }
void Supervisor::onRestart(std::function<void()> handler) { core_->onRestart = std::move(handler); }

void Supervisor::adopt(std::shared_ptr<ChildProcess> child) {
  core_->child = std::move(child);
  ++core_->runs;
  core_->startedAt = core_->clock.now();
  core_->restartIn.reset();
  core_->changed();
}

void Supervisor::restartAfter(Duration delay) {
  core_->restartIn = delay;
  core_->changed();
}

void Supervisor::cancelRestart() {
  if (!core_->restartIn) return;
  core_->restartIn.reset();
  core_->changed();
}

// Gives null when no child is supervised. The run number stays as it is; a late end of the taken
// child is dropped because child is then empty.
std::shared_ptr<ChildProcess> Supervisor::take() {
  core_->restartIn.reset();
  core_->changed();
  return std::move(core_->child);
}

void Supervisor::settle(std::uint64_t run, const ProcessResult& result) { core_->settle(run, result); }

ChildProcess* Supervisor::child() const noexcept { return core_->child.get(); }
std::uint64_t Supervisor::run() const noexcept { return core_->runs; }
bool Supervisor::restartPending() const noexcept { return core_->restartIn.has_value(); }
Supervisor::TimePoint Supervisor::now() const { return core_->clock.now(); }
Supervisor::Duration Supervisor::ranFor() const { return core_->ranFor(); }
bool Supervisor::stable() const { return core_->child && core_->ranFor() >= core_->backoff.stableAfter(); }
RestartBackoff& Supervisor::backoff() noexcept { return core_->backoff; }
const RestartBackoff& Supervisor::backoff() const noexcept { return core_->backoff; }

}  // namespace kep
