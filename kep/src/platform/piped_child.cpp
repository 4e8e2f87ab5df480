/*
 * Runs a child program on an asio loop, with its output pulled by read and its errors pushed to a
 * handler. Two detached coroutines, one for standard error and one for the exit, share the State
 * with the owner, so it outlives the PipedChild until they finish. Its flags have no lock, so the
 * owner's calls and the loop must not run at the same time.
 */
#include "platform/piped_child.h"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child.h"

namespace kep {
namespace asio = boost::asio;

struct PipedChild::State {
  // `child` is declared first and so built first; the descriptors then take over its pipe ends.
  // Without a pidfd the optional stays empty and watchExit polls.
  State(asio::any_io_executor ex, detail::Child c, TextHandler handler)
      : child(std::move(c)), out(ex, child.releaseOut()), err(ex, child.releaseErr()), onError(std::move(handler)) {
    if (child.pidfd() >= 0) pidfd.emplace(ex, child.releasePidfd());
  }
  detail::Child child;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  std::optional<asio::posix::stream_descriptor> pidfd;
  TextHandler onError;
  std::function<void()> exitHook;
  bool finished = false;
  bool closed = false;
};

namespace {

// Reads on even without a handler, since a full error pipe would block the child. The chunk points
// into `buf` and holds only during the handler's call.
asio::awaitable<void> forwardErrors(std::shared_ptr<PipedChild::State> state) {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await state->err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && state->onError && !state->closed) {
      try {
        state->onError(std::string_view(buf, n));
      } catch (...) {
        // A handler's fault must not end the reading.
      }
    }
    if (ec) co_return;
  }
}

// Reaps the child on the loop, also after its owner let it go: a killed ffmpeg may take milliseconds to end
// (its memory handed back), which the loop must not wait for.
asio::awaitable<void> watchExit(std::shared_ptr<PipedChild::State> state) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  while (!state->child.tryReap()) {
    boost::system::error_code ec;
    // A pidfd turns readable when the process ends; the loop then goes round to reap it.
    if (state->pidfd) {
      co_await state->pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    } else {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The loop is stopping: the state's end kills and reaps the child.
    if (ec == asio::error::operation_aborted) co_return;
  }
  state->finished = true;
  // `finished` is already set, so the hook sees running() as false. Moving the hook out lets it
  // destroy the PipedChild, whose destructor clears exitHook, without destroying the function
  // being run.
  if (auto hook = std::move(state->exitHook)) hook();
}

}  // namespace

PipedChild::PipedChild(asio::any_io_executor executor, const std::string& program, const std::vector<std::string>& args,
                       TextHandler onError)
    : state_(std::make_shared<State>(executor, detail::Child::spawn(program, args, {}, SIGKILL), std::move(onError))) {
  asio::co_spawn(executor, forwardErrors(state_), asio::detached);
  asio::co_spawn(executor, watchExit(state_), asio::detached);
}

// Handlers are cleared first, so none is called after the owner is gone. Closing the pipes ends
// pending reads; the pidfd stays open for watchExit.
PipedChild::~PipedChild() {
  state_->closed = true;
  state_->exitHook = nullptr;
  state_->onError = nullptr;
  state_->child.killGroup();
  boost::system::error_code ignored;
  state_->out.close(ignored);
  state_->err.close(ignored);
}

asio::awaitable<std::string> PipedChild::read(std::size_t max) {
  // This copy keeps the descriptor alive if the PipedChild is destroyed during the wait; the read
  // then throws. `max` must be above 0, because an empty result means the end.
  auto state = state_;
  std::string buf(max, '\0');
  boost::system::error_code ec;
  const std::size_t n =
      co_await state->out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  buf.resize(n);
  if (ec && n == 0) {
    if (ec == asio::error::eof) co_return std::string();
    throw boost::system::system_error(ec);
  }
  co_return buf;
}

// Only signals: running() stays true until watchExit has reaped the child.
void PipedChild::kill() noexcept {
  if (state_->finished || state_->child.reaped()) return;
  state_->child.killGroup();
}

bool PipedChild::running() const noexcept { return !state_->finished; }

// Replaces an earlier hook. Set it before the loop sees the exit, as a later one is only stored.
void PipedChild::onExit(std::function<void()> hook) { state_->exitHook = std::move(hook); }

}  // namespace kep
