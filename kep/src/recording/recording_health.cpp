// The recording service's health timers: the space check, the health sweep, the writability watch, the
// camera-down gaps, the 300 s sweep and the re-measuring of suspect durations.

#include <boost/asio/use_awaitable.hpp>

#include "nv_core/errors/kep_error_code.h"
#include "footage/duration_probe.h"
#include "nv_core/logging.h"
#include "recording/recording_service.h"
#include "recording/storage_facts.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

constexpr auto kDiskFactsLimit = seconds(5);
constexpr auto kDiskRetry = seconds(120);
constexpr auto kMidpointPause = seconds(120);
constexpr auto kStillWritten = seconds(30);
constexpr auto kProbeLimit = seconds(20);
// The nominal five minutes a row is booked at when its file could not be measured, and above twice which a
// row is suspect.
constexpr std::int64_t kNominalMs = 300'000;
constexpr std::size_t kReadAtNominalCap = 10'000;

// Clears a single-flight mark however the run ends, unless the service is gone.
struct Mark {
  bool& flag;
  std::weak_ptr<int> alive;
  Mark(bool& f, std::weak_ptr<int> a) : flag(f), alive(std::move(a)) { flag = true; }
  ~Mark() {
    if (!alive.expired()) flag = false;
  }
};

}  // namespace

std::set<std::string> RecordingService::recorderStreamKeys() const {
  std::set<std::string> keys;
  for (const auto& e : recorders_)
    keys.insert(rateKey(e.recorder->cameraId(), e.recorder->lens(), e.recorder->quality()));
  return keys;
}

std::optional<std::int64_t> RecordingService::writingBytesPerDay() {
  return writingRateFor(segments_.recordedTallies(), recorderStreamKeys());
}

std::int64_t RecordingService::expectedWrites(std::optional<std::int64_t> rate, steady_clock::duration elapsed) const {
  if (!rate || *rate <= 0 || outOfSpace_) return 0;
  const auto ms = duration_cast<milliseconds>(elapsed).count();
  if (ms < 1) return 0;
  return static_cast<std::int64_t>(std::llround(static_cast<double>(*rate) * static_cast<double>(ms) / 86'400'000.0));
}

asio::awaitable<bool> RecordingService::checkSpaceSoon() {
  if (checkingSpace_ || cleaning_ || refusingBootDevice_ || footage_->isStalled()) co_return false;
  if (diskRetryAt_ && steady_clock::now() < *diskRetryAt_) co_return false;
  std::weak_ptr<int> alive = life_;
  bool due = false;
  {
    Mark mark(checkingSpace_, alive);
    auto facts = co_await readStorageAsync(options_.root, kDiskFactsLimit);
    if (alive.expired()) co_return false;
    if (!facts) {
      diskRetryAt_ = steady_clock::now() + kDiskRetry;
      co_return false;
    }
    diskRetryAt_.reset();
    const DiskState disk{facts->freeBytes, segments_.totalBytes(), facts->totalBytes};
    const auto footageRate = bytesPerDayFromTallies(segments_.streamTallies());
    if (!headroomBytes_) headroomBytes_ = headroomFor(writingBytesPerDay());
    if (outOfSpace_) {
      due = !writeRefusedForSpace_ && disk.freeBytes >= reserveBytes(retention_, disk, footageRate);
    } else {
      due = writeRefusedForSpace_ || disk.freeBytes < midpointBytes(retention_, disk, footageRate, *headroomBytes_);
      if (due && belowMidpoint_ && lastSpaceCheckMono_ && steady_clock::now() - *lastSpaceCheckMono_ < kMidpointPause)
        due = false;
    }
  }
  if (!due) co_return false;
  const CleanupOutcome outcome = co_await cleanup(false);
  co_return !outcome.skipped;
}

asio::awaitable<CleanupOutcome> RecordingService::cleanup(bool asked) {
  if (cleaning_) co_return CleanupOutcome::skippedPass();
  Mark mark(cleaning_, life_);
  co_return co_await cleanupPass(asked);
}

asio::awaitable<void> RecordingService::healthSweep() {
  if (checkingHealth_) co_return;
  std::weak_ptr<int> alive = life_;
  Mark mark(checkingHealth_, alive);
  // A storage in its hold after a stall is not asked anything; its verdict waits for the hold to end.
  if (footage_->isStalled()) co_return;
  co_await watchWritability();
  if (alive.expired()) co_return;
  for (const auto& recorder : recorders()) {
    co_await recorder->checkStall();
    if (alive.expired()) co_return;
    co_await recorder->indexNewSegments();
    if (alive.expired()) co_return;
  }
  co_await updateCameraDownGaps();
}

