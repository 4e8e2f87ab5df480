#pragma once
// Footage played as a live fragmented MP4: one ffmpeg per stream writing to a pipe that the reply reads only as
// the client takes bytes, a process-wide cap on how many run at once (the oldest gives way), the stop of streams
// nobody reads, and the sweep of what a killed run left.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/byte_stream.h"
#include "playback/export_plan.h"

namespace kep {

std::vector<std::string> fragmentedMp4Args(bool withAudio, std::chrono::microseconds duration,
                                           const std::string& listPath, const EncodeRung& rung, int speed,
                                           ClipVideo video);

// A running encode whose first bytes have come, or none when every rung failed (the log says why).
boost::asio::awaitable<std::shared_ptr<ByteStream>> streamPlan(ExportPlan plan, std::string root,
                                                               std::optional<std::string> device, ClipVideo video,
                                                               int speed = 1);
boost::asio::awaitable<std::shared_ptr<ByteStream>> startStream(ExportPlan plan, bool withAudio, std::string root,
                                                                EncodeRung rung, int speed, ClipVideo video);

// NVHUB_MAX_CLIP_STREAMS, read at every call, when a positive whole number; else 3.
int maxClipStreams();
// 120 s; the test seam NVHUB_TEST_CLIP_IDLE_SECONDS can only shorten it.
std::chrono::milliseconds clipIdleLimit();
void stopIdleClipStreams();
std::size_t liveClipStreams();

// Removes what a killed run left: every list in the work folder, export files in the recordings root and play
// files in its clips folder. Gives how many it removed (and logs a count above 0).
int clearStaleClipLists(const std::string& workDir, const std::string& recordingsRoot);

}  // namespace kep
