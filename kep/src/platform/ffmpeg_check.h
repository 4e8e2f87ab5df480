#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "platform/host_tools.h"

namespace kep {

// Finds ffmpeg on the search path, asks "-version" (within the usual time limit), logs one line, remembers
// the version (none included) and returns it. Never throws for the program's sake.
boost::asio::awaitable<std::optional<FfmpegVersion>> checkFfmpeg();

}  // namespace kep
