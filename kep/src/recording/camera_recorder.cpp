#include "recording/camera_recorder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>

#include "nv_core/errors/kep_error_code.h"
#include "footage/duration_probe.h"
#include "media/engine_http.h"
#include "nv_core/logging.h"
#include "nv_core/net/url_credentials.h"
#include "platform/async_process.h"
#include "platform/host_platform.h"

namespace kep {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

long long wholeSeconds(std::chrono::microseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

UtcTime utcNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// ffmpeg's output as text that can be stored, shown and logged: invalid UTF-8 becomes U+FFFD, control
// characters become blanks, and the reading goes on with the next line either way.
std::string cleanText(std::string_view in) {
  std::string out = utf8Replaced(in);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

int exitCodeOf(const ProcessResult& r) { return r.termSignal ? 128 + r.termSignal : r.exitCode; }

}  // namespace

std::string_view wireText(RecorderState state) noexcept {
  switch (state) {
    case RecorderState::off: return "off";
    case RecorderState::starting: return "starting";
    case RecorderState::recording: return "recording";
    case RecorderState::degraded: return "degraded";
    case RecorderState::stalled: return "stalled";
    case RecorderState::outOfSpace: return "outOfSpace";
  }
  return "off";
}

CameraRecorder::CameraRecorder(asio::any_io_executor executor, RecorderOptions options, FootageIo& footage,
                               SegmentIndex& index)
    : executor_(executor),
      options_(std::move(options)),
      footage_(footage),
      index_(index),
      supervisor_(executor, options_.backoff) {
  supervisor_.onEnd([this](const Supervisor::Ended& ended) { return handleExit(ended); });
  supervisor_.onRestart([this] { restartLater(); });
}

CameraRecorder::~CameraRecorder() {
  tasks_.cancel();
  life_.reset();
  // The supervisor, going with it, kills a running ffmpeg with its group and reaps it.
}

std::string CameraRecorder::streamDir() const {
  return streamFolder(options_.cameraId, options_.lens, options_.quality);
}

std::string CameraRecorder::folder() const { return options_.root + "/" + streamDir(); }

std::vector<std::string> CameraRecorder::ffmpegArgs() const {
  return {"-nostdin",
          "-loglevel",
          "level+verbose",
          "-nostats",
          "-rtsp_transport",
          "tcp",
          "-timeout",
          std::to_string(std::chrono::microseconds(options_.readTimeout).count()),
          "-use_wallclock_as_timestamps",
          "1",
          "-i",
          nv::stripLoopbackCredentials(options_.inputUrl),
          "-c",
          "copy",
          "-f",
          "segment",
          "-segment_time",
          std::to_string(options_.segmentLength.count()),
          "-segment_format",
          "matroska",
          "-segment_format_options",
          "flush_packets=1:cluster_time_limit=1000",
          "-segment_atclocktime",
          "1",
          "-reset_timestamps",
          "1",
          "-strftime",
          "1",
          "-segment_list",
          folder() + "/" + std::string(kSegmentListName),
          "-segment_list_type",
          "csv",
          folder() + std::string(kSegmentNamePattern)};
}

std::optional<std::string> CameraRecorder::writingPath() const {
  const auto current = clock_.currentSegment();
  if (!supervisor_.child() || !current) return std::nullopt;
  return streamDir() + "/" + *current;
}

std::optional<int> CameraRecorder::pid() const {
  if (!supervisor_.child()) return std::nullopt;
  return supervisor_.child()->pid();
}

asio::awaitable<void> CameraRecorder::start() {
  if (supervisor_.child()) co_return;
  std::weak_ptr<int> alive = life_;
  stopping_ = false;

  const std::string dir = folder();
  std::optional<std::string> refused;
  if (!options_.allowBootDevice) {
    refused = co_await bootDeviceRefusal();
    if (alive.expired() || supervisor_.child() || stopping_) co_return;
  }
  const bool made = !refused && co_await footage_.createDirectory(dir);
  if (alive.expired() || supervisor_.child() || stopping_) co_return;
  if (!made) {
    const std::string reason =
        refused.value_or(footage_.lastError().value_or("the recording directory could not be made"));
    if (!(waitingForStorage_ && lastError_ == reason))
      log("cannot make a recording directory for " + options_.cameraId + ": " + reason +
          "; trying again until the disk answers");
    state_ = RecorderState::degraded;
    lastError_ = reason;
    waitingForStorage_ = true;
    supervisor_.restartAfter(supervisor_.backoff().next(RestartBackoff::Duration::zero()));
    co_return;
  }
  waitingForStorage_ = false;
  co_await lastWrite();
  if (alive.expired() || supervisor_.child() || stopping_) co_return;
  // The new ffmpeg starts its list afresh: what the last one listed is learned first.
  co_await readSegmentList();
  if (alive.expired() || supervisor_.child() || stopping_) co_return;

  state_ = RecorderState::starting;
  clock_.reset();
  previousLevel_.reset();
  runRefusedForSpace_ = false;
  std::weak_ptr<int> weak = life_;
  std::shared_ptr<ChildProcess> process;
  try {
    process = std::make_shared<ChildProcess>(
        executor_, options_.program, ffmpegArgs(), std::vector<std::string>{"TZ=UTC"},
        [this, weak](std::string_view line) {
          if (!weak.expired()) onLine(line);
        },
        SIGINT);  // a hub that dies still has the segment closed whole
  } catch (const ProcessStartError& e) {
    state_ = RecorderState::degraded;
    lastError_ = e.what();
    log("recorder for " + options_.cameraId + " will not start: " + e.what());
    supervisor_.restartAfter(supervisor_.backoff().next(RestartBackoff::Duration::zero()));
    co_return;
  }
  state_ = RecorderState::recording;
  lastError_.reset();
  supervisor_.adopt(std::move(process));
  startedAtUtc_ = utcNow();
  log("recording " + options_.cameraId + " into " + dir);
  if (!namingLogged_) {
    namingLogged_ = true;
    log("segments for " + options_.cameraId +
        " are named in UTC (TZ=UTC in the ffmpeg environment); a file starting now would be " +
        segmentFileName(utcNow()));
  }
}

void CameraRecorder::onLine(std::string_view raw) {
  const std::string text = cleanText(raw);
  const FfmpegLine line = FfmpegLine::parse(text, previousLevel_);
  previousLevel_ = line.level;
  if (line.level <= FfmpegLevel::info) {
    clock_.observe(line.text, utcNow());
    return;
  }
  const std::string_view trimmed = trimSpace(line.text);
  if (trimmed.empty()) return;
  lastError_ = nv::redactSecrets(trimmed, true);
  // The disk refused the footage: said once while the refusal lasts, not at every restart.
  for (std::string_view mark : {"No space left on device", "Disk quota exceeded"}) {
    if (line.text.find(mark) != std::string::npos) {
      const bool already = refusedForSpace_ || runRefusedForSpace_;
      runRefusedForSpace_ = true;
      if (!already) log("[record " + options_.cameraId + "] " + line.text);
      return;
    }
  }
  // ffmpeg itself writes "Non-monotonous DTS"; without that wording every packet of a camera with a
  // wandering clock would be one log line.
  for (std::string_view mark : {"Non-monotonic DTS", "Non-monotonous DTS", "Invalid timestamps",
                                "timestamp discontinuity", "invalid dropping"}) {
    if (line.text.find(mark) != std::string::npos) {
      if (++timestampWarnings_ == 1)
        log("[record " + options_.cameraId + "] " + line.text + " (further timestamp warnings counted, not logged)");
      return;
    }
  }
  log("[record " + options_.cameraId + "] " + line.text);
}

// The end of the current ffmpeg; one that stop took is not handed over.
Supervisor::Next CameraRecorder::handleExit(const Supervisor::Ended& ended) {
  const int code = exitCodeOf(ended.result);
  // The next look at the last write lists the folder rather than asking for a file this run may never have made.
  clock_.reset();
  refusedForSpace_ = runRefusedForSpace_;
  if (stopping_) return Supervisor::nothing();
  const auto ranFor = ended.ranFor;
  const auto delay = supervisor_.backoff().next(ranFor);
  if (state_ != RecorderState::stalled) state_ = RecorderState::degraded;
  log("recorder for " + options_.cameraId + " exited with " + std::to_string(code) + " after " +
      std::to_string(wholeSeconds(ranFor)) + "s; back in " + std::to_string(wholeSeconds(delay)) + "s (attempt " +
      std::to_string(supervisor_.backoff().attempts()) + ")");
  return Supervisor::waitThenRestart(delay);
}

// The restart wait is over: a start of its own, as the recording service's starts are.
void CameraRecorder::restartLater() {
  if (stopping_) return;
  // A task of the recorder's group starts only while the recorder stands.
  auto again = [](CameraRecorder* self) -> asio::awaitable<void> {
    if (self->stopping_) co_return;
    co_await self->start();
  };
  tasks_.spawn(executor_, again(this), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
      // Cancelled: the recorder went while it started; nobody is left to tell.
      if (ex.code() != asio::error::operation_aborted) log(std::string("recorder restart failed: ") + ex.what());
    } catch (const std::exception& ex) {
      log(std::string("recorder restart failed: ") + ex.what());
    }
  });
}

