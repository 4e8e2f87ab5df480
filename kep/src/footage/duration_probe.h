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

// The container's duration in whole milliseconds, rounded; none when ffprobe cannot start, fails, overruns or
// prints no finite number (it prints "N/A" for a file without a duration). Never throws for those. ffprobe reads
// only the container's header (a small probe size, no stream analysis): a process per closed segment must stay
// cheap beside the recorders.
boost::asio::awaitable<std::optional<std::int64_t>> probeDurationMs(std::string path,
                                                                    DurationProbeOptions options = {});

// The end of the file's last packet, from its first packet's time, in whole milliseconds; 0 when ffprobe reaches
// the file's end before any packet (a segment cut off before its first cluster, or closed before a packet came);
// none when ffprobe cannot read the file at all. For files whose container holds no duration: a segment cut off
// by SIGKILL or power loss.
boost::asio::awaitable<std::optional<std::int64_t>> probeLastPacketMs(std::string path,
                                                                      DurationProbeOptions options = {});

// A footage file's length: the container's duration, else its last packet's time; 0 for a file that holds no
// packet; none when ffprobe cannot read the file at all (the caller then books its nominal length).
boost::asio::awaitable<std::optional<std::int64_t>> probeSegmentMs(std::string path, DurationProbeOptions options = {});

// The milliseconds of ffprobe's "pts_time,duration_time" packet lines: the latest end less the earliest time.
std::optional<std::int64_t> lastPacketMsFromCsv(std::string_view csv);

}  // namespace kep
