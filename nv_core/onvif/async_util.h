#pragma once

// Running several awaitable jobs at once on the caller's executor and waiting for all of them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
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

}  // namespace nv
