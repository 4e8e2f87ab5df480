// The supervision loop with real children and a clock the test moves: restarts after the backoff, its growth
// and reset, and a stop while a child runs and while a restart waits.

#include "media/supervisor.h"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <list>

#include "platform/async_process.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using D = Supervisor::Duration;

// Time moves only when the test says so; a wait ends once the time passed its deadline.
class ManualClock {
 public:
  // One wait, shared by the clock's list and the coroutine that waits, so advance() can mark it
  // while the coroutine is suspended.
  struct Sleep {
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<asio::steady_timer> timer;
    // Tells a wait that reached its deadline from one cancelled from outside. Both end by a cancel
    // of the timer, so the error code alone can't tell them apart.
    bool fired = false;
  };

  // Both functions hold a pointer to this clock, so it has to outlive the supervisor that uses
  // them.
  SupervisorClock clock() {
    SupervisorClock c;
    c.now = [this] { return now_; };
    c.sleep = [this](std::chrono::steady_clock::duration d) { return sleep(this, d); };
    return c;
  }

  // Cancelling a timer queues its completion and resumes nothing here. A test has to turn the loop
  // with settle() or runUntil() before it sees what the new time brought about.
  void advance(std::chrono::steady_clock::duration d) {
    now_ += d;
    for (auto& s : sleeps_)
      if (!s->fired && s->deadline <= now_) {
        s->fired = true;
        s->timer->cancel();
      }
  }

  // The delays of the waits under way.
  std::vector<D> pending() const {
    std::vector<D> out;
    // A waiting coroutine holds a second reference to its timer. Once its frame is gone, by
    // cancellation say, the list holds the last one, so unique() being true means that nobody
    // waits any more.
    for (const auto& s : sleeps_)
      if (!s->fired && !s->timer.unique()) out.push_back(std::chrono::duration_cast<D>(s->deadline - now_));
    return out;
  }

 private:
  // The body runs when the coroutine is first resumed, not when sleep() is called. Until the loop
  // has turned, a new wait is therefore not in sleeps_, and its deadline counts from the time
  // shown then.
  static asio::awaitable<void> sleep(ManualClock* self, std::chrono::steady_clock::duration d) {
    auto s = std::make_shared<Sleep>();
    s->deadline = self->now_ + d;
    // The real expiry lies at the end of time, so this timer ends by a cancel and not by real time
    // passing.
    s->timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // This copy is the second reference that pending() looks for; without it a running wait would
    // look finished.
    auto timer = s->timer;
    self->sleeps_.push_back(s);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A wait that ends before its deadline throws, so the caller can't take a cancellation for
    // time that has passed.
    if (!s->fired) throw boost::system::system_error(asio::error::operation_aborted);
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::list<std::shared_ptr<Sleep>> sleeps_;
};

// Signal 0 delivers nothing and just checks that the process exists. A child that has exited but
// was not yet reaped still counts as existing, so false means it was reaped too.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// Members are built in the order declared and destroyed in reverse: the timers in clock_ need io_,
// and the supervisor needs both, so io_ comes first and supervisor_ after them.
class SupervisorLoop : public ::testing::Test {
 protected:
  SupervisorLoop()
      : supervisor_(std::make_unique<Supervisor>(io_.get_executor(), RestartBackoff::Options{}, clock_.clock())) {
    supervisor_->onEnd([this](const Supervisor::Ended& e) {
      ends_.push_back(e);
      // next() counts an attempt, so it is called once per end; that is why the tests can compare
      // attempts() with the number of ends.
      delays_.push_back(supervisor_->backoff().next(e.ranFor));
      return Supervisor::waitThenRestart(delays_.back());
    });
    supervisor_->onRestart([this] { start(); });
  }

  // Reads script_ at the moment of the start. A test that changes script_ affects the next child
  // and leaves the running one alone.
  void start() {
    ++starts_;
    supervisor_->adopt(
        std::make_shared<ChildProcess>(io_.get_executor(), "/bin/sh", std::vector<std::string>{"-c", script_}));
  }

  // Runs the loop until the condition holds; the limit only ends a test that went wrong.
  template <class Pred>
  bool runUntil(Pred done) {
    // Real time, not clock_: the children are real processes and need real milliseconds to start
    // and to end.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io_.run_for(5ms);
      // A context that ran out of work stays stopped, and later runs would return at once without
      // this.
      io_.restart();
    }
    return true;
  }