asio::awaitable<void> CameraRecorder::stop(bool outOfSpace) {
  stopping_ = true;
  // Taken from the supervisor: neither its end nor a pending restart starts anything again.
  auto process = supervisor_.take();
  state_ = outOfSpace ? RecorderState::outOfSpace : RecorderState::off;
  if (!process) co_return;
  std::weak_ptr<int> alive = life_;
  // SIGINT lets ffmpeg close the segment it writes, so the last file is whole.
  co_await process->stop(options_.stopGrace, SIGINT);
  if (alive.expired()) co_return;
  log("stopped recording " + options_.cameraId);
}

asio::awaitable<bool> CameraRecorder::checkStall() {
  if (state_ != RecorderState::recording || stopping_) co_return false;
  std::weak_ptr<int> alive = life_;
  const LastWrite last = co_await lastWrite();
  if (alive.expired() || !last.known || state_ != RecorderState::recording || stopping_) co_return false;
  std::optional<UtcTime> reference = quietSince(last.at);
  if (!reference) co_return false;
  const auto quietFor = utcNow() - *reference;
  if (quietFor >= options_.stallLimit) {
    const std::string secs = std::to_string(wholeSeconds(quietFor));
    state_ = RecorderState::stalled;
    lastError_ = "nothing written for " + secs + "s; the source stopped delivering and the process did not notice";
    log("recorder for " + options_.cameraId + " has written nothing for " + secs + "s; restarting it");
    if (supervisor_.child()) supervisor_.child()->signal(SIGKILL);
    co_return true;
  }
  if (supervisor_.stable()) {
    supervisor_.backoff().reset();
    refusedForSpace_ = false;
  }
  co_return false;
}

