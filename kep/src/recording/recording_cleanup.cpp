// One cleanup pass: expired footage and, for space, the oldest footage across the hub go, files and rows; the
// disk is measured again, a disk that does not give deleted space back holds eviction for space, and recording
// pauses when there is no room and resumes when there is.
//
// The pass never reads the whole index: SQL hands it each camera's oldest rows a batch at a time (through the
// camera and start index), merged oldest first, until the target is met, so a pass over months of footage does
// not hold the event loop.

#include <algorithm>

#include "nv_core/errors/kep_error_code.h"
#include "nv_core/logging.h"
#include "recording/eviction_planner.h"
#include "recording/recording_service.h"
#include "recording/storage_facts.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;
using nv::KepErrorCode;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

constexpr auto kDiskFactsLimit = seconds(5);
constexpr auto kRecyclingShown = seconds(3600);
// Waits between trials double from 300 seconds (600, 1200, ... 19200) and stop growing at 21600,
// six hours. The log line that announces the hold spells out "5 minutes", so it has to change
// together with kFirstTry.
constexpr auto kFirstTry = seconds(300);
constexpr auto kLongestTry = seconds(21600);

}  // namespace

std::string RecordingService::removalPath(std::string_view relative) const {
  return options_.root + "/" + std::string(relative);
}

// Works through the plan batch by batch, removing files first and their rows after, so a failed
// removal keeps its row and a later pass can plan it again. Gives none when the service went away
// during a removal; rows of files already removed in that batch then stay, and a later pass finds
// those files absent and drops them.
asio::awaitable<std::optional<RecordingService::EvictionTally>> RecordingService::evictPlanned(
    EvictionPlanner& planner) {
  // The coroutine can outlive the service across an await, so this is checked after each removal
  // before a member is touched again.
  std::weak_ptr<int> alive = life_;
  EvictionTally t;
  while (true) {
    std::vector<Eviction> batch = planner.nextBatch();
    if (batch.empty()) break;
    std::vector<std::string> gone;
    for (const auto& e : batch) {
      ++t.planned;
      t.plannedBytes += e.segment.bytes;
      (e.reason == EvictionReason::expired ? t.expired : t.forSpace) += 1;
      const Removal r = co_await footage_->remove(removalPath(e.segment.path));
      if (alive.expired()) co_return std::nullopt;
      if (r == Removal::failed) {
        log("could not evict " + e.segment.path + "; the row stays");
        ++t.failed;
        // A storage that stopped answering fails every further removal at once: the rest waits for a later pass.
        if (footage_->isStalled()) break;
        continue;
      }
      gone.push_back(e.segment.path);
      ++t.removed;
      if (e.reason == EvictionReason::overBudget) t.removedForSpace = true;
      // A file that was already absent loses its row but adds nothing to freed; counting it would
      // make the disk look as if it withheld space.
      if (r == Removal::absent)
        ++t.missing;
      else
        t.freed += e.segment.bytes;
    }
    // Runs before the stall check so that files removed ahead of the stall still lose their rows.
    // The break inside the loop above leaves only the batch; the one below ends the pass.
    segments_.deleteByPaths(gone);
    if (footage_->isStalled()) break;
  }
  if (t.missing > 0)
    log(std::to_string(t.missing) +
        " indexed segment(s) had no file any more (deleted outside this Hub); their rows are dropped, and no space "
        "is expected back for them");
  if (t.planned > 0)
    log("evicted " + std::to_string(t.planned) + " segment(s): " + std::to_string(t.expired) + " past retention, " +
        std::to_string(t.forSpace) + " for space");
  co_return t;
}