  // Runs the handlers that are ready now and waits for nothing, which suits a check that something
  // did not happen.
  void settle() {
    io_.poll();
    io_.restart();
  }

  asio::io_context io_;
  ManualClock clock_;
  std::unique_ptr<Supervisor> supervisor_;
  std::string script_ = "exit 3";
  std::vector<Supervisor::Ended> ends_;
  std::vector<D> delays_;
  int starts_ = 0;
};

TEST_F(SupervisorLoop, AChildThatEndsIsRestartedAfterTheGrowingDelayAndNotBefore) {
  start();
  std::size_t ended = 0;
  for (D expected : {D(1s), D(2s), D(4s)}) {
    // A child may end in the very turn of the loop that started it, before the test looks: count every end.
    ++ended;
    // The end is recorded before the loop gets to its wait, so both are awaited; with the first
    // condition alone, advance() could run before there is a wait to end.
    ASSERT_TRUE(runUntil([&] { return ends_.size() == ended && !clock_.pending().empty(); }));
    EXPECT_EQ(ends_.back().result.exitCode, 3);
    // The manual clock stood still while the child ran, so its run has length zero and never
    // reaches the stable time.
    EXPECT_EQ(ends_.back().ranFor, D::zero());
    EXPECT_EQ(clock_.pending(), std::vector<D>{expected});
    const int before = starts_;
    // Stops 1 ms short of the deadline, at 999 ms of the first 1 s wait, then goes the last
    // millisecond below to pin the exact moment.
    clock_.advance(expected - 1ms);
    settle();
    EXPECT_EQ(starts_, before);
    // The last child runs on, so that what is counted below are the three ends.
    if (expected == D(4s)) script_ = "exec sleep 600";
    clock_.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return starts_ == before + 1; }));
  }
  EXPECT_EQ(delays_, (std::vector<D>{1s, 2s, 4s}));
  EXPECT_EQ(supervisor_->backoff().attempts(), 3);
}

TEST_F(SupervisorLoop, ARunAsLongAsTheStableTimeEndsTheFailureSequence) {
  start();
  ASSERT_TRUE(runUntil([&] { return ends_.size() == 1 && !clock_.pending().empty(); }));
  script_ = "exec sleep 600";
  // Ends the first wait of 1 s. The second run starts at this time on the manual clock, so 59 s
  // later it is not stable yet and 60 s later it is.
  clock_.advance(1s);
  ASSERT_TRUE(runUntil([&] { return starts_ == 2; }));
  const int pid = supervisor_->child()->pid();
  clock_.advance(59s);
  EXPECT_FALSE(supervisor_->stable());
  clock_.advance(1s);
  EXPECT_TRUE(supervisor_->stable());
  EXPECT_EQ(supervisor_->ranFor(), D(60s));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(runUntil([&] { return ends_.size() == 2; }));
  EXPECT_EQ(ends_.back().result.termSignal, SIGTERM);
  EXPECT_EQ(ends_.back().ranFor, D(60s));
  // Had the long run not ended the sequence, this second delay would be 2 s and attempts() would
  // be 2.
  EXPECT_EQ(delays_.back(), D(1s));
  EXPECT_EQ(supervisor_->backoff().attempts(), 1);
}

TEST_F(SupervisorLoop, AChildTakenWhileItRunsIsNobodysFailure) {
  script_ = "exec sleep 600";
  start();
  settle();
  // After take() the caller owns the child and the supervisor no longer counts its end, so the
  // SIGTERM below leads to no onEnd call and no restart.
  auto child = supervisor_->take();
  ASSERT_TRUE(child);
  EXPECT_EQ(supervisor_->child(), nullptr);
  std::optional<ProcessResult> stopped;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { stopped = co_await child->stop(2s); }, asio::detached);
  ASSERT_TRUE(runUntil([&] { return stopped.has_value(); }));
  EXPECT_EQ(stopped->termSignal, SIGTERM);
  // One more turn of the loop, so that an end reported late would show up before ends_ is checked.
  settle();
  EXPECT_TRUE(ends_.empty());
  EXPECT_FALSE(supervisor_->restartPending());
  EXPECT_TRUE(clock_.pending().empty());
}

