#pragma once
// Planning a cut over one stream's footage, the segment still being written included: a short pre-roll at the
// live edge, a bounded wait for the growing file to reach the window's end, and the in point moved back to the
// keyframe at or before it so that the first picture is whole.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "playback/export_plan.h"

namespace kep {

struct Packet {
  std::chrono::microseconds at{0};  // whole milliseconds
  bool key = false;
  bool operator==(const Packet&) const = default;
};

std::optional<Packet> parsePacket(std::string_view line);
std::vector<Packet> parsePackets(std::string_view output);
std::optional<std::chrono::microseconds> latestKeyframe(const std::vector<Packet>& packets,
                                                        std::chrono::microseconds time);
std::vector<std::string> keyframeArgs(const std::string& path, std::chrono::microseconds start,
                                      std::optional<std::chrono::microseconds> end);

// `from`, or 3 s earlier when the window reaches past the indexed footage (or nothing is indexed).
UtcTime clipStart(UtcTime from, std::optional<UtcTime> latestIndexedEnd, UtcTime to);

boost::asio::awaitable<std::optional<std::chrono::microseconds>> lastPacketTime(std::string path,
                                                                                std::chrono::microseconds from);
boost::asio::awaitable<std::optional<std::int64_t>> footageLength(std::string path);
// True once the open segment's file holds footage up to `to`; false at the deadline or when it cannot be read.
boost::asio::awaitable<bool> waitForOpenSegment(std::chrono::steady_clock::time_point deadline, std::string root,
                                                Segment openSegment, UtcTime to);
boost::asio::awaitable<std::optional<std::chrono::microseconds>> findKeyframeBefore(std::string path,
                                                                                    std::chrono::microseconds time);
boost::asio::awaitable<ExportPlan> snapToKeyframe(ExportPlan plan, std::string root, KeyframeMemo* memo = nullptr);

boost::asio::awaitable<std::optional<ExportPlan>> planClip(std::string root, std::vector<Segment> footage, UtcTime from,
                                                           std::optional<std::string> lens, std::vector<Segment> open,
                                                           std::optional<UtcTime> latestIndexedEnd, std::string quality,
                                                           UtcTime to);

// The latest end of the camera's rows of kind segment with that quality (and lens), or none.
std::optional<UtcTime> latestIndexedEnd(const std::vector<Segment>& rows, const std::optional<std::string>& lens,
                                        std::string_view quality);

// UTC with milliseconds and "Z", as replies write times.
std::string isoUtc(UtcTime t);

}  // namespace kep
