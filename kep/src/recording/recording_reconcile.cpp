// Start-up reconciliation: the index brought in line with the segment files under the root, footage filed
// under a camera's folder name given back to its id, and the gaps of the hub's own downtime.

#include <algorithm>
#include <set>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "footage/duration_probe.h"
#include "footage/segment_files.h"
#include "nv_core/logging.h"
#include "recording/recording_service.h"
#include "state/lock_wait.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

constexpr auto kDowntimeThreshold = seconds(600);
constexpr auto kStillWritten = seconds(30);
constexpr auto kProbeLimit = seconds(20);
constexpr std::int64_t kNominalMs = 300'000;
constexpr int kTallyBatch = 10'000;  // rows of the tallies' scan between two turns of the loop

std::vector<std::string> split(std::string_view path, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const auto at = path.find(sep, from);
    parts.emplace_back(path.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return parts;
}

// "2025-03-01 14:05:00.000Z", with microseconds when they are not zero.
std::string spacedTime(UtcTime t) {
  std::string text = formatDbTime(t);
  if (auto at = text.find('T'); at != std::string::npos) text[at] = ' ';
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count() % 1000;
  if (micros != 0 && text.size() > 1) {
    char extra[8];
    std::snprintf(extra, sizeof extra, "%03lld", static_cast<long long>(micros < 0 ? micros + 1000 : micros));
    text.insert(text.size() - 1, extra);
  }
  return text;
}

}  // namespace

Reconciliation Reconciliation::between(const std::vector<std::string>& indexed,
                                       const std::vector<std::string>& onDisk) {
  Reconciliation r;
  const std::unordered_set<std::string> known(indexed.begin(), indexed.end());
  const std::unordered_set<std::string> present(onDisk.begin(), onDisk.end());
  for (const auto& p : onDisk)
    if (!known.contains(p)) r.orphans.push_back(p);
  for (const auto& p : indexed)
    if (!present.contains(p)) r.missing.push_back(p);
  return r;
}

void Reconciliation::log() const { log(orphans.size(), missing.size()); }

void Reconciliation::log(std::size_t orphans, std::size_t missing) {
  if (orphans == 0 && missing == 0) return;
  nv::coreLog("recording index reconciled: adopted " + std::to_string(orphans) + " orphaned file(s), dropped " +
              std::to_string(missing) + " missing row(s)");
}

namespace {

// The segment files below the root in the bytewise order of their paths, which is the order of the index's
// primary key, so that the two compare as two sorted lists. One folder is listed at a time, on the file workers.
class FileWalk {
 public:
  enum class Next { file, folder, end };

  FileWalk(std::shared_ptr<FootageIo> io, std::string root) : io_(std::move(io)), root_(std::move(root)) {}

  // The root itself: no answer, or no such folder, is false.
  asio::awaitable<bool> begin() {
    auto top = co_await io_->listFolderForWalk(root_, false);
    if (!top) co_return false;
    levels_.push_back(Level{"", std::move(*top)});
    co_return true;
  }

  // To the next entry of the folders listed so far: a file (then `current`), a folder to list first, or the end.
  Next advance() {
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.at == top.entries.size()) {
        levels_.pop_back();
        continue;
      }
      std::string path = top.prefix + top.entries[top.at++];
      if (path.ends_with('/')) {
        pending_ = std::move(path);
        current_.reset();
        return Next::folder;
      }
      current_ = std::move(path);
      return Next::file;
    }
    current_.reset();
    return Next::end;
  }

  // The folder `advance` stopped at; a folder gone since its parent was listed holds nothing.
  asio::awaitable<bool> listPending() {
    std::string dir = root_ + "/" + pending_.substr(0, pending_.size() - 1);
    auto entries = co_await io_->listFolderForWalk(std::move(dir), true);
    if (!entries) co_return false;
    levels_.push_back(Level{std::move(pending_), std::move(*entries)});
    co_return true;
  }

  const std::optional<std::string>& current() const { return current_; }

 private:
  struct Level {
    std::string prefix;  // relative to the root, with its trailing "/"; empty for the root
    std::vector<std::string> entries;
    std::size_t at = 0;
  };
  std::shared_ptr<FootageIo> io_;
  std::string root_;
  std::vector<Level> levels_;
  std::string pending_;
  std::optional<std::string> current_;
};

// A row whose file a recorder opened after its folder was listed names a file that the listing could not show;
// a row starting this close to the listing, or later, is looked at again before it is dropped.
constexpr auto kListingRace = minutes(10);

}  // namespace