asio::awaitable<LastWrite> CameraRecorder::lastWrite() {
  std::weak_ptr<int> alive = life_;
  const std::string dir = folder();
  if (auto current = clock_.currentSegment()) {
    const std::string path = dir + "/" + *current;
    auto st = co_await footage_.stat(path);
    if (alive.expired()) co_return LastWrite{};
    if (st) {
      lastWriteAt_ = st->modified;
      co_return LastWrite{st->modified, true};
    }
    if (footage_.isStalled()) co_return LastWrite{std::nullopt, false};
  }
  auto names = co_await footage_.listSegments(dir);
  if (alive.expired() || !names) co_return LastWrite{std::nullopt, false};
  if (names->empty()) co_return LastWrite{std::nullopt, true};

  // Newest name first; a file that went between the listing and the look (an empty segment of a failed start,
  // removed) gives way to the one before it.
  std::vector<std::pair<UtcTime, std::string>> timed;
  for (const auto& name : *names)
    if (auto t = segmentNameTime(name)) timed.emplace_back(*t, name);
  std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& entry : timed) {
    const std::string path = dir + "/" + entry.second;
    auto st = co_await footage_.stat(path);
    if (alive.expired()) co_return LastWrite{};
    if (st) {
      lastWriteAt_ = st->modified;
      co_return LastWrite{st->modified, true};
    }
    if (footage_.isStalled()) co_return LastWrite{std::nullopt, false};
  }
  if (!timed.empty()) co_return LastWrite{std::nullopt, true};
  std::optional<UtcTime> latest;
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    auto st = co_await footage_.stat(path);
    if (alive.expired()) co_return LastWrite{};
    if (st && (!latest || st->modified > *latest)) latest = st->modified;
  }
  if (latest) {
    lastWriteAt_ = latest;
    co_return LastWrite{latest, true};
  }
  co_return LastWrite{std::nullopt, !footage_.isStalled()};
}

