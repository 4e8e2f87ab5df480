#pragma once

// The asynchronous run of an outside program on the hub's event loop: the same rules as runProcessSync (no
// shell, own process group, time limit with the group killed and reaped, bounded output), without blocking
// the loop while the child runs.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kep {

// Throws ProcessStartError or ProcessTimeoutError. Cancelling the awaiting coroutine kills the child too.
boost::asio::awaitable<ProcessResult> runProcess(std::string program, std::vector<std::string> args,
                                                 RunOptions options = {});

}  // namespace kep