// The index in path order, a batch of rows at a time, beside the files in the same order: a file before the next
// row has no row, a row before the next file has no file. Neither side is held whole.
asio::awaitable<void> RecordingService::reconcileIndex() {
  std::weak_ptr<int> alive = life_;
  const std::string root = options_.root;
  const auto batch = static_cast<std::size_t>(std::max(1, options_.reconcileBatch));
  const UtcTime listedFrom = dbNow();
  FileWalk walk(footage_, root);
  const bool listed = co_await walk.begin();
  if (alive.expired()) co_return;
  if (!listed) {
    log("recordings could not be read at " + root + "; leaving the index alone");
    co_return;
  }
  // The tallies are built here, at start, rather than in the middle of the first cleanup pass; some thousands of
  // rows at a time (a few milliseconds each), the loop answering requests in between.
  while (!segments_.buildTalliesStep(kTallyBatch)) {
    co_await asio::post(executor_, asio::use_awaitable);
    if (alive.expired()) co_return;
  }
  std::size_t adopted = 0, dropped = 0;
  std::vector<std::pair<std::string, UtcTime>> rows;
  std::size_t at = 0;
  std::optional<std::string> after;
  bool indexEnded = false;
  std::vector<std::string> orphans;
  std::vector<std::pair<std::string, UtcTime>> missing;
  auto next = walk.advance();
  bool readable = true;
  while (true) {
    if (next == FileWalk::Next::folder) {
      readable = co_await walk.listPending();
      if (alive.expired()) co_return;
      if (!readable) break;
      next = walk.advance();
      continue;
    }
    if (orphans.size() >= batch || (at == rows.size() && !indexEnded && (!orphans.empty() || !missing.empty()))) {
      const bool on =
          co_await settleReconciled(root, std::move(orphans), std::move(missing), listedFrom, adopted, dropped);
      if (!on || alive.expired()) co_return;
      orphans.clear();
      missing.clear();
      continue;
    }
    if (at == rows.size() && !indexEnded) {
      if (after) {
        // Between two batches the loop serves everything else.
        co_await asio::post(executor_, asio::use_awaitable);
        if (alive.expired()) co_return;
      }
      rows = segments_.segmentPathsAfter(after, static_cast<int>(batch));
      at = 0;
      if (rows.empty()) {
        indexEnded = true;
      } else {
        after = rows.back().first;
      }
      continue;
    }
    const std::string* indexed = at < rows.size() ? &rows[at].first : nullptr;
    const auto& file = walk.current();
    if (!indexed && !file) break;
    if (file && (!indexed || *file < *indexed)) {
      orphans.push_back(*file);
      next = walk.advance();
    } else if (!file || *indexed < *file) {
      missing.push_back(std::move(rows[at++]));
    } else {
      ++at;
      next = walk.advance();
    }
  }
  // What was found up to a folder that gave no answer is sound; the rest waits for the next start.
  if (!orphans.empty() || !missing.empty()) {
    const bool on =
        co_await settleReconciled(root, std::move(orphans), std::move(missing), listedFrom, adopted, dropped);
    if (!on || alive.expired()) co_return;
  }
  Reconciliation::log(adopted, dropped);
  if (!readable) {
    log("recordings could not be read at " + root + "; leaving the rest of the index alone");
    co_return;
  }
  co_await writeOnceUnlocked([this] { refile(); });
}

