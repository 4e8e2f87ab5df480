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
#include <map>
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
#include "recording/retention.h"
#include "state/recording_repository.h"

namespace kep {

class EvictionPlanner;
class Go2rtcSupervisor;

struct RecordingServiceOptions {
  bool allowBootDevice = false;
  std::string root;
  // The recorders' segment length, and the periods of the space check, the health sweep, the cleanup and the sweep.
  std::chrono::seconds segmentLength{300};
  std::chrono::milliseconds spacePeriod{std::chrono::seconds(15)};
  std::chrono::milliseconds healthPeriod{std::chrono::seconds(60)};
  // How long a closed segment must lie still before it is indexed.
  std::chrono::seconds settleTime{30};
  std::chrono::milliseconds cleanupPeriod{std::chrono::seconds(120)};
  std::chrono::milliseconds sweepPeriod{std::chrono::seconds(300)};
  // The footage guard's hold after a stall.
  std::chrono::milliseconds footageHold{std::chrono::seconds(120)};
  std::string program = "ffmpeg";
  std::string ffprobe = "ffprobe";
  // How long an apply that starts recorders waits for the media engine to answer.
  std::chrono::milliseconds engineWait{std::chrono::seconds(15)};
  // Index rows the start-up reconciliation compares with the files at a time, between two turns of the loop.
  int reconcileBatch = 1000;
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

// Segment files on disk that the index lacks, and rows whose file is gone.
struct Reconciliation {
  std::vector<std::string> orphans;  // in listing order
  std::vector<std::string> missing;  // in index order
  static Reconciliation between(const std::vector<std::string>& indexed, const std::vector<std::string>& onDisk);
  bool empty() const { return orphans.empty() && missing.empty(); }
  void log() const;
  // The summary line for those numbers found; none when both are 0.
  static void log(std::size_t orphans, std::size_t missing);
};

// A clip file's stem back to its camera id and lens: a camera's own id or folder name, else "<camera>_<lens>".
struct ClipStem {
  std::string cameraId;
  std::optional<std::string> lens;
  bool operator==(const ClipStem&) const = default;
};
ClipStem splitClipStem(std::string_view stem, const std::vector<std::string>& cameraIds);

// A camera's footage: its indexed segments followed by the ones being written, and those alone.
struct CameraFootage {
  std::vector<Segment> footage;
  std::vector<Segment> open;
};

struct OpenSegment {
  UtcTime closesAt{};
  Segment segment;
  // Asked for: where the closed files before it that are not indexed yet begin, when there are any.
  std::optional<UtcTime> awaitingIndexSince;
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
  // Queued: the camera's recorders stop, its files and rows go, and its folders under the root.
  boost::asio::awaitable<void> forgetCamera(std::string cameraId);
  // Queued: recording moves to a new root; no recorder runs until the next apply.
  boost::asio::awaitable<void> relocate(std::string newRoot);

  // Start-up (and after a move): the index brought in line with the files under the root.
  boost::asio::awaitable<void> reconcileIndex();
  std::string cameraIdForFolder(std::string_view folder) const;
  int refile();
  // Closes the gaps the last run left open, opens again those that still hold, and books "hubOff" downtime.
  void recordDowntimeGaps(const std::set<std::string>& cameraIds, std::optional<UtcTime> lastAlive);
  bool stillValid(std::string_view cameraId, std::string_view cause) const;

  // The four timers' work.
  boost::asio::awaitable<bool> checkSpaceSoon();
  boost::asio::awaitable<CleanupOutcome> cleanup(bool asked = false);
  boost::asio::awaitable<void> sweep();
  boost::asio::awaitable<void> watchWritability();
  boost::asio::awaitable<void> updateCameraDownGaps();
  // Re-measures rows indexed at the nominal five minutes or above ten; gives how many it corrected.
  boost::asio::awaitable<int> remeasure(std::vector<Segment> rows, int limit = 24);
  boost::asio::awaitable<std::int64_t> measureDurationMs(std::string path);
  // The writing rate of the running recorders from the recorded tallies.
  std::optional<std::int64_t> writingBytesPerDay();
  // What the recorders should have written at that rate over that long (0 while paused for space).
  std::int64_t expectedWrites(std::optional<std::int64_t> rate, std::chrono::steady_clock::duration elapsed) const;

  // Footage queries, not queued.
  // With a window [from, to): only the indexed rows overlapping it, read from the index by time, not every row of
  // the camera.
  boost::asio::awaitable<CameraFootage> footageFor(std::string cameraId,
                                                   std::optional<std::pair<UtcTime, UtcTime>> window = std::nullopt);
  boost::asio::awaitable<std::vector<Segment>> openSegments(std::string cameraId);
  // With `reachBack`, each open segment also says where the closed files before it that wait to be indexed begin.
  boost::asio::awaitable<std::vector<OpenSegment>> openSegmentsWithCloseTimes(std::string cameraId, UtcTime at,
                                                                              bool reachBack = false);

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
  bool unwritable() const noexcept { return unwritable_; }
  bool writeRefusedForSpace() const noexcept { return writeRefusedForSpace_; }
  const std::optional<SpaceReport>& space() const noexcept { return space_; }
  void setRetention(RetentionSettings retention) { retention_ = std::move(retention); }
  FootageIo& footage() noexcept { return *footage_; }
  // For what may outlive a request (a file body being sent).
  std::shared_ptr<FootageIo> sharedFootage() const noexcept { return footage_; }

