#pragma once
// One small shared pool of threads for file-system calls that may block for minutes (a dead network share, a
// failing disk), so that the event loop never waits on them and no request starts a thread of its own.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace kep {

// Runs `job` on a worker and completes with true once it has run, or false when `limit` passed first or every
// worker is stuck and the queue of waiting jobs is full. A job that overran keeps its worker until it returns,
// so it must own everything it touches and touch nothing of the loop.
boost::asio::awaitable<bool> runOnFileWorker(std::function<void()> job, std::chrono::milliseconds limit);

// Queues `job` and waits for nothing (tidying up after a failed write); false when the queue is full. The same
// rule: it owns everything it touches.
bool postToFileWorker(std::function<void()> job);

}  // namespace kep