asio::awaitable<bool> RecordingService::settleReconciled(std::string root, std::vector<std::string> orphans,
                                                         std::vector<std::pair<std::string, UtcTime>> missing,
                                                         UtcTime listedFrom, std::size_t& adopted,
                                                         std::size_t& dropped) {
  std::weak_ptr<int> alive = life_;
  std::vector<std::string> gone;
  for (auto& [path, start] : missing) {
    if (start >= listedFrom - kListingRace) {
      const auto there = co_await footage_->exists(root + "/" + path);
      if (alive.expired()) co_return false;
      if (!there || *there) continue;
    }
    gone.push_back(std::move(path));
  }
  co_await writeOnceUnlocked([&] { segments_.deleteByPaths(gone); });
  if (alive.expired()) co_return false;
  dropped += gone.size();
  for (auto& path : orphans) {
    // A recorder indexed it after the listing.
    if (segments_.contains(path)) continue;
    ++adopted;
    if (!co_await adoptOrphan(root, std::move(path))) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> RecordingService::adoptOrphan(std::string root, std::string path) {
  std::weak_ptr<int> alive = life_;
  // What a running recorder's ffmpeg writes now is its own to index once closed, with its real length and size;
  // the last file of a run that ended is not.
  for (const auto& recorder : recorders())
    if (auto writing = recorder->writingPath(); writing && *writing == path) co_return true;
  const auto parts = split(path, '/');
  if (parts.size() < 2) co_return true;
  const auto start = segmentFileTime(parts.back());
  if (!start) co_return true;
  std::vector<std::string> middle(parts.begin() + 1, parts.end() - 1);
  std::string quality = "sub";
  if (!middle.empty() && middle.back() == "main") {
    quality = "main";
    middle.pop_back();
  }
  std::optional<std::string> lens;
  if (!middle.empty()) lens = middle.front();
  const std::string full = root + "/" + path;
  auto st = co_await footage_->stat(full);
  if (alive.expired()) co_return false;
  if (!st) co_return true;
  // A file written moments ago that no recorder writes (a killed run's last file) is adopted too, at the
  // length it holds (the nominal one when that cannot be read); an empty one may be about to be written and
  // is looked at again next time.
  const bool young = dbNow() - st->modified < kStillWritten;
  if (st->size == 0 && young) co_return true;
  // An empty file, or one holding no packet, is one ffmpeg was stopped in right after opening it: no footage
  // to book.
  std::int64_t ms = 0;
  if (st->size > 0 && young) {
    DurationProbeOptions probe;
    probe.ffprobePath = options_.ffprobe;
    probe.limit = kProbeLimit;
    const auto measured = co_await probeSegmentMs(full, std::move(probe));
    ms = measured ? *measured : kNominalMs;
  } else if (st->size > 0) {
    ms = co_await measureDurationMs(full);
  }
  if (alive.expired()) co_return false;
  if (ms == 0) {
    const bool deleted = co_await footage_->deleteFile(full);
    if (alive.expired()) co_return false;
    // Its recorder may have indexed it meanwhile (from ffmpeg's own list of what it closed): no row outlives
    // the file.
    if (deleted) co_await writeOnceUnlocked([&] { segments_.deleteByPath(path); });
    if (alive.expired()) co_return false;
    log("recording: removed the empty segment file " + path + " that a stopped recorder left");
    co_return true;
  }
  Segment s;
  s.cameraId = cameraIdForFolder(parts.front());
  s.start = *start;
  s.durationMs = ms;
  s.bytes = st->size;
  s.path = path;
  s.kind = SegmentKind::segment;
  s.quality = quality;
  s.lens = lens;
  co_await writeOnceUnlocked([&] { segments_.add(s); });
  co_return !alive.expired();
}

std::string RecordingService::cameraIdForFolder(std::string_view folder) const {
  if (cameraIds)
    for (const auto& id : cameraIds())
      if (id == folder || cameraDirName(id) == folder) return id;
  return std::string(folder);
}

int RecordingService::refile() {
  if (!cameraIds) return 0;
  const auto ids = cameraIds();
  if (ids.empty()) return 0;
  std::map<std::string, std::string> byFolder;
  for (const auto& id : ids) byFolder[cameraDirName(id)] = id;
  const std::set<std::string> current(ids.begin(), ids.end());
  int total = 0;
  for (const auto& old : segments_.cameraIdsWithRows()) {
    if (current.contains(old)) continue;
    auto it = byFolder.find(old);
    if (it == byFolder.end()) continue;
    const int moved = segments_.moveCamera(old, it->second);
    if (moved > 0) log(std::to_string(moved) + " segment(s) filed under \"" + old + "\" given back to " + it->second);
    total += moved;
  }
  return total;
}

void RecordingService::recordDowntimeGaps(const std::set<std::string>& ids, std::optional<UtcTime> lastAlive) {
  const UtcTime now = dbNow();
  if (gapLog && lastAlive) {
    const auto open = gapLog->openGaps();
    gapLog->closeAll(*lastAlive);
    for (const auto& g : open)
      if (stillValid(g.cameraId, g.cause)) gapLog->open(g.cameraId, g.cause, now);
  }
  for (const auto& id : ids) {
    const auto latest = segments_.latestOf(id);
    if (!latest) continue;
    const UtcTime end = latest->end();
    if (end > now) {
      log("clock is behind the footage on " + id + " by " + std::to_string(duration_cast<seconds>(end - now).count()) +
          "s (last segment ends " + spacedTime(end) + ", now " + spacedTime(now) +
          "); waiting for time sync rather than recording a gap");
      continue;
    }
    if (now - end <= kDowntimeThreshold) continue;
    const UtcTime from = lastAlive && *lastAlive >= end ? *lastAlive : end;
    if (now - from <= kDowntimeThreshold) continue;
    if (gapLog) gapLog->addClosed(id, from, now, gap_cause::hubOff);
  }
}

bool RecordingService::stillValid(std::string_view cameraId, std::string_view cause) const {
  const std::string id(cameraId);
  if (std::none_of(lastCameras_.begin(), lastCameras_.end(), [&](const nv::Camera& c) { return c.id() == id; }))
    return false;
  if (cause == gap_cause::off) return !lastEnabled_.contains(id) && !lastSignInRefused_.contains(id);
  if (cause == gap_cause::signInRefused) return lastSignInRefused_.contains(id);
  if (cause == gap_cause::bootDevice) return lastEnabled_.contains(id) && refusingBootDevice_;
  return false;
}

ClipStem splitClipStem(std::string_view stem, const std::vector<std::string>& cameraIds) {
  std::map<std::string, std::string, std::less<>> ids;
  for (const auto& id : cameraIds) ids[cameraDirName(id)] = id;
  for (const auto& id : cameraIds) ids[id] = id;  // an id wins over another id's folder name
  if (auto it = ids.find(stem); it != ids.end()) return ClipStem{it->second, std::nullopt};
  const auto cut = stem.rfind('_');
  if (cut == std::string_view::npos || cut == 0) return ClipStem{std::string(stem), std::nullopt};
  const std::string_view camera = stem.substr(0, cut);
  auto it = ids.find(camera);
  return ClipStem{it != ids.end() ? it->second : std::string(camera), std::string(stem.substr(cut + 1))};
}

}  // namespace kep