asio::awaitable<std::optional<UtcTime>> CameraRecorder::lastWriteAt() {
  const LastWrite last = co_await lastWrite();
  co_return last.at;
}

std::optional<UtcTime> CameraRecorder::segmentStart(std::string_view name) {
  return kep::segmentStart(clock_, options_.cameraId, name, nameStartLogged_);
}

asio::awaitable<int> CameraRecorder::indexNewSegments() {
  std::weak_ptr<int> alive = life_;
  const std::string dir = folder();
  const std::string stream = streamDir();
  auto names = co_await footage_.listSegments(dir);
  if (alive.expired() || !names) co_return 0;
  co_await readSegmentList();
  if (alive.expired()) co_return 0;
  int added = 0;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    const std::string relative = stream + "/" + name;
    if (index_.contains(relative)) continue;
    // The file ffmpeg writes now is left alone, whichever way the clock has stepped since it was opened.
    if (state_ == RecorderState::recording && i + 1 == names->size()) continue;
    if (state_ == RecorderState::recording && clock_.currentSegment() == name) continue;
    auto start = segmentStart(name);
    if (!start) continue;
    const std::string path = dir + "/" + name;
    auto st = co_await footage_.stat(path);
    if (alive.expired()) co_return added;
    if (!st) continue;
    if (utcNow() - st->modified < options_.settleTime) continue;
    // A closed file without a byte holds no footage (ffmpeg was stopped right after opening it).
    if (st->size == 0) {
      const bool deleted = co_await footage_.deleteFile(path);
      if (alive.expired()) co_return added;
      if (deleted) index_.deleteByPath(relative);  // a row the start's reconciliation made meanwhile
      continue;
    }
    // ffmpeg's own list first; ffprobe only for a file it did not list (cut off by a kill, or of a run whose
    // list is gone): the container's duration, else its last packet's time, else the nominal length.
    std::optional<std::int64_t> ms = listedMs(name);
    if (!ms || *ms < 1) {
      DurationProbeOptions probe;
      probe.ffprobePath = options_.ffprobe;
      probe.limit = options_.probeLimit;
      ms = co_await probeSegmentMs(path, std::move(probe));
      if (alive.expired()) co_return added;
      if (ms && *ms == 0) {  // read, and no packet in it: no footage to book
        const bool deleted = co_await footage_.deleteFile(path);
        if (alive.expired()) co_return added;
        if (deleted) index_.deleteByPath(relative);  // a row the start's reconciliation made meanwhile
        continue;
      }
    }
    if (!ms || *ms < 1) ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.segmentLength).count();
    Segment segment;
    segment.cameraId = options_.cameraId;
    segment.start = *start;
    segment.durationMs = *ms;
    segment.bytes = st->size;
    segment.path = relative;
    segment.kind = SegmentKind::segment;
    segment.quality = options_.quality;
    segment.lens = options_.lens;
    index_.add(segment);
    ++added;
  }
  if (added > 0) log("indexed " + std::to_string(added) + " new segment(s) for " + options_.cameraId);
  co_return added;
}

