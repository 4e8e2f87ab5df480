// Forgetting a removed camera's footage, moving recording to a new root, and the footage queries that include
// the segments still being written.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "footage/segment_files.h"
#include "nv_core/logging.h"
#include "recording/recording_service.h"

namespace kep {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

// A raw camera id names a folder of its own only when it is one plain path segment.
bool plainSegment(std::string_view name) {
  // The name is later joined to the root as a folder to delete, so ".." would aim at the root's
  // parent and an empty name at the root itself.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A row's path that stays below the root: relative, without "." or ".." parts.
bool insideRoot(std::string_view path) {
  // A NUL is refused because a C file call would stop reading there and act on a shorter path than
  // the one checked.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t from = 0;
  // The bound is <= so that a trailing slash is caught: for "cam/" the second round starts at 4,
  // the string's size, finds an empty part and returns false.
  while (from <= path.size()) {
    const auto at = path.find('/', from);
    const std::string_view part = path.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return true;
}

}  // namespace

// Recorders stop first, so that nothing of this camera is still writing when its rows are read and
// its folders are removed. Rows in folders it owns alone leave the index at once and their files
// go with the folder; every other row is dropped only after its own file is deleted.
asio::awaitable<void> RecordingService::forgetCamera(std::string id) {
  auto turn = co_await waitTurn();
  // The service can be destroyed while this coroutine is suspended, so the token is checked after
  // an await before any member is touched again.
  std::weak_ptr<int> alive = life_;
  // The headroom is derived from the streams being recorded, which change here; checkSpaceSoon
  // works it out again when it is unset.
  headroomBytes_.reset();
  for (std::size_t i = 0; i < recorders_.size();) {
    const std::string& key = recorders_[i].key;
    // The "#" keeps similar ids apart: for "cam1" the keys "cam1" and "cam1#x" match, "cam10" does
    // not.
    if (key != id && !key.starts_with(id + "#")) {
      ++i;
      continue;
    }
    // Copied before the erase, which invalidates key and would otherwise drop the entry while its
    // stop is awaited. The index stays put because the next entry moves into this slot.
    auto entry = recorders_[i];
    recorders_.erase(recorders_.begin() + static_cast<std::ptrdiff_t>(i));
    co_await entry.recorder->stop();
    if (alive.expired()) co_return;
  }

  const auto rows = segments_.allOf(id);
  // Its folders: the folder name of its id, and the raw id when that is a plain name. A folder that another
  // camera maps to as well is not this camera's alone: only this camera's indexed files go from it.
  std::vector<std::string> folders{cameraDirName(id)};
  if (plainSegment(id) && id != folders.front()) folders.push_back(id);
  std::vector<std::string> others;
  if (cameraIds)
    for (const auto& other : cameraIds())
      if (other != id) others.push_back(other);
  std::vector<std::string> own;
  for (const auto& folder : folders) {
    const bool shared = std::any_of(others.begin(), others.end(), [&](const std::string& other) {
      return other == folder || cameraDirName(other) == folder;
    });
    if (!shared) own.push_back(folder);
  }

  for (const auto& row : rows) {
    const bool inOwnFolder = std::any_of(own.begin(), own.end(), [&](const std::string& folder) {
      // The slash test stops folder "cam1" from claiming "cam10/a.mp4", whose character at index 4
      // is "0".
      return row.path.size() > folder.size() && row.path.starts_with(folder) && row.path[folder.size()] == '/';
    });
    if (inOwnFolder) {
      segments_.deleteByPath(row.path);
      continue;
    }
    const std::string full = options_.root + "/" + row.path;
    // A path that leaves the root never reaches deleteFile; it counts as not deleted and keeps its
    // row.
    const bool deleted = insideRoot(row.path) && co_await footage_->deleteFile(full);
    if (alive.expired()) co_return;
    if (!deleted) {
      log("forgetting " + id + ": " + row.path + " would not delete, so its row stays in the library");
      continue;
    }
    co_await footage_->deleteFile(full + ".jpg");  // a clip's poster
    if (alive.expired()) co_return;
    segments_.deleteByPath(row.path);
  }

  for (const auto& folder : own) {
    const std::string dir = options_.root + "/" + folder;
    // Only a real directory directly under the root goes; a link there is never followed (nor is one inside).
    std::function<bool()> op = [dir] {
      struct ::stat st {};
      if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        throw std::system_error(errno, std::system_category());
      }
      if (!S_ISDIR(st.st_mode)) return true;
      fs::remove_all(dir);
      return true;
    };
    co_await footage_->guard(std::move(op), "deleting " + dir);
    if (alive.expired()) co_return;
  }
  if (!rows.empty()) log("forgot " + id + ": " + std::to_string(rows.size()) + " segment(s) deleted with the camera");
  if (onStatus) onStatus();
}

// These figures and timers describe one disk. Carried over to another root, an old retry time or
// free-space reading would steer the checks of the new one.
void RecordingService::clearSpaceTracking() {
  space_.reset();
  lastRecycledAt_.reset();
  lastRecycledMono_.reset();
  lastSpaceCheck_.reset();
  lastSpaceCheckMono_.reset();
  diskRetryAt_.reset();
  headroomBytes_.reset();
  lastFreeBytes_.reset();
  nextSpaceTry_.reset();
  belowMidpoint_ = false;
  spaceEvictionHeld_ = false;
  unreturnedBytes_ = 0;
  spaceTryInterval_ = seconds(300);
}

// No file is moved. The root changes before the write probe so that the probe tests the new disk,
// and the gaps are opened before the recorders go because the camera ids come from them.
// updateCameraDownGaps closes those gaps once a camera records again.
asio::awaitable<void> RecordingService::relocate(std::string newRoot) {
  auto turn = co_await waitTurn();
  std::weak_ptr<int> alive = life_;
  if (newRoot == options_.root) co_return;
  const std::string oldRoot = options_.root;
  options_.root = newRoot;
  footage_->clearStall();
  clearSpaceTracking();
  co_await watchWritability();
  if (alive.expired()) co_return;
  const UtcTime now = dbNow();
  std::vector<std::string> seen;
  for (const auto& e : recorders_) {
    // A camera can have several recorders but gets one gap.
    if (std::find(seen.begin(), seen.end(), e.recorder->cameraId()) != seen.end()) continue;
    seen.push_back(e.recorder->cameraId());
    if (gapLog) gapLog->open(e.recorder->cameraId(), gap_cause::storageChanged, now);
  }
  while (!recorders_.empty()) {
    auto entry = recorders_.front();
    recorders_.erase(recorders_.begin());
    co_await entry.recorder->stop();
    if (alive.expired()) co_return;
  }
  log("recordings moved: new footage lands in " + newRoot + ". What is under " + oldRoot +
      " stays on that disk untouched, but this hub no longer serves it.");
}

asio::awaitable<CameraFootage> RecordingService::footageFor(std::string cameraId,
                                                            std::optional<std::pair<UtcTime, UtcTime>> window) {
  std::weak_ptr<int> alive = life_;
  // Indexing first lets finished files come from the index, leaving openSegments to add what is
  // not there yet.
  for (const auto& recorder : recorders()) {
    if (recorder->cameraId() != cameraId) continue;
    co_await recorder->indexNewSegments();
    if (alive.expired()) co_return CameraFootage{};
  }
  CameraFootage out;
  out.open = co_await openSegments(cameraId);
  if (alive.expired()) co_return CameraFootage{};
  // The window limits indexed rows only; open segments are appended after them whatever their
  // time.
  out.footage = window ? segments_.inRange(cameraId, window->first, window->second) : segments_.segmentsOf(cameraId);
  out.footage.insert(out.footage.end(), out.open.begin(), out.open.end());
  co_return out;
}

asio::awaitable<std::vector<Segment>> RecordingService::openSegments(std::string cameraId) {
  auto withTimes = co_await openSegmentsWithCloseTimes(std::move(cameraId), dbNow());
  std::vector<Segment> out;
  for (auto& o : withTimes) out.push_back(std::move(o.segment));
  co_return out;
}

asio::awaitable<std::vector<OpenSegment>> RecordingService::openSegmentsWithCloseTimes(std::string cameraId, UtcTime at,
                                                                                       bool reachBack) {
  std::weak_ptr<int> alive = life_;
  const auto length = duration_cast<milliseconds>(options_.segmentLength).count();
  std::vector<OpenSegment> out;
  for (const auto& recorder : recorders()) {
    if (recorder->cameraId() != cameraId) continue;
    auto segment = co_await recorder->openSegment(at);
    if (alive.expired()) co_return std::vector<OpenSegment>{};
    // Asked by path, the primary key: gathering every path of the camera costs a scan of its months of rows.
    if (!segment || segments_.contains(segment->path)) continue;
    const auto startMs = duration_cast<milliseconds>(segment->start.time_since_epoch()).count();
    // Rounds up to the next multiple of the segment length, which must be at least 1 ms. With
    // 300000 ms, a start at 725000 gives (2 + 1) * 300000 = 900000; a start exactly at 600000 also
    // gives 900000.
    const auto boundary = (startMs / length + 1) * length;
    std::optional<UtcTime> since;
    if (reachBack) {
      // Must come before the segment is moved into the result below.
      since = co_await recorder->awaitingIndexSince(*segment, at);
      if (alive.expired()) co_return std::vector<OpenSegment>{};
    }
    out.push_back(OpenSegment{UtcTime{milliseconds(boundary)}, std::move(*segment), since});
  }
  co_return out;
}

}  // namespace kep
