#pragma once

// Running several awaitable jobs at once on the caller's executor and waiting for all of them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nv {

// The results in job order. A job that throws gives `fallback`.
template <class T>
boost::asio::awaitable<std::vector<T>> gatherAll(std::vector<std::function<boost::asio::awaitable<T>()>> jobs,
                                                 T fallback) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex, std::size_t n, const T& fallback)
        : results(n, fallback), left(n), done(ex, asio::steady_timer::time_point::max()) {}
    std::vector<T> results;
    std::size_t left;
    asio::steady_timer done;
  };
  auto state = std::make_shared<State>(ex, jobs.size(), fallback);
  if (jobs.empty()) co_return std::move(state->results);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    asio::co_spawn(
        ex,
        [state, i, job = std::move(jobs[i])]() -> asio::awaitable<void> {
          try {
            state->results[i] = co_await job();
          } catch (...) {
          }
          if (--state->left == 0) state->done.cancel();
        },
        asio::detached);
  }
  while (state->left > 0) co_await state->done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(state->results);
}

// The job's result, or none when `limit` (on the monotonic clock) passes first. The job is not cancelled: it
// runs on to its own step limits and its outcome is dropped, so it must own everything it uses. A job's error
// is rethrown.
template <class T>
boost::asio::awaitable<std::optional<T>> withinLimit(std::function<boost::asio::awaitable<T>()> job,
                                                     std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::steady_timer timer;
  };
  auto state = std::make_shared<State>(ex);
  state->timer.expires_after(limit);
  asio::co_spawn(
      ex,
      [state, job = std::move(job)]() -> asio::awaitable<void> {
        try {
          state->result = co_await job();
        } catch (...) {
          state->error = std::current_exception();
        }
        state->done = true;
        state->timer.cancel();
      },
      asio::detached);
  while (!state->done) {
    const auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;  // the limit passed
  }
  if (!state->done) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->result);
}

// A one-shot signal on one executor: any number of coroutines wait until `complete` is called.
class Completion {
 public:
  explicit Completion(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  bool done() const noexcept { return done_; }
  void complete() {
    done_ = true;
    timer_.cancel();
  }
  boost::asio::awaitable<void> wait() {
    while (!done_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  bool done_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace nv