asio::awaitable<std::optional<Segment>> CameraRecorder::openSegment(UtcTime now) {
  std::weak_ptr<int> alive = life_;
  const std::string dir = folder();
  std::optional<std::string> candidate;
  if (auto current = clock_.currentSegment()) {
    auto t = segmentFileTime(*current);
    if (t && *t <= now) candidate = *current;
  }
  if (!candidate) {
    auto names = co_await footage_.listSegments(dir);
    if (alive.expired() || !names) co_return std::nullopt;
    std::optional<UtcTime> best;
    for (const auto& name : *names) {
      auto t = segmentFileTime(name);
      if (t && *t <= now && (!best || *t > *best)) {
        best = t;
        candidate = name;
      }
    }
    if (!candidate) co_return std::nullopt;
  }
  const std::string path = dir + "/" + *candidate;
  auto st = co_await footage_.stat(path);
  if (alive.expired() || !st) co_return std::nullopt;
  if (now - st->modified > options_.stallLimit) co_return std::nullopt;
  auto start = segmentStart(*candidate);
  if (!start) start = segmentFileTime(*candidate);
  if (!start) co_return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count();
  if (ms <= 0) co_return std::nullopt;
  Segment segment;
  segment.cameraId = options_.cameraId;
  segment.start = *start;
  segment.durationMs = ms;
  segment.bytes = st->size;
  segment.path = streamDir() + "/" + *candidate;
  segment.kind = SegmentKind::segment;
  segment.quality = options_.quality;
  segment.lens = options_.lens;
  co_return segment;
}

asio::awaitable<std::optional<UtcTime>> CameraRecorder::awaitingIndexSince(const Segment& open, UtcTime now) {
  std::weak_ptr<int> alive = life_;
  const std::string dir = folder();
  const std::string stream = streamDir();
  auto names = co_await footage_.listSegments(dir);
  if (alive.expired() || !names) co_return std::nullopt;
  const auto at =
      std::find_if(names->begin(), names->end(), [&](const std::string& n) { return stream + "/" + n == open.path; });
  if (at == names->end()) co_return std::nullopt;
  // A file closed long ago and still not indexed is not settling: it will not be, and is no footage to show.
  const auto settling = options_.settleTime + 2 * options_.segmentLength;
  std::optional<UtcTime> since;
  UtcTime reached = open.start;
  for (auto i = at; i != names->begin();) {
    --i;
    if (index_.contains(stream + "/" + *i)) break;
    auto start = segmentStart(*i);
    if (!start) break;
    auto st = co_await footage_.stat(dir + "/" + *i);
    if (alive.expired() || !st || now - st->modified > settling) break;
    // Only footage that runs on into what follows it: a file that ended before a pause (recording off, a
    // restart) leaves that pause a pause. Its last write is where it ended; the hub's marks join within 3 s.
    if (st->modified + std::chrono::seconds(3) < reached) break;
    reached = *start;
    since = start;
  }
  co_return since;
}

std::optional<UtcTime> CameraRecorder::quietSince(std::optional<UtcTime> lastWrite) const {
  // A write older than the running process's start is the last run's file, not a silence of this one.
  if (lastWrite && startedAtUtc_ && *startedAtUtc_ > *lastWrite) return startedAtUtc_;
  return lastWrite ? lastWrite : startedAtUtc_;
}

std::vector<std::pair<std::string, std::int64_t>> parseSegmentList(std::string_view csv) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (!csv.empty()) {
    const auto nl = csv.find('\n');
    const std::string_view line = trimSpace(csv.substr(0, nl));
    csv = nl == std::string_view::npos ? std::string_view() : csv.substr(nl + 1);
    // The name is a segment name (no comma, no quotes); start and end are the last two fields.
    const auto second = line.rfind(',');
    if (second == std::string_view::npos || second == 0) continue;
    const auto first = line.rfind(',', second - 1);
    if (first == std::string_view::npos || first == 0) continue;
    const std::string_view name = line.substr(0, first);
    double start = 0, end = 0;
    const std::string_view a = line.substr(first + 1, second - first - 1), b = line.substr(second + 1);
    auto ra = std::from_chars(a.data(), a.data() + a.size(), start);
    auto rb = std::from_chars(b.data(), b.data() + b.size(), end);
    if (ra.ec != std::errc{} || ra.ptr != a.data() + a.size() || rb.ec != std::errc{} || rb.ptr != b.data() + b.size())
      continue;
    const double ms = std::round((end - start) * 1000.0);
    if (!std::isfinite(ms) || ms < 1 || ms > 9.0e15 || !segmentFileTime(name)) continue;
    out.emplace_back(std::string(name), static_cast<std::int64_t>(ms));
  }
  return out;
}

