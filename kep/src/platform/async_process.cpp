#include "platform/async_process.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child.h"

namespace kep {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> readAll(asio::posix::stream_descriptor& in, std::string& to, bool& truncated,
                              std::size_t bound) {
  char buf[16384];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    detail::appendBounded(to, truncated, buf, n, bound);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // end of file, or the pipe broke: either way nothing more comes
  }
}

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
  auto ex = co_await asio::this_coro::executor;
  auto child = detail::Child::spawn(program, args);
  ProcessResult result;
  asio::posix::stream_descriptor out(ex, child.releaseOut());
  asio::posix::stream_descriptor err(ex, child.releaseErr());
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (child.pidfd() >= 0) pidfd.emplace(ex, child.releasePidfd());

  asio::steady_timer limit(ex, options.timeout);
  auto finished = co_await (
      (readAll(out, result.out, result.outTruncated, options.maxOutputBytes) &&
       readAll(err, result.err, result.errTruncated, options.maxOutputBytes) &&
       waitExit(pidfd ? &*pidfd : nullptr, child)) ||
      limit.async_wait(asio::use_awaitable));
  if (finished.index() == 1) {
    // The kill is immediate; waiting for the child after SIGKILL takes no noticeable time.
    child.killAndReap();
    throw ProcessTimeoutError(program, options.timeout);
  }
  child.fillStatus(result);
  co_return result;
}

}  // namespace kep