asio::awaitable<void> RecordingService::watchWritability() {
  // A root refused as the boot disk beneath its mount point takes no write at all, not even a probe's.
  if (refusingBootDevice_) co_return;
  std::weak_ptr<int> alive = life_;
  const std::string root = options_.root;
  const WriteProbe probe = co_await footage_->probeWrite(root);
  if (alive.expired()) co_return;
  // A write that did not answer started the guard's hold: a pause, not a verdict on the disk.
  if (probe.error && footage_->isStalled()) co_return;
  const bool refusedForSpace = probe.error && probe.noSpace;
  if (refusedForSpace != writeRefusedForSpace_) {
    writeRefusedForSpace_ = refusedForSpace;
    writeRefusalText_ = refusedForSpace ? probe.error : std::nullopt;
    // Every silence has its cause: the cameras are out of space from the refused write until one goes through.
    const UtcTime at = dbNow();
    if (refusedForSpace) {
      log(root + " refused a write for lack of space (" + *probe.error +
          "). That is a full disk, not one that stopped accepting writes: freeing space now.");
      if (gapLog)
        for (const auto& recorder : recorders()) gapLog->open(recorder->cameraId(), gap_cause::outOfSpace, at);
    } else {
      log(root + " has room for a write again.");
      if (gapLog && !outOfSpace_)
        for (const auto& recorder : recorders()) gapLog->close(recorder->cameraId(), gap_cause::outOfSpace, at);
    }
  }
  const std::optional<std::string> unwritableError = refusedForSpace ? std::nullopt : probe.error;
  const UtcTime now = dbNow();
  if (unwritableError && !unwritable_) {
    unwritable_ = true;
    unwritableReason_ = unwritableError;
    if (gapLog)
      for (const auto& recorder : recorders()) gapLog->open(recorder->cameraId(), gap_cause::unwritable, now);
    log(std::string(nv::KepErrorCode::storageUnwritable.code()) + ": " + root + " will not take a write (" +
        *unwritableError +
        "). Every recorder is producing nothing. Live viewing is unaffected and nothing already recorded was "
        "deleted.");
    if (onStatus) onStatus();
  } else if (!unwritableError && unwritable_) {
    unwritable_ = false;
    unwritableReason_.reset();
    if (gapLog)
      for (const auto& recorder : recorders()) gapLog->close(recorder->cameraId(), gap_cause::unwritable, now);
    log(root + " takes writes again; recording resumes.");
    if (onStatus) onStatus();
  }
}

asio::awaitable<void> RecordingService::updateCameraDownGaps() {
  if (outOfSpace_ || unwritable_ || refusingBootDevice_ || writeRefusedForSpace_ || footage_->isStalled()) co_return;
  std::weak_ptr<int> alive = life_;
  const UtcTime now = dbNow();
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<CameraRecorder>>>> cameras;
  for (const auto& recorder : recorders()) {
    auto it =
        std::find_if(cameras.begin(), cameras.end(), [&](const auto& c) { return c.first == recorder->cameraId(); });
    if (it == cameras.end())
      cameras.push_back({recorder->cameraId(), {recorder}});
    else
      it->second.push_back(recorder);
  }
  for (const auto& [id, group] : cameras) {
    // A run after a refusal for space counts once it has lasted; until then the disk may refuse it again.
    const bool recording = std::any_of(group.begin(), group.end(), [](const auto& r) {
      return r->state() == RecorderState::recording && !r->refusedForSpace();
    });
    if (recording) {
      if (gapLog && gapLog->close(id, gap_cause::cameraDown, now)) {
        log(id + " is recording again; its camera-down gap is closed");
        if (onRecordingAgain) onRecordingAgain(id);
      }
      if (gapLog && gapLog->close(id, gap_cause::storageChanged, now))
        log(id + " is recording on the new storage; its storage-changed gap is closed");
      // The disk took its footage again (a refusal of the whole disk closes its own gaps).
      if (gapLog && gapLog->close(id, gap_cause::outOfSpace, now))
        log(id + " is recording again; the disk has room for it");
      continue;
    }
    // Stopped by the user or by the cleanup is not down; neither is a recorder waiting for its disk.
    if (std::any_of(group.begin(), group.end(), [](const auto& r) {
          return r->waitingForStorage() || r->state() == RecorderState::off || r->state() == RecorderState::outOfSpace;
        }))
      continue;
    std::optional<UtcTime> lastFootage;
    for (const auto& r : group) {
      auto at = co_await r->lastWriteAt();
      if (alive.expired()) co_return;
      if (at && (!lastFootage || *at > *lastFootage)) lastFootage = at;
    }
    // A disk that refused the footage for lack of room is no camera fault: no camera-down gap, no sign-in check.
    if (std::any_of(group.begin(), group.end(), [](const auto& r) { return r->refusedForSpace(); })) {
      if (gapLog && gapLog->open(id, gap_cause::outOfSpace, lastFootage.value_or(now))) {
        log(id + " is not recording: the disk refuses its footage for lack of space");
        if (onStatus) onStatus();
      }
      continue;
    }
    if (gapLog && gapLog->open(id, gap_cause::cameraDown, lastFootage.value_or(now))) {
      log(std::string("NV-KEP-008") + ": nothing is being recorded for " + id +
          "; its recorders are not running and the last footage ends " +
          (lastFootage ? formatDbTime(*lastFootage) : std::string("unknown")));
      if (onStatus) onStatus();
    }
    if (onCameraDown) onCameraDown(id);
  }
}