  // Set by the daemon after construction; each may stay unset.
  GapLog* gapLog = nullptr;
  Go2rtcSupervisor* mediaEngine = nullptr;
  std::function<std::vector<std::string>()> cameraIds;
  std::function<void()> onStatus;
  std::function<void(const std::string&)> onCameraDown;
  std::function<void(const std::string&)> onRecordingAgain;

 private:
  // Holds the queue for one operation; the next one starts when this is destroyed, however the operation ended.
  struct Turn {
    RecordingService* service = nullptr;
    std::weak_ptr<int> alive;
    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();
  };
  boost::asio::awaitable<std::unique_ptr<Turn>> waitTurn();
  void shiftGaps(const std::set<std::string>& enabled, const std::set<std::string>& signInRefused, UtcTime now);
  boost::asio::awaitable<void> applyNow(std::vector<nv::Camera> cameras, std::set<std::string> signInRefused,
                                        std::set<std::string> recordMain, std::set<std::string> enabled);
  // remeasure without its log line, which logRemeasured writes.
  boost::asio::awaitable<int> remeasureRows(std::vector<Segment> rows, int limit);
  void logRemeasured(int corrected);
  // One step of the start-up reconciliation: the rows found without a file dropped, the files found without a row
  // adopted, each counted into the totals. False when the service went away meanwhile.
  boost::asio::awaitable<bool> settleReconciled(std::string root, std::vector<std::string> orphans,
                                                std::vector<std::pair<std::string, UtcTime>> missing,
                                                UtcTime listedFrom, std::size_t& adopted, std::size_t& dropped);
  // False when the service went away meanwhile.
  boost::asio::awaitable<bool> adoptOrphan(std::string root, std::string path);
  void startTimers();
  using TimerWork = boost::asio::awaitable<void> (RecordingService::*)();
  void arm(boost::asio::steady_timer& timer, std::chrono::milliseconds period, TimerWork work, const char* what);
  boost::asio::awaitable<void> spaceTick();
  boost::asio::awaitable<void> cleanupTick();
  // `secondLook`: the pass again, once, when free space fell under the reserve while a pass that planned nothing
  // was measuring (a write landed between its two looks at the disk).
  boost::asio::awaitable<CleanupOutcome> cleanupPass(bool asked, bool secondLook = false);
  // The pass's steps: what went of the plan (nullopt when the service went away meanwhile), the hold on eviction
  // for space of a disk that does not give deleted space back, and the pause or resume of every recorder (false
  // when the service went away).
  struct EvictionTally {
    std::int64_t planned = 0, expired = 0, forSpace = 0, plannedBytes = 0;
    std::int64_t freed = 0, missing = 0, removed = 0, failed = 0;
    bool removedForSpace = false;
  };
  boost::asio::awaitable<std::optional<EvictionTally>> evictPlanned(EvictionPlanner& planner);
  void updateSpaceHold(bool wasUnreturned, bool trialDue, bool trialWorked, std::int64_t freed, std::int64_t free,
                       std::int64_t reserve, std::chrono::steady_clock::time_point now);
  boost::asio::awaitable<bool> pauseOrResumeForSpace(bool room, std::optional<std::string> reason, UtcTime now);
  // The cleanup's pause and resume of every recorder, queued behind the other operations.
  boost::asio::awaitable<void> stopForSpace();
  boost::asio::awaitable<void> resumeAfterSpace();
  void clearSpaceTracking();
  std::set<std::string> recorderStreamKeys() const;
  std::string removalPath(std::string_view relative) const;

  struct Entry {
    std::string key;
    std::shared_ptr<CameraRecorder> recorder;
  };

  boost::asio::any_io_executor executor_;
  RecordingServiceOptions options_;
  std::shared_ptr<FootageIo> footage_;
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
  bool sweeping_ = false;
  bool cleaning_ = false;
  bool checkingHealth_ = false;
  bool checkingSpace_ = false;
  std::unique_ptr<boost::asio::steady_timer> sweepTimer_, cleanupTimer_, healthTimer_, spaceTimer_;
  bool stopped_ = false;
  // Files whose duration ffprobe read as exactly the nominal five minutes, with their modification time then: a
  // row at the nominal length is then known to be right, and re-measuring it again before every playback, export
  // or clip would run the same probe for the same answer. Bounded; a changed file is measured again.
  std::map<std::string, UtcTime> readAtNominal_;

  // Space tracking (the cleanup's and the space check's).
  std::optional<SpaceReport> space_;
  // The instants shown, and their monotonic twins that every duration and deadline is measured on.
  using Mono = std::chrono::steady_clock::time_point;
  std::optional<UtcTime> lastRecycledAt_, lastSpaceCheck_;
  std::optional<Mono> lastRecycledMono_, lastSpaceCheckMono_;
  bool belowMidpoint_ = false;
  bool writeRefusedForSpace_ = false;
  std::optional<std::string> writeRefusalText_;
  std::optional<std::chrono::steady_clock::time_point> diskRetryAt_;
  std::optional<std::int64_t> headroomBytes_;
  std::int64_t unreturnedBytes_ = 0;
  bool spaceEvictionHeld_ = false;
  std::int64_t freeAtHold_ = 0;
  std::optional<std::int64_t> lastFreeBytes_;
  std::optional<Mono> nextSpaceTry_;
  std::chrono::seconds spaceTryInterval_{300};

  // The queue of operations: tickets served in order, woken when one ends.
  std::uint64_t tickets_ = 0;
  std::uint64_t serving_ = 0;
  boost::asio::steady_timer wake_;
};

}  // namespace kep