// Measures, evicts, measures again, then judges from the difference whether the disk gives space
// back and whether there is room to record. A trial that is due runs early when the pass was asked
// for.
asio::awaitable<CleanupOutcome> RecordingService::cleanupPass(bool asked, bool secondLook) {
  // A storage in its hold is not asked to delete anything: every removal would fail and count as no progress.
  if (refusingBootDevice_ || footage_->isStalled()) co_return CleanupOutcome::skippedPass();
  std::weak_ptr<int> alive = life_;
  const UtcTime now1 = dbNow();
  // Elapsed time is taken from the steady clock, so a change of the wall clock cannot distort the
  // expected writes or the trial waits; the wall time serves retention and the reports.
  const auto mono1 = steady_clock::now();
  auto disk1 = co_await readStorageAsync(options_.root, kDiskFactsLimit);
  if (alive.expired() || !disk1) co_return CleanupOutcome::skippedPass();

  const auto footageRate = bytesPerDayFromTallies(segments_.streamTallies());
  const auto w = writingBytesPerDay();
  const std::int64_t headroom = headroomFor(w);
  headroomBytes_ = headroom;

  // Space may come back late, so growth since the last pass pays off what is still owed. With 100
  // GB free then, 103 GB now and 2 GB expected to have been written, 5 GB came back, and a debt of
  // 8 GB falls to 3 GB.
  if (unreturnedBytes_ > 0 && lastFreeBytes_ && lastSpaceCheckMono_) {
    const std::int64_t back = disk1->freeBytes + expectedWrites(w, mono1 - *lastSpaceCheckMono_) - *lastFreeBytes_;
    if (back > 0) unreturnedBytes_ = back < unreturnedBytes_ ? unreturnedBytes_ - back : 0;
  }
  // Read before this pass adds its own debt: a hold needs debt left over from an earlier pass, so
  // one slow pass does not start it.
  const bool wasUnreturned = unreturnedBytes_ > 0;

  // The middle value is the indexed footage, not everything on the disk, because the budget is
  // compared with footage alone.
  const DiskState disk{disk1->freeBytes, segments_.totalBytes(), disk1->totalBytes};
  const std::int64_t lastRowAtStart = segments_.maxRowId();
  const bool trialDue = spaceEvictionHeld_ && (asked || !nextSpaceTry_ || mono1 >= *nextSpaceTry_);

  // Under a hold, rows for space are planned only when a trial is due, and then up to the trial
  // limit; expired rows are planned either way.
  EvictionPlanner planner(segments_, retention_, now1, disk, targetBytes(retention_, disk, footageRate, headroom),
                          !spaceEvictionHeld_ || trialDue, spaceEvictionHeld_);

  auto tally = co_await evictPlanned(planner);
  if (alive.expired() || !tally) co_return CleanupOutcome::skippedPass();
  const EvictionTally& t = *tally;

  const UtcTime now2 = dbNow();
  const auto mono2 = steady_clock::now();
  auto disk2 = co_await readStorageAsync(options_.root, kDiskFactsLimit);
  if (alive.expired()) co_return CleanupOutcome::skippedPass();
  // If the second measurement fails, the first one stands in for it.
  const std::int64_t free = disk2 ? disk2->freeBytes : disk1->freeBytes;
  const std::int64_t total = disk2 ? disk2->totalBytes : disk1->totalBytes;
  const std::int64_t diskUsed = disk2 ? disk2->usedBytes : disk1->usedBytes;
  const DiskState state2{free, segments_.totalBytes(), total};
  const std::int64_t reserve = reserveBytes(retention_, state2, footageRate);
  const std::int64_t target = targetBytes(retention_, state2, footageRate, headroom);

  // The plan came from a look before the fall: plan again from what the disk says now rather than pause.
  if (!secondLook && t.planned == 0 && !spaceEvictionHeld_ && free < reserve &&
      segments_.anyDeletable(lastRowAtStart)) {
    // Passing true for secondLook limits this to one repeat.
    CleanupOutcome again = co_await cleanupPass(asked, true);
    co_return again;
  }

  co_await watchWritability();
  if (alive.expired()) co_return CleanupOutcome::skippedPass();

  if (t.removedForSpace) {
    lastRecycledAt_ = now2;
    lastRecycledMono_ = mono2;
  }

  // Recorders keep writing during the pass, so their expected writes are added to the growth.
  // Deleting 10 GB while free goes from 50 to 53 GB with 1 GB written gives 4 GB back: under half,
  // so poor, and 6 GB more is owed. A pass that freed nothing leaves the debt as it was.
  const std::int64_t back2 = free + expectedWrites(w, mono2 - mono1) - disk1->freeBytes;
  const bool poor = 2 * back2 < t.freed;
  if (t.freed > 0) {
    if (poor)
      unreturnedBytes_ += t.freed - std::max<std::int64_t>(back2, 0);
    else
      unreturnedBytes_ = 0;
  }
  const bool trialWorked = trialDue && t.freed > 0 && !poor;

  // Has to come before the room decision, which counts on further progress only while eviction for
  // space is not held.
  updateSpaceHold(wasUnreturned, trialDue, trialWorked, t.freed, free, reserve, mono2);

  const bool belowReserve = free < reserve;
  const bool deletableRemains = segments_.anyDeletable(lastRowAtStart);
  // A pass that had nothing to plan does not count as failing; only a plan of which no segment
  // could be removed does.
  const bool anyEvictionWent = t.planned == 0 || t.removed > 0;
  const bool progress = deletableRemains && anyEvictionWent && !spaceEvictionHeld_;
  const std::int64_t floor = std::min(retention_.minimumFreeBytes, reserve);
  // Below the reserve, recording goes on only while eviction progresses and the floor holds. With
  // a 50 GB reserve and a 10 GB minimum, 30 GB free continues as behind, while 8 GB, or a hold,
  // pauses. A write refused for space means no room whatever the disk reports.
  const bool room = !writeRefusedForSpace_ && (!belowReserve || (progress && free >= floor));

  SpaceState state;
  std::optional<std::string> reason;
  if (!room) {
    state = SpaceState::full;
    SpaceFindings f;
    f.writeRefusedForSpace = writeRefusedForSpace_;
    f.writeRefusalText = writeRefusalText_;
    f.spaceEvictionHeld = spaceEvictionHeld_;
    f.unreturnedBytes = unreturnedBytes_;
    if (nextSpaceTry_ && *nextSpaceTry_ > mono2) f.nextTryIn = duration_cast<microseconds>(*nextSpaceTry_ - mono2);
    f.anyEvictionWent = anyEvictionWent;
    f.deletableRemains = deletableRemains;
    f.floorBytes = floor;
    f.freeBytes = free;
    f.deletedBytes = t.freed;
    f.spaceCameBack = t.freed == 0 || !poor;  // with nothing deleted, no space is owed back
    f.usedBytes = diskUsed;
    f.failedDeletions = t.failed;
    f.reserveBytes = reserve;
    // The clip and index totals are asked for only when the lack of deletable footage is the cause
    // left to explain.
    if (!f.writeRefusedForSpace && !f.spaceEvictionHeld && anyEvictionWent && !deletableRemains) {
      f.clipBytes = segments_.clipBytes();
      f.indexedBytes = segments_.totalBytes();
    }
    reason = spaceProblemText(f);
  } else if (belowReserve) {
    state = SpaceState::behind;
    reason = "deleted " + sizeText(t.freed) + " of old footage and the disk is still " + sizeText(reserve - free) +
             " under its " + sizeText(reserve) +
             " reserve. The oldest footage keeps going first, and recording "
             "continues";
  } else {
    state =
        lastRecycledMono_ && mono2 - *lastRecycledMono_ < kRecyclingShown ? SpaceState::recycling : SpaceState::room;
  }

  // Read before the new report replaces the old one, so that falling behind and catching up are
  // logged once per change and not on every pass.
  const bool wasBehind = space_ && space_->state == SpaceState::behind;
  space_ = SpaceReport{state, reason, reserve, headroom, target, free, w, now2, lastRecycledAt_};
  // The steady time and the free bytes are the baseline from which the next pass works out how
  // much owed space came back.
  lastSpaceCheck_ = now2;
  lastSpaceCheckMono_ = mono2;
  lastFreeBytes_ = free;
  belowMidpoint_ = !(room && free >= midpointBytes(retention_, state2, footageRate, headroom));

  if (state == SpaceState::behind && !wasBehind) {
    log("recording storage is behind: " + *reason + ".");
    if (onStatus) onStatus();
  } else if (wasBehind && state != SpaceState::behind && room) {
    log("recording storage has caught up: " + sizeText(free) + " free.");
    if (onStatus) onStatus();
  }

  // Runs after the new report is stored, so a status callback fired inside finds the current
  // state.
  const bool stillHere = co_await pauseOrResumeForSpace(room, reason, now2);
  if (alive.expired() || !stillHere) co_return CleanupOutcome::skippedPass();

  co_return CleanupOutcome{.evicted = t.planned,
                           .expired = t.expired,
                           .forSpace = t.forSpace,
                           .freedBytes = t.plannedBytes,
                           .room = room,
                           .reserveBytes = reserve,
                           .headroomBytes = headroom,
                           .targetBytes = target,
                           .freeBytes = free,
                           .state = state,
                           .reason = reason,
                           .missing = t.missing};
}

