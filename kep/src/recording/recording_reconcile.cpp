// Start-up reconciliation: the index brought in line with the segment files under the root, footage filed
// under a camera's folder name given back to its id, and the gaps of the hub's own downtime.

#include <set>
#include <unordered_set>

#include "footage/duration_probe.h"
#include "footage/segment_files.h"
#include "nv_core/logging.h"
#include "recording/recording_service.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

constexpr auto kDowntimeThreshold = seconds(600);
constexpr auto kStillWritten = seconds(30);
constexpr auto kProbeLimit = seconds(20);
constexpr std::int64_t kNominalMs = 300'000;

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

Reconciliation Reconciliation::between(const std::vector<std::string>& indexed, const std::vector<std::string>& onDisk) {
  Reconciliation r;
  const std::unordered_set<std::string> known(indexed.begin(), indexed.end());
  const std::unordered_set<std::string> present(onDisk.begin(), onDisk.end());
  for (const auto& p : onDisk)
    if (!known.contains(p)) r.orphans.push_back(p);
  for (const auto& p : indexed)
    if (!present.contains(p)) r.missing.push_back(p);
  return r;
}

void Reconciliation::log() const {
  if (empty()) return;
  nv::coreLog("recording index reconciled: adopted " + std::to_string(orphans.size()) + " orphaned file(s), dropped " +
              std::to_string(missing.size()) + " missing row(s)");
}

asio::awaitable<void> RecordingService::reconcileIndex() {
  std::weak_ptr<int> alive = life_;
  const std::string root = options_.root;
  auto listing = co_await footage_->listAll(root);
  if (alive.expired()) co_return;
  if (!listing) {
    log("recordings could not be read at " + root + "; leaving the index alone");
    co_return;
  }
  const Reconciliation r = Reconciliation::between(segments_.segmentPaths(), *listing);
  // The tallies are built here, at start, rather than in the middle of the first cleanup pass.
  segments_.totalBytes();
  for (const auto& path : r.missing) segments_.deleteByPath(path);
  // What a running recorder's ffmpeg writes now is its own to index once closed, with its real length and size;
  // the last file of a run that ended is not.
  std::set<std::string> writing;
  for (const auto& recorder : recorders())
    if (auto path = recorder->writingPath()) writing.insert(*path);
  for (const auto& path : r.orphans) {
    if (writing.contains(path)) continue;
    const auto parts = split(path, '/');
    if (parts.size() < 2) continue;
    const auto start = segmentFileTime(parts.back());
    if (!start) continue;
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
    if (alive.expired()) co_return;
    if (!st) continue;
    // A file written moments ago that no recorder writes (a killed run's last file) is adopted too, at the
    // length it holds (the nominal one when that cannot be read); an empty one may be about to be written and
    // is looked at again next time.
    const bool young = dbNow() - st->modified < kStillWritten;
    if (st->size == 0 && young) continue;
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
    if (alive.expired()) co_return;
    if (ms == 0) {
      const bool deleted = co_await footage_->deleteFile(full);
      if (alive.expired()) co_return;
      // Its recorder may have indexed it meanwhile (from ffmpeg's own list of what it closed): no row outlives
      // the file.
      if (deleted) segments_.deleteByPath(path);
      log("recording: removed the empty segment file " + path + " that a stopped recorder left");
      continue;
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
    segments_.add(s);
  }
  r.log();
  refile();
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
    if (moved > 0)
      log(std::to_string(moved) + " segment(s) filed under \"" + old + "\" given back to " + it->second);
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
      log("clock is behind the footage on " + id + " by " +
          std::to_string(duration_cast<seconds>(end - now).count()) + "s (last segment ends " + spacedTime(end) +
          ", now " + spacedTime(now) + "); waiting for time sync rather than recording a gap");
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
