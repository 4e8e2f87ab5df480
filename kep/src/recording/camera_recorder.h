#pragma once

// One recorded stream of one camera: an ffmpeg that copies the engine's loopback restream into time-named
// Matroska segments, restarted with the restart backoff when it ends or stops writing, and the closed
// segments it leaves behind added to the segment index.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "footage/footage_io.h"
#include "footage/segment_files.h"
#include "footage/segment_index.h"
#include "media/restart_backoff.h"
#include "media/supervisor.h"
#include "state/db_time.h"

namespace kep {

class ChildProcess;

enum class RecorderState { off, starting, recording, degraded, stalled, outOfSpace };
std::string_view wireText(RecorderState state) noexcept;

struct RecorderOptions {
  std::string cameraId;
  std::string inputUrl;  // the engine's restream of the stream
  std::string root;      // the recordings root
  std::optional<std::string> lens;
  std::string quality = "sub";

  std::chrono::seconds segmentLength{300};
  std::chrono::seconds readTimeout{15};
  std::chrono::seconds stallLimit{120};
  std::chrono::milliseconds stopGrace{std::chrono::seconds(10)};
  std::chrono::seconds probeLimit{20};
  // A file modified this recently may still be written, even when the clock says otherwise.
  std::chrono::seconds settleTime{30};
  std::string program = "ffmpeg";
  std::string ffprobe = "ffprobe";
  RestartBackoff::Options backoff{};
  // False: the stream folder is never made on the device the machine boots from, so a recordings disk that
  // went away (unmounted under the hub) never has its footage land on the boot disk beneath it.
  bool allowBootDevice = true;
};

// ffmpeg's own list of the segments it closed, beside them in the stream folder: a closed segment's length
// without a process per segment.
inline constexpr std::string_view kSegmentListName = ".segments.csv";
// "<name>,<start>,<end>" lines (seconds) to each name's whole milliseconds; other lines are passed over.
std::vector<std::pair<std::string, std::int64_t>> parseSegmentList(std::string_view csv);

struct LastWrite {
  std::optional<UtcTime> at;
  bool known = false;
};

class CameraRecorder {
 public:
  CameraRecorder(boost::asio::any_io_executor executor, RecorderOptions options, FootageIo& footage,
                 SegmentIndex& index);
  ~CameraRecorder();  // a running ffmpeg is killed with its group and reaped
  CameraRecorder(const CameraRecorder&) = delete;
  CameraRecorder& operator=(const CameraRecorder&) = delete;

  // Nothing while an ffmpeg runs.
  boost::asio::awaitable<void> start();
  // SIGINT, then SIGKILL after the stop grace; completes once ffmpeg has ended.
  boost::asio::awaitable<void> stop(bool outOfSpace = false);
  // Kills an ffmpeg that has written nothing for the stall limit; true when it did.
  boost::asio::awaitable<bool> checkStall();
  // Adds the closed segment files the index lacks; gives how many.
  boost::asio::awaitable<int> indexNewSegments();
  boost::asio::awaitable<LastWrite> lastWrite();
  boost::asio::awaitable<std::optional<UtcTime>> lastWriteAt();
  // The segment being written now, or none.
  boost::asio::awaitable<std::optional<Segment>> openSegment(UtcTime now);
  // The start of the closed files just before the open one that wait to be indexed (they settle first), or none
  // when the file before it is indexed already.
  boost::asio::awaitable<std::optional<UtcTime>> awaitingIndexSince(const Segment& open, UtcTime now);

  nlohmann::ordered_json toJson() const;
  // The stream folder below the root: the camera's folder, then the lens, then a quality other than "sub".
  std::string streamDir() const;
  std::vector<std::string> ffmpegArgs() const;
  // The start to index for a segment file name of this stream, or none when the name is not a segment's.
  std::optional<UtcTime> segmentStart(std::string_view name);

  const std::string& cameraId() const noexcept { return options_.cameraId; }
  const std::optional<std::string>& lens() const noexcept { return options_.lens; }
  const std::string& quality() const noexcept { return options_.quality; }
  const std::string& inputUrl() const noexcept { return options_.inputUrl; }
  RecorderState state() const noexcept { return state_; }
  bool waitingForStorage() const noexcept { return waitingForStorage_; }
  // Its last ffmpeg ended with the disk refusing the footage for lack of space (or over a quota), and no run
  // has lasted since.
  bool refusedForSpace() const noexcept { return refusedForSpace_; }
  // The segment path its running ffmpeg announced it is writing, or none.
  std::optional<std::string> writingPath() const;
  std::optional<int> pid() const;

 private:
  std::string folder() const;  // the root and the stream folder
  void onLine(std::string_view raw);
  Supervisor::Next handleExit(const Supervisor::Ended& ended);
  void restartLater();
  std::optional<std::chrono::seconds> quiet() const;
  // What quiet time counts from: the last write, or the start when this run has written nothing yet.
  std::optional<UtcTime> quietSince(std::optional<UtcTime> lastWrite) const;
  // Learns the lengths ffmpeg listed for the segments it closed.
  boost::asio::awaitable<void> readSegmentList();
  std::optional<std::int64_t> listedMs(std::string_view name) const;
  // Why the stream folder must not be made now (its root lies on the boot device), or none.
  boost::asio::awaitable<std::optional<std::string>> bootDeviceRefusal();

  boost::asio::any_io_executor executor_;
  RecorderOptions options_;
  FootageIo& footage_;
  SegmentIndex& index_;
  SegmentClock clock_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  // The ffmpeg process, its exit, the restart backoff and the wait before a restart.
  Supervisor supervisor_;
  std::optional<UtcTime> startedAtUtc_;
  std::optional<UtcTime> lastWriteAt_;
  bool stopping_ = false;
  RecorderState state_ = RecorderState::off;
  std::optional<std::string> lastError_;
  bool waitingForStorage_ = false;
  bool refusedForSpace_ = false, runRefusedForSpace_ = false;
  long long timestampWarnings_ = 0;
  bool namingLogged_ = false;
  bool nameStartLogged_ = false;
  std::optional<FfmpegLevel> previousLevel_;
  std::vector<std::pair<std::string, std::int64_t>> listed_;  // bounded, first learned first
  // Its own restarts, cancelled when it goes.
  TaskGroup tasks_;
};

}  // namespace kep
