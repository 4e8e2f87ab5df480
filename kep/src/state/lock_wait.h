#pragma once

// On the loop a statement waits only 100 ms for another process's lock, and a request that meets it is answered
// 503 and asked to retry. The start's and the stop's own writes have nobody to retry them, and a failure there
// stops the hub or loses the mark of a clean stop: they are tried again without holding the loop, for as long as
// the database promises to wait for a lock.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "state/sqlite.h"

namespace kep {

inline constexpr std::chrono::milliseconds kLockWait{5000};
inline constexpr std::chrono::milliseconds kLockRetryEvery{50};

// Runs `write` (all or nothing: one statement or one transaction) until it meets no lock; a lock still held after
// kLockWait, and every other failure, reaches the caller.
template <class Write>
boost::asio::awaitable<void> writeOnceUnlocked(Write write) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (true) {
    try {
      write();
      co_return;
    } catch (const SqliteError& e) {
      if (!e.isBusy() || std::chrono::steady_clock::now() + kLockRetryEvery > deadline) throw;
    }
    pause.expires_after(kLockRetryEvery);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace kep
