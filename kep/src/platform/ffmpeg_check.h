#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/async_process.h"
#include "platform/host_tools.h"

namespace kep {

// "ffmpeg -version" (within the usual time limit) started as soon as this is made, and read where the answer is
// wanted: loading its libraries takes ffmpeg a noticeable time (some 0.15 s), which the caller's work can overlap.
class FfmpegCheck {
 public:
  FfmpegCheck();  // finds ffmpeg on the search path and starts it; never throws for the program's sake
  // Awaited once: logs one line, remembers the version (none included) and returns it.
  boost::asio::awaitable<std::optional<FfmpegVersion>> finish();

 private:
  std::optional<std::string> path_;
  std::unique_ptr<StartedProcess> run_;
  std::string startError_;
};

}  // namespace kep