asio::awaitable<void> RecordingService::sweep() {
  if (sweeping_) {
    log("a sweep is still running; skipping this one");
    co_return;
  }
  std::weak_ptr<int> alive = life_;
  Mark mark(sweeping_, alive);
  if (footage_->isStalled()) co_return;
  bool refusing = false;
  if (!options_.allowBootDevice) {
    refusing = co_await isBootDevice();
    if (alive.expired()) co_return;
  }
  if (refusing != refusingBootDevice_) {
    co_await apply(lastCameras_, lastSignInRefused_, lastRecordMain_, lastEnabled_);
    if (alive.expired()) co_return;
  }
  if (refusingBootDevice_) co_return;
  for (const auto& recorder : recorders()) {
    co_await recorder->checkStall();
    if (alive.expired()) co_return;
    co_await recorder->indexNewSegments();
    if (alive.expired()) co_return;
  }
  co_await watchWritability();
  if (alive.expired()) co_return;
  // Every long row, a batch at a time, until the sweep's corrections are used up: rows whose files agree do not
  // hold back those after them.
  constexpr int kSweepCorrections = 8;
  int corrected = 0;
  std::optional<std::pair<UtcTime, std::string>> after;
  while (corrected < kSweepCorrections) {
    auto batch = segments_.longerThan(2 * kNominalMs, 64, after);
    if (batch.empty()) break;
    after = std::make_pair(batch.back().start, batch.back().path);
    corrected += co_await remeasureRows(std::move(batch), kSweepCorrections - corrected);
    if (alive.expired()) co_return;
  }
  logRemeasured(corrected);
}

asio::awaitable<int> RecordingService::remeasure(std::vector<Segment> rows, int limit) {
  std::weak_ptr<int> alive = life_;
  const int corrected = co_await remeasureRows(std::move(rows), limit);
  if (!alive.expired()) logRemeasured(corrected);
  co_return corrected;
}

void RecordingService::logRemeasured(int corrected) {
  if (corrected > 0)
    log("re-measured " + std::to_string(corrected) +
        " segment(s): the index had them at the nominal five minutes and the files disagree");
}

asio::awaitable<int> RecordingService::remeasureRows(std::vector<Segment> rows, int limit) {
  std::weak_ptr<int> alive = life_;
  const std::int64_t nominal = kNominalMs;
  int corrected = 0;
  for (auto& row : rows) {
    if (corrected >= limit) break;
    if (row.kind != SegmentKind::segment) continue;
    if (row.durationMs != nominal && row.durationMs <= 2 * nominal) continue;
    const std::int64_t measured = co_await measureDurationMs(options_.root + "/" + row.path);
    if (alive.expired()) co_return corrected;
    if (measured == row.durationMs || measured == 0) continue;
    row.durationMs = measured;
    segments_.add(row);
    ++corrected;
  }
  co_return corrected;
}

asio::awaitable<std::int64_t> RecordingService::measureDurationMs(std::string path) {
  std::weak_ptr<int> alive = life_;
  const std::int64_t nominal = kNominalMs;
  auto modified = co_await footage_->modifiedAt(path);
  if (alive.expired()) co_return nominal;
  if (modified && dbNow() - *modified < kStillWritten) co_return nominal;
  if (modified)
    if (auto known = readAtNominal_.find(path); known != readAtNominal_.end() && known->second == *modified)
      co_return nominal;
  DurationProbeOptions probe;
  probe.ffprobePath = options_.ffprobe;
  probe.limit = kProbeLimit;
  const auto ms = co_await probeSegmentMs(path, std::move(probe));
  if (alive.expired()) co_return nominal;
  if (ms && *ms == 0) co_return 0;  // read, and no packet in it
  if (!ms || *ms < 1) co_return nominal;
  if (*ms == nominal && modified) {
    if (readAtNominal_.size() >= kReadAtNominalCap) readAtNominal_.clear();
    readAtNominal_[path] = *modified;
  }
  co_return *ms;
}

}  // namespace kep