asio::awaitable<void> CameraRecorder::readSegmentList() {
  std::weak_ptr<int> alive = life_;
  const std::string path = folder() + "/" + std::string(kSegmentListName);
  // Only the tail: ffmpeg appends a line per segment for as long as it runs.
  std::function<std::string()> op = [path] {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    constexpr off_t kTail = 16 * 1024;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t from = size > kTail ? size - kTail : 0;
    text.resize(static_cast<std::size_t>(size - from));
    const ssize_t n = size > 0 ? ::pread(fd, text.data(), text.size(), from) : 0;
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (from > 0) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
    return text;
  };
  auto text = co_await footage_.guard(std::move(op), "reading " + path);
  if (alive.expired() || !text) co_return;
  for (auto& [name, ms] : parseSegmentList(*text)) {
    auto it = std::find_if(listed_.begin(), listed_.end(), [&](const auto& e) { return e.first == name; });
    if (it != listed_.end())
      it->second = ms;
    else
      listed_.emplace_back(std::move(name), ms);
  }
  constexpr std::size_t kRemembered = 64;
  if (listed_.size() > kRemembered)
    listed_.erase(listed_.begin(), listed_.begin() + static_cast<std::ptrdiff_t>(listed_.size() - kRemembered));
}

std::optional<std::int64_t> CameraRecorder::listedMs(std::string_view name) const {
  for (const auto& [n, ms] : listed_)
    if (n == name) return ms;
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> CameraRecorder::bootDeviceRefusal() {
  const std::string root = options_.root;
  // The nearest path from the root upwards that exists, on the device of "/" or not.
  std::function<bool()> op = [root] {
    struct ::stat top {};
    if (::stat("/", &top) != 0) return false;
    std::string path = root;
    while (true) {
      struct ::stat st {};
      if (::stat(path.c_str(), &st) == 0) return st.st_dev == top.st_dev;
      const auto slash = path.find_last_of('/');
      if (slash == std::string::npos || slash == 0) return false;
      path.erase(slash);
    }
  };
  auto onBoot = co_await footage_.guard(std::move(op), "checking " + root);
  if (!onBoot) co_return footage_.lastError().value_or("the recordings directory does not answer");
  if (*onBoot) co_return root + " now lies on the disk this hub boots from, so its own disk is not there";
  co_return std::nullopt;
}

std::optional<std::chrono::seconds> CameraRecorder::quiet() const {
  const std::optional<UtcTime> reference = quietSince(lastWriteAt_);
  if (!reference) return std::nullopt;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(utcNow() - *reference);
  return s.count() < 0 ? std::chrono::seconds(0) : s;
}

Json CameraRecorder::toJson() const {
  Json j;
  j["cameraId"] = options_.cameraId;
  if (options_.lens) j["lens"] = *options_.lens;
  j["quality"] = options_.quality;
  j["state"] = std::string(wireText(state_));
  j["segmentSeconds"] = options_.segmentLength.count();
  j["restarts"] = supervisor_.backoff().attempts();
  if (auto q = quiet()) j["quietSeconds"] = q->count();
  // ffmpeg's warnings while it keeps writing are not what stopped it; the last one stays for when it does stop.
  if (lastError_ && state_ != RecorderState::recording) j["lastError"] = *lastError_;
  if (waitingForStorage_) j["waitingForStorage"] = true;
  if (timestampWarnings_ > 0) j["timestampWarnings"] = timestampWarnings_;
  if (state_ == RecorderState::outOfSpace) j["error"] = nv::KepErrorCode::storageUnwritable.toJson();
  return j;
}

}  // namespace kep
