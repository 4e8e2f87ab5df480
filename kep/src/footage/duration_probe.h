#pragma once

// The media duration of one footage file, measured by ffprobe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/process.h"

namespace kep {

// Runs a program to its end within a time limit; throws ProcessError when it cannot start or overruns (and is
// then killed and reaped).
using ProbeRunner = std::function<boost::asio::awaitable<ProcessResult>(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds limit)>;

struct DurationProbeOptions {
  std::string ffprobePath = "ffprobe";
  // The time after which ffprobe is killed; the recorder and the health sweep allow 20 s.
  std::chrono::milliseconds limit = std::chrono::seconds(20);
  ProbeRunner run;  // empty: the hub's own asynchronous run of a program
};

// Whole milliseconds, rounded; none when ffprobe cannot start, fails, overruns or prints no finite number
// (it prints "N/A" for a file without a duration). Never throws for those.
boost::asio::awaitable<std::optional<std::int64_t>> probeDurationMs(std::string path,
                                                                    DurationProbeOptions options = {});

}  // namespace kep