TEST_F(SupervisorLoop, AStopDuringTheWaitStartsNothingAndAnAdoptEndsTheWait) {
  start();
  ASSERT_TRUE(runUntil([&] { return !clock_.pending().empty(); }));
  supervisor_->cancelRestart();
  settle();
  EXPECT_TRUE(clock_.pending().empty());
  // Goes far beyond the 1 s deadline, to show that the cancelled wait has left nothing behind that
  // could still start a child.
  clock_.advance(1h);
  settle();
  EXPECT_EQ(starts_, 1);

  // A start the owner makes during a wait (an apply, say) ends it: the wait's expiry starts nothing more.
  supervisor_->restartAfter(5s);
  settle();
  EXPECT_EQ(clock_.pending(), std::vector<D>{D(5s)});
  script_ = "exec sleep 600";
  start();
  settle();
  EXPECT_TRUE(clock_.pending().empty());
  clock_.advance(10s);
  settle();
  // One start opened the test and one came from the owner during the wait; a third would be the
  // expired wait's.
  EXPECT_EQ(starts_, 2);
  EXPECT_TRUE(supervisor_->child()->running());
}

TEST_F(SupervisorLoop, AnEndTheOwnerAwaitedIsHandledOnceAndARestartAtOnceFollowsIt) {
  script_ = "exec sleep 600";
  supervisor_->onEnd([this](const Supervisor::Ended& e) {
    ends_.push_back(e);
    return Supervisor::restartNow();
  });
  start();
  // Every adopted child gets a run number. It is taken before the stop because the restart that
  // follows brings a new one.
  const std::uint64_t first = supervisor_->run();
  std::optional<ProcessResult> stopped;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        stopped = co_await supervisor_->child()->stop(2s);
        // The end can be reported twice, by the supervisor's own watch on the child and by this
        // call. The run number lets whichever comes second be ignored, so onEnd is called once.
        supervisor_->settle(first, *stopped);
      },
      asio::detached);
  ASSERT_TRUE(runUntil([&] { return stopped.has_value(); }));
  settle();
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(starts_, 2);
  EXPECT_NE(supervisor_->run(), first);
  supervisor_->settle(first, *stopped);  // stale: the run it names is over
  EXPECT_EQ(ends_.size(), 1u);
}

TEST_F(SupervisorLoop, DestroyingTheSupervisorKillsItsChildAndEndsItsLoopWhileRunningOrWaiting) {
  script_ = "exec sleep 600";
  start();
  settle();
  const int pid = supervisor_->child()->pid();
  supervisor_.reset();
  // Checked before the loop turns again, so the child has to be gone by the time the destructor
  // returns.
  EXPECT_FALSE(alive(pid));
  settle();

  supervisor_ = std::make_unique<Supervisor>(io_.get_executor(), RestartBackoff::Options{}, clock_.clock());
  supervisor_->onRestart([this] { ++starts_; });
  supervisor_->restartAfter(1s);
  settle();
  EXPECT_FALSE(clock_.pending().empty());
  supervisor_.reset();
  // Marks the wait as fired before the loop has turned, so sleep() would not throw if it resumed.
  // The supervisor's end must prevent the restart without relying on that exception. starts_ stays
  // at the 1 from start().
  clock_.advance(1s);
  io_.run_for(20ms);
  EXPECT_EQ(starts_, 1);
}

// The owner's tasks end with it; one that had not run yet when the group went never starts.
TEST(TaskGroup, CancellingReachesATaskWaitingAndOneThatHadNotRunYet) {
  asio::io_context io;
  bool waitedOut = false, started = false;
  std::optional<TaskGroup> group;
  group.emplace();
  // The lambda captures nothing and takes the flag as a parameter, because the lambda object dies
  // at the end of this statement while the coroutine lives on. Parameters are kept in the
  // coroutine's frame, captures are not.
  group->spawn(io.get_executor(), [](bool& out) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    out = ec == asio::error::operation_aborted;
  }(waitedOut));
  // Brings the first task to its timer. The second is spawned after this and the group goes before
  // another turn, so it has not run when it is cancelled.
  io.poll();
  io.restart();
  group->spawn(io.get_executor(), [](bool& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(started));
  group.reset();
  // Returns early once no work is left. If the cancel missed the first task, its 1 h timer would
  // hold the loop for the full 5 s and waitedOut would stay false.
  io.run_for(5s);
  EXPECT_TRUE(waitedOut);
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace kep
