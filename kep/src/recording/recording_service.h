#pragma once

// The one owner of the recorders: turns the cameras and their recording settings into recording jobs, keeps
// one recorder running per job, writes the gaps that explain silences, refuses to record onto the boot disk,
// and sweeps its recorders for stalls and closed segments.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "footage/footage_io.h"
#include "footage/gap_log.h"
#include "footage/segment_index.h"
#include "nv_core/models/camera.h"
#include "recording/camera_recorder.h"
#include "state/recording_repository.h"

namespace kep {

class Go2rtcSupervisor;

struct RecordingServiceOptions {
  bool allowBootDevice = false;
  std::string root;
  // The recorders' segment length, and how often the health sweep looks at them.
  std::chrono::seconds segmentLength{300};
  std::chrono::milliseconds healthPeriod{std::chrono::seconds(60)};
  // How long a closed segment must lie still before it is indexed.
  std::chrono::seconds settleTime{30};
  // The footage guard's hold after a stall.
  std::chrono::milliseconds footageHold{std::chrono::seconds(120)};
  std::string program = "ffmpeg";
  std::string ffprobe = "ffprobe";
};

// One stream to record.
struct RecordingJob {
  std::string cameraId;
  std::optional<std::string> lens;
  std::string source;  // the engine's loopback restream of the stream
  std::string quality = "sub";

  // The camera id, then the lens when there is one, then a quality other than "sub", joined with "#".
  std::string key() const;
  bool operator==(const RecordingJob&) const = default;
};

class RecordingService {
 public:
  RecordingService(boost::asio::any_io_executor executor, RecordingServiceOptions options, SegmentIndex& segments,
                   RetentionSettings retention);
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  // Queued behind the service's other operations; a failure reaches this caller only.
  boost::asio::awaitable<void> apply(std::vector<nv::Camera> cameras, std::set<std::string> signInRefused,
                                     std::set<std::string> recordMain, std::set<std::string> enabled);
  // Queued: the timers end and every recorder stops, one after the other.
  boost::asio::awaitable<void> stopAll();

  // The streams of one camera to record; none (with a line saying why) when it has nothing to record from.
  std::vector<RecordingJob> jobsFor(const nv::Camera& camera, bool recordMain) const;
  // Whether the root lies on the disk the machine boots from; false when that cannot be told.
  boost::asio::awaitable<bool> isBootDevice();
  // Every recorder checked for a stall, then its closed segments indexed.
  boost::asio::awaitable<void> healthSweep();

  nlohmann::ordered_json toJson() const;
  // toJson with every recorder's last write looked up afresh.
  boost::asio::awaitable<nlohmann::ordered_json> currentJson();
  // Why switching recording on would not record, or none.
  std::optional<nlohmann::ordered_json> refusal() const;
  std::vector<std::shared_ptr<CameraRecorder>> recorders() const;
  // True when some recorder of that camera is recording.
  bool isRecording(const std::string& cameraId) const;

  const std::string& root() const noexcept { return options_.root; }
  bool outOfSpace() const noexcept { return outOfSpace_; }
  bool refusingBootDevice() const noexcept { return refusingBootDevice_; }
  void setRetention(RetentionSettings retention) { retention_ = std::move(retention); }
  FootageIo& footage() noexcept { return *footage_; }

  // Set by the daemon after construction; each may stay unset.
  GapLog* gapLog = nullptr;
  Go2rtcSupervisor* mediaEngine = nullptr;
  std::function<std::vector<std::string>()> cameraIds;
  std::function<void()> onStatus;
  std::function<void(const std::string&)> onCameraDown;
  std::function<void(const std::string&)> onRecordingAgain;

 private:
  struct Turn;
  boost::asio::awaitable<std::unique_ptr<Turn>> waitTurn();
  boost::asio::awaitable<void> applyNow(std::vector<nv::Camera> cameras, std::set<std::string> signInRefused,
                                        std::set<std::string> recordMain, std::set<std::string> enabled);
  void startTimers();
  void armHealth();

  struct Entry {
    std::string key;
    std::shared_ptr<CameraRecorder> recorder;
  };

  boost::asio::any_io_executor executor_;
  RecordingServiceOptions options_;
  std::unique_ptr<FootageIo> footage_;
  SegmentIndex& segments_;
  RetentionSettings retention_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  std::vector<Entry> recorders_;  // in insertion order
  std::vector<nv::Camera> lastCameras_;
  std::set<std::string> lastEnabled_, lastSignInRefused_, lastRecordMain_;
  bool refusingBootDevice_ = false;
  bool outOfSpace_ = false;
  bool unwritable_ = false;
  std::optional<std::string> unwritableReason_;
  bool checkingHealth_ = false;
  std::unique_ptr<boost::asio::steady_timer> healthTimer_;
  bool stopped_ = false;

  // The queue of operations: tickets served in order, woken when one ends.
  std::uint64_t tickets_ = 0;
  std::uint64_t serving_ = 0;
  boost::asio::steady_timer wake_;
};

}  // namespace kep