// Starts, lifts or prolongs the hold, at most one of these per call; a held pass with no trial due
// and no recovery changes nothing.
void RecordingService::updateSpaceHold(bool wasUnreturned, bool trialDue, bool trialWorked, std::int64_t freed,
                                       std::int64_t free, std::int64_t reserve, Mono now) {
  if (!spaceEvictionHeld_ && wasUnreturned && unreturnedBytes_ >= kSpaceTrialBytes) {
    spaceEvictionHeld_ = true;
    freeAtHold_ = free;
    spaceTryInterval_ = kFirstTry;
    nextSpaceTry_ = now + kFirstTry;
    log("the recording disk is not giving deleted space back: " + sizeText(unreturnedBytes_) +
        " of old footage went and free space did not rise. Nothing more is deleted for space until it does, but for "
        "a try of at most " +
        sizeText(kSpaceTrialBytes) + " in 5 minutes; retention by age goes on.");
  } else if (spaceEvictionHeld_ && (trialWorked || free >= reserve || free >= freeAtHold_ + kSpaceTrialBytes)) {
    // Lifting clears the debt as well, so a new hold again needs one pass that leaves debt and a
    // later one that finds it. Free space that rose by a trial's worth since the hold began lifts
    // it even without a trial.
    spaceEvictionHeld_ = false;
    unreturnedBytes_ = 0;
    nextSpaceTry_.reset();
    spaceTryInterval_ = kFirstTry;
    log("the recording disk is giving space back again (" + sizeText(free) + " free); eviction for space resumes.");
  } else if (spaceEvictionHeld_ && trialDue) {
    spaceTryInterval_ = std::min<seconds>(spaceTryInterval_ * 2, kLongestTry);
    nextSpaceTry_ = now + spaceTryInterval_;
    log("tried " + sizeText(freed) + " of old footage and the recording disk gave no space back; next try in " +
        durationText(spaceTryInterval_) + ".");
  }
}

