/*
 * Runs child processes as coroutines on an asio executor, in two ways. A StartedProcess gathers
 * the output and races its end against a deadline. A ChildProcess stays up, with two coroutines
 * forwarding lines and a third watching for the exit; they share one State by shared_ptr, so they
 * may finish after the object is gone. In State, finished is the lasting fact of the exit and the
 * ended timer only the wake-up for those waiting on it.
 */
#include "platform/async_process.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/child.h"

namespace kep {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Reads on to the end even when the bound is reached; if it stopped there, a child with more to
// say would block on a full pipe and not exit.
asio::awaitable<void> readAll(asio::posix::stream_descriptor& in, std::string& to, bool& truncated, std::size_t bound) {
  char buf[16384];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    detail::appendBounded(to, truncated, buf, n, bound);
    // Cancellation is passed on as an error, since returning normally would make a cancelled read
    // look like the end of the output.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // end of file, or the pipe broke: either way nothing more comes
  }
}

// Tries to reap before each wait, so a child that has already ended needs no wait. A pidfd becomes
// readable when its process ends, which makes the next try worthwhile.
asio::awaitable<void> waitExit(asio::posix::stream_descriptor* pidfd, detail::Child& child) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  while (!child.tryReap()) {
    if (pidfd) {
      co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } else {
      // No pidfd from this kernel: look again shortly.
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace

asio::awaitable<ProcessResult> runProcess(std::string program, std::vector<std::string> args, RunOptions options) {
  StartedProcess run(std::move(program), args, options);
  co_return co_await run.result();
}

// The child is spawned from program_, which has by then taken over the argument, so program_ must
// stay declared before child_. The deadline is fixed before the spawn, so starting the program
// uses up part of the limit.
StartedProcess::StartedProcess(std::string program, const std::vector<std::string>& args, RunOptions options)
    : program_(std::move(program)),
      options_(options),
      deadline_(std::chrono::steady_clock::now() + options.timeout),
      child_(std::make_unique<detail::Child>(detail::Child::spawn(program_, args))) {}

// Defined here, where detail::Child is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
StartedProcess::~StartedProcess() = default;

asio::awaitable<ProcessResult> StartedProcess::result() {
  auto ex = co_await asio::this_coro::executor;
  detail::Child& child = *child_;
  ProcessResult result;
  // The descriptors pass from the child to this coroutine, which is why result() cannot be run a
  // second time.
  asio::posix::stream_descriptor out(ex, child.releaseOut());
  asio::posix::stream_descriptor err(ex, child.releaseErr());
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (child.pidfd() >= 0) pidfd.emplace(ex, child.releasePidfd());

  // If the deadline passed before result() was awaited, this timer is due at once.
  asio::steady_timer limit(ex, deadline_);
  // The first side needs both pipes at their end and the child reaped; a descendant that keeps
  // stdout open therefore holds it back, up to the limit. Whichever side finishes first cancels
  // the other, and index 1 means the timer won.
  auto finished = co_await ((readAll(out, result.out, result.outTruncated, options_.maxOutputBytes) &&
                             readAll(err, result.err, result.errTruncated, options_.maxOutputBytes) &&
                             waitExit(pidfd ? &*pidfd : nullptr, child)) ||
                            limit.async_wait(asio::use_awaitable));
  if (finished.index() == 1) {
    // The kill is immediate; waiting for the child after SIGKILL takes no noticeable time.
    child.killAndReap();
    throw ProcessTimeoutError(program_, options_.timeout);
  }
  child.fillStatus(result);
  co_return result;
}

struct ChildProcess::State {
  State(asio::any_io_executor ex, detail::Child c, LineHandler handler)
      : child(std::move(c)),
        out(ex, child.releaseOut()),
        err(ex, child.releaseErr()),
        ended(ex, std::chrono::steady_clock::time_point::max()),
        onLine(std::move(handler)) {
    if (child.pidfd() >= 0) pidfd.emplace(ex, child.releasePidfd());
  }

  void line(std::string_view text) {
    if (!onLine) return;
    try {
      onLine(text);
    } catch (...) {
      // A handler's fault must not end the reading.
    }
  }

  // Must stay ahead of the streams and pidfd, which are built from descriptors the child releases.
  // Destruction runs the other way, so those close before the child goes.
  detail::Child child;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  std::optional<asio::posix::stream_descriptor> pidfd;
  asio::steady_timer ended;  // cancelled once the child is reaped
  LineHandler onLine;
  bool finished = false;
};

namespace {

// The state is taken by value because in refers to a stream inside it: the coroutine's own copy
// keeps that stream alive.
asio::awaitable<void> forwardLines(std::shared_ptr<ChildProcess::State> state, asio::posix::stream_descriptor& in) {
  std::string pending;
  char buf[8192];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Whole stretches between line ends are taken at once, not byte by byte.
    std::string_view rest(buf, n);
    while (!rest.empty()) {
      // At least 1 here, because pending is flushed as soon as it is full. A line of 5000 bytes
      // reaches the handler as 4096 bytes and then 904, so nothing is lost by the cut.
      const std::size_t room = ChildProcess::kMaxLineBytes - pending.size();
      const std::size_t end = rest.substr(0, room).find('\n');
      if (end != std::string_view::npos) {
        pending.append(rest.substr(0, end));
        rest.remove_prefix(end + 1);
      } else if (rest.size() >= room) {
        pending.append(rest.substr(0, room));
        rest.remove_prefix(room);
      } else {
        pending.append(rest);
        break;
      }
      state->line(pending);
      pending.clear();
    }
    if (ec) break;
  }
  // The output may end without a newline; what is left is still a line.
  if (!pending.empty()) state->line(pending);
}

asio::awaitable<void> watchExit(std::shared_ptr<ChildProcess::State> state) {
  try {
    co_await waitExit(state->pidfd ? &*state->pidfd : nullptr, state->child);
  } catch (const boost::system::system_error&) {
    // Cancelled: the owner went away and the destructor reaps.
    co_return;
  }
  // The flag comes before the wake-up, because waitFor() checks it again on waking and would
  // otherwise go back to sleep.
  state->finished = true;
  state->ended.cancel();
}

}  // namespace

ChildProcess::ChildProcess(asio::any_io_executor executor, const std::string& program,
                           const std::vector<std::string>& args, LineHandler onLine)
    : ChildProcess(executor, program, args, {}, std::move(onLine)) {}

ChildProcess::ChildProcess(asio::any_io_executor executor, const std::string& program,
                           const std::vector<std::string>& args, const std::vector<std::string>& environment,
                           LineHandler onLine, int deathSignal)
    : state_(std::make_shared<State>(executor, detail::Child::spawn(program, args, environment, deathSignal),
                                     std::move(onLine))) {
  asio::co_spawn(executor, forwardLines(state_, state_->out), asio::detached);
  asio::co_spawn(executor, forwardLines(state_, state_->err), asio::detached);
  asio::co_spawn(executor, watchExit(state_), asio::detached);
}

ChildProcess::~ChildProcess() {
  // The handler goes first, so that output still buffered cannot reach an owner being destroyed.
  // Closing the streams then ends the pending reads. A cancelled watchExit() returns without
  // setting finished, so it is set here for anyone still in wait().
  state_->onLine = nullptr;
  state_->child.killAndReap();
  state_->finished = true;
  boost::system::error_code ignored;
  state_->out.close(ignored);
  state_->err.close(ignored);
  if (state_->pidfd) state_->pidfd->close(ignored);
  state_->ended.cancel();
}

int ChildProcess::pid() const noexcept { return state_->child.pid(); }

bool ChildProcess::running() const noexcept { return !state_->finished; }

void ChildProcess::signal(int sig) noexcept {
  // Once reaped, the pid may belong to another process. The negative pid below addresses the whole
  // group.
  if (state_->finished || state_->child.reaped()) return;
  ::kill(-state_->child.pid(), sig);
}

namespace {

asio::awaitable<ProcessResult> waitFor(std::shared_ptr<ChildProcess::State> state) {
  // cancel() reaches only waits already pending, so a caller who comes after the exit relies on
  // the flag and skips the loop.
  while (!state->finished) {
    boost::system::error_code ec;
    co_await state->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  ProcessResult result;
  state->child.fillStatus(result);
  co_return result;
}

}  // namespace

// An awaitable does not run until awaited, so this is a plain function that copies state_ at the
// call; a member coroutine would read it through this later.
asio::awaitable<ProcessResult> ChildProcess::wait() { return waitFor(state_); }

asio::awaitable<ProcessResult> ChildProcess::stop(std::chrono::milliseconds grace, int sig) {
  auto state = state_;
  signal(sig);
  auto limit = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, grace);
  // Cancelling the timer gives an error code, so only a real expiry kills. The handler holds both
  // the state and the timer, so the kill still comes if the coroutine awaiting stop() is dropped.
  limit->async_wait([state, limit](const boost::system::error_code& ec) {
    if (!ec && !state->finished) state->child.killGroup();
  });
  auto result = co_await wait();
  // Without this the handler would hold the state until the grace time ran out.
  limit->cancel();
  co_return result;
}

}  // namespace kep