// Acts only when room and the paused flag disagree, so repeated passes in the same state do
// nothing. Without room, reason must be set, since the log line dereferences it. Gives false when
// the service went away while recorders stopped or started.
asio::awaitable<bool> RecordingService::pauseOrResumeForSpace(bool room, std::optional<std::string> reason,
                                                              UtcTime now) {
  std::weak_ptr<int> alive = life_;
  if (!room && !outOfSpace_) {
    outOfSpace_ = true;
    if (gapLog)
      for (const auto& recorder : recorders()) gapLog->open(recorder->cameraId(), gap_cause::outOfSpace, now);
    if (onStatus) onStatus();
    log(std::string(KepErrorCode::storageUnwritable.code()) + ": recording is paused: " + *reason +
        ". Live viewing is unaffected, and recording resumes on its own once there is room.");
    co_await stopForSpace();
    if (alive.expired()) co_return false;
  } else if (room && outOfSpace_) {
    // Cleared before the resume below, which starts no recorder while the flag is set.
    outOfSpace_ = false;
    if (gapLog)
      for (const auto& recorder : recorders()) gapLog->close(recorder->cameraId(), gap_cause::outOfSpace, now);
    if (onStatus) onStatus();
    log("space again: resuming recording");
    co_await resumeAfterSpace();
    if (alive.expired()) co_return false;
  }
  co_return true;
}

asio::awaitable<void> RecordingService::stopForSpace() {
  auto turn = co_await waitTurn();
  std::weak_ptr<int> alive = life_;
  // Checked after the turn is granted, because the service may have been stopped during the wait.
  // The turn is held until the last recorder has ended.
  if (stopped_) co_return;
  for (const auto& recorder : recorders()) {
    co_await recorder->stop(true);
    if (alive.expired()) co_return;
  }
}

asio::awaitable<void> RecordingService::resumeAfterSpace() {
  auto turn = co_await waitTurn();
  std::weak_ptr<int> alive = life_;
  // Another pass may have run out of space while this one waited for its turn; starting recorders
  // then would undo that pause.
  if (stopped_ || outOfSpace_) co_return;
  for (const auto& recorder : recorders()) {
    // Does nothing for a recorder whose ffmpeg already runs, so resuming after a partial stop is
    // harmless.
    co_await recorder->start();
    if (alive.expired()) co_return;
  }
}

}  // namespace kep
