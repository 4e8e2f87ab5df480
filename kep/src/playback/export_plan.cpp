/*
 * Chooses the segments that cover a time window and runs ffmpeg over them. ExportPlan::plan fixes
 * the segments, the in point and the length; writeConcatList turns them into a list file, and
 * encodeMp4 or cutCopy feeds it to ffmpeg under a watch that ends a stalled run. The probes decide
 * beforehand whether video can be copied and whether audio is worth encoding. Calls that may block
 * on a footage share go to file workers so that the event loop keeps running. KeyframeMemo lets
 * concurrent lookups for one position share a single answer.
 */
#include "playback/export_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "footage/file_workers.h"
#include "playback/file_facts.h"
#include "playback/matroska_cues.h"
#include "host/host_profile.h"
#include "nv_core/logging.h"
#include "platform/async_process.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;
using namespace boost::asio::experimental::awaitable_operators;

// Cuts to `max` bytes and blanks control characters, so that a file name or ffmpeg's output cannot
// break a log line in two.
std::string loggable(std::string_view s, std::size_t max) {
  std::string out(s.substr(0, max));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string_view trimmed(std::string_view s) { return nv::text::trim(s); }

namespace {

void log(const std::string& line) { nv::coreLog(line); }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Digits only, with no sign. The limit of 18 digits keeps the multiplication below within 64 bits;
// an empty or longer text gives none.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Probes: the Parts' limits, 20 s where none is given.
asio::awaitable<std::optional<ProcessResult>> probe(std::vector<std::string> args, milliseconds limit) {
  RunOptions options;
  options.timeout = limit;
  options.maxOutputBytes = 256 * 1024;
  std::optional<ProcessResult> result;
  try {
    result = co_await runProcess("ffprobe", std::move(args), options);
  } catch (const ProcessError&) {
    // A probe that cannot be run gives none, which callers treat like a non-zero exit code.
    result.reset();
  }
  co_return result;
}

// Sixteen hex digits with leading zeros, plus the terminating zero that makes the buffer 17 bytes.
std::string randomHex() {
  static std::random_device device;
  static std::mt19937_64 engine(((std::uint64_t)device() << 32) ^ device());
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(engine()));
  return buf;
}

std::string& workDir() {
  static std::string dir;
  return dir;
}

}  // namespace

std::string_view toString(ClipVideo video) noexcept { return video == ClipVideo::copy ? "copy" : "transcode"; }

// Segments touching the window [from, to) are kept in order of start, then path. With footage
// 10:00:00-10:01:00 and 10:01:10-10:02:10 and a window of 10:00:20-10:01:30, the in point is 20 s
// and the duration 40 + 20 = 60 s: the gap does not count. None is returned when nothing overlaps.
std::optional<ExportPlan> ExportPlan::plan(const std::vector<Segment>& segments, UtcTime from,
                                           const std::optional<std::string>& lens, std::string_view quality,
                                           UtcTime to) {
  std::vector<Segment> kept;
  for (const auto& s : segments) {
    if (s.quality != quality || (lens && s.lens != lens)) continue;
    // Half-open at both ends: a segment that ends exactly at `from` or starts exactly at `to`
    // stays out.
    if (!(s.start < to) || !(s.end() > from)) continue;
    if (hasControl(s.path)) {
      // ffmpeg reads the list with -safe 0: a line break in a name would add a line of its own making.
      log("footage left out of a plan: the file name holds a control character (" + loggable(s.path) + ")");
      continue;
    }
    kept.push_back(s);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Segment& a, const Segment& b) {
    return a.start != b.start ? a.start < b.start : a.path < b.path;
  });
  if (kept.empty()) return std::nullopt;
  // Without a requested lens the earliest segment decides, and the others are dropped, so one plan
  // does not switch between lenses.
  const std::optional<std::string> chosen = lens ? lens : kept.front().lens;
  std::erase_if(kept, [&](const Segment& s) { return s.lens != chosen; });
  if (kept.empty()) return std::nullopt;
  // When the footage begins after `from`, the plan starts with the footage and the in point is
  // zero.
  const UtcTime start = from > kept.front().start ? from : kept.front().start;
  ExportPlan p;
  p.inpoint = duration_cast<microseconds>(start - kept.front().start);
  for (const auto& s : kept) {
    const UtcTime a = std::max(s.start, start);
    const UtcTime b = std::min(s.end(), to);
    if (b > a) p.duration += duration_cast<microseconds>(b - a);
  }
  if (p.duration <= microseconds::zero()) return std::nullopt;
  p.segments = std::move(kept);
  return p;
}

UtcTime ExportPlan::startsAt() const { return segments.empty() ? UtcTime{} : segments.front().start + inpoint; }

// Moves the start back and lengthens the plan by the same amount, so its end stays put: in point
// 12 s, duration 30 s and a keyframe at 10.5 s give 10.5 s and 31.5 s. A keyframe after the in
// point, or a negative one, returns the plan unchanged.
ExportPlan ExportPlan::withInpoint(microseconds keyframe) const {
  if (keyframe > inpoint || keyframe < microseconds::zero()) return *this;
  ExportPlan p = *this;
  p.inpoint = keyframe;
  p.duration = duration + (inpoint - keyframe);
  return p;
}

// Builds the text for ffmpeg's concat reader, one quoted file per line. A quote inside a path
// closes the string, adds an escaped quote and opens it again.
std::string ExportPlan::concatList(std::string_view root) const {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '\n';
    std::string path = std::string(root) + "/" + segments[i].path;
    out += "file '";
    for (char c : path) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
    // The in point belongs to the first file only; the later ones play from their beginning. It is
    // cut to whole milliseconds: 12,345,678 microseconds becomes "inpoint 12.345000".
    if (i == 0 && inpoint > microseconds::zero()) {
      const auto ms = duration_cast<milliseconds>(inpoint).count();
      char buf[48];
      std::snprintf(buf, sizeof buf, "\ninpoint %lld.%03lld000", static_cast<long long>(ms / 1000),
                    static_cast<long long>(ms % 1000));
      out += buf;
    }
  }
  return out;
}

// Copying needs H.264 throughout: one unknown or different codec makes the whole clip a transcode.
// An empty list gives copy.
ClipVideo clipVideoFor(const std::vector<std::optional<std::string>>& codecs) {
  for (const auto& c : codecs) {
    if (!c) return ClipVideo::transcode;
    std::string lower = *c;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "h264") return ClipVideo::transcode;
  }
  return ClipVideo::copy;
}

// Reads bare values by position: the first text line is the codec, the first number the height,
// the second the bit rate. "h264", "1080", "N/A" gives codec and height with no bit rate, since
// text after the codec is ignored.
VideoFacts videoFactsFromOutput(std::string_view output) {
  VideoFacts facts;
  std::vector<std::int64_t> numbers;
  std::size_t i = 0;
  // The bound includes the size so that a last line without a line break is read too; i = j + 1
  // then steps past it and ends the loop.
  while (i <= output.size()) {
    std::size_t j = output.find_first_of("\r\n", i);
    if (j == std::string_view::npos) j = output.size();
    const std::string_view line = trimmed(output.substr(i, j - i));
    i = j + 1;
    if (line.empty()) continue;
    if (auto n = wholeNumber(line)) {
      numbers.push_back(*n);
    } else if (!facts.codec) {
      std::string lower(line);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      facts.codec = lower;
    }
  }
  if (!numbers.empty()) facts.height = numbers[0];
  if (numbers.size() >= 2) facts.bitsPerSecond = numbers[1];
  return facts;
}

asio::awaitable<VideoFacts> probeVideo(std::string path) {
  // A Matroska file's track list answers as ffprobe would (the recorders' files carry no bit rate).
  if (const auto listed = co_await readOnFootageWorker(path, matroskaFileVideo))
    co_return VideoFacts{std::nullopt, listed->codec, listed->height};
  std::vector<std::string> args{"-v",
                                "error",
                                "-select_streams",
                                "v:0",
                                "-show_entries",
                                "stream=codec_name,height,bit_rate",
                                "-of",
                                "default=nw=1:nk=1",
                                std::move(path)};
  auto r = co_await probe(std::move(args), seconds(20));
  // Empty facts leave the codec unknown, which clipVideoFor answers with a transcode.
  if (!r || r->exitCode != 0) co_return VideoFacts{};
  co_return videoFactsFromOutput(r->out);
}

asio::awaitable<std::optional<std::string>> videoCodec(std::string path) {
  const VideoFacts facts = co_await probeVideo(std::move(path));
  co_return facts.codec;
}

// encodeMp4 uses this to reject a run that exited with 0 but wrote no picture. A probe that fails
// gives true, so trouble with ffprobe does not discard a finished clip.
asio::awaitable<bool> hasVideoStream(std::string path) {
  std::vector<std::string> args{"-v",
                                "error",
                                "-select_streams",
                                "v:0",
                                "-show_entries",
                                "stream=codec_name,width,height",
                                "-of",
                                "default=nw=1:nk=1",
                                std::move(path)};
  auto r = co_await probe(std::move(args), seconds(20));
  // Only a clean empty answer counts as no video.
  if (!r || r->exitCode != 0) co_return true;
  co_return !trimmed(r->out).empty();
}

// Expects "index,packets" per audio stream. "1,0" is silent; "1,0" followed by "2,215" delivers,
// as one stream with packets is enough; no lines at all means no audio track. A malformed line met
// before a delivering one makes the answer unknown.
AudioPresence audioPresenceFromOutput(std::string_view output) {
  bool silent = false, any = false;
  std::size_t i = 0;
  while (i <= output.size()) {
    std::size_t j = output.find('\n', i);
    if (j == std::string_view::npos) j = output.size();
    const std::string_view line = trimmed(output.substr(i, j - i));
    i = j + 1;
    if (line.empty()) continue;
    any = true;
    const auto comma = line.find(',');
    if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos)
      return AudioPresence::unknown;
    if (!wholeNumber(trimmed(line.substr(0, comma)))) return AudioPresence::unknown;
    const std::string_view count = trimmed(line.substr(comma + 1));
    if (count == "N/A" || count == "0") {
      silent = true;
      continue;
    }
    const auto n = wholeNumber(count);
    if (!n) return AudioPresence::unknown;
    if (*n > 0) return AudioPresence::delivers;
  }
  if (!any) return AudioPresence::none;
  return silent ? AudioPresence::silent : AudioPresence::unknown;
}

// Looks at the plan's first segment and lets it answer for the whole plan. The order goes from
// cheap to dear: remembered facts, the file's own clusters, then ffprobe over the first five
// seconds.
asio::awaitable<AudioPresence> ExportPlan::audioPresence(std::string root) const {
  if (segments.empty()) co_return AudioPresence::unknown;
  const std::string first = segments.front().path;
  const std::string full = root + "/" + first;
  // Known from an earlier look at the file as it is now, or from a closed Matroska file's own clusters: no ffprobe.
  const auto stat = co_await footageFileStat(full);
  std::optional<AudioPresence> presence;
  if (stat) presence = footageFileFacts().audio(full, *stat);
  if (!presence) {
    if (const auto read = co_await readOnFootageWorker(full, matroskaFileAudio))
      presence = !read->track ? AudioPresence::none : (read->packets ? AudioPresence::delivers : AudioPresence::silent);
  }
  if (!presence) {
    std::vector<std::string> args{"-v",
                                  "error",
                                  "-select_streams",
                                  "a",
                                  "-read_intervals",
                                  "%+5",
                                  "-count_packets",
                                  "-show_entries",
                                  "stream=index,nb_read_packets",
                                  "-of",
                                  "csv=p=0",
                                  full};
    auto r = co_await probe(std::move(args), seconds(10));
    // Returns before the answer is remembered, so a failed probe is tried again by the next
    // caller.
    if (!r || r->exitCode != 0) co_return AudioPresence::unknown;
    presence = audioPresenceFromOutput(r->out);
  }
  if (stat) footageFileFacts().rememberAudio(full, *stat, *presence);
  if (presence == AudioPresence::silent)
    log("clip: the audio track in " + loggable(first) +
        " carries no packets; encoding without it so the clip is not held back until the whole span is done");
  co_return *presence;
}

asio::awaitable<std::optional<std::string>> videoAccelerationDevice() {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the spawned job, which may finish after this function has given up at 2 s and
  // still writes here.
  struct Race {
    explicit Race(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    std::shared_ptr<const HostProfile> profile;
  };
  auto race = std::make_shared<Race>(executor);
  race->timer.expires_after(seconds(2));
  // The profile is probed once for the process; this job only waits for it, and at most 2 s.
  asio::co_spawn(executor, currentHostProfile(),
                 [race](std::exception_ptr, std::shared_ptr<const HostProfile> profile) {
                   race->done = true;
                   race->profile = std::move(profile);
                   // Ends the wait below early. A failed profile job also lands here, with an
                   // empty profile, and means software.
                   race->timer.cancel();
                 });
  boost::system::error_code ec;
  // The error goes into `ec` because the cancel is the normal way out; `done` tells an answer from
  // a timeout.
  co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!race->done) {
    log("video acceleration has not been decided yet; encoding in software for this one");
    co_return std::nullopt;
  }
  if (!race->profile) co_return std::nullopt;
  co_return race->profile->encodeDevice();
}

// Fastest first, with software last, so the list is not empty even without a device.
std::vector<EncodeRung> encodeRungs(const std::optional<std::string>& device) {
  std::vector<EncodeRung> rungs;
  if (device) rungs.push_back(EncodeRung{"vaapi", device, "vaapi"});
  rungs.push_back(EncodeRung::software());
  return rungs;
}

// Twice the source's rate, rounded up and held within bounds for its height. A 1080-line source at
// 3.2 Mbit/s gives 6.4, so "7M"; at 10 Mbit/s the 20 is cut to "16M"; with no known rate the lower
// bound "6M" is used. An unknown height has the bounds 4 and 12.
std::string targetBitrate(std::optional<std::int64_t> sourceHeight, std::optional<std::int64_t> sourceBitsPerSecond) {
  std::int64_t floor = 4, ceiling = 12;
  if (sourceHeight) {
    const auto h = *sourceHeight;
    if (h <= 480)
      floor = 2, ceiling = 6;
    else if (h <= 720)
      floor = 4, ceiling = 10;
    else if (h <= 1080)
      floor = 6, ceiling = 16;
    else if (h <= 1440)
      floor = 8, ceiling = 20;
    else
      floor = 10, ceiling = 32;
  }
  std::int64_t n = floor;
  if (sourceBitsPerSecond && *sourceBitsPerSecond > 0) {
    const auto twice = static_cast<std::int64_t>(std::ceil(2.0 * static_cast<double>(*sourceBitsPerSecond) / 1e6));
    n = std::clamp(twice, floor, ceiling);
  }
  return std::to_string(n) + "M";
}

// Cuts to milliseconds without rounding: 61,234,567 microseconds becomes "61.234".
std::string secondsText(microseconds d) {
  const auto ms = duration_cast<milliseconds>(d).count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

// Builds the arguments shared by streams and exports and stops short of the output: the caller
// appends container options and target. Order matters to ffmpeg, as options before -i describe the
// input and those after it the output.
std::vector<std::string> clipFfmpegArgs(bool withAudio, microseconds duration, const std::string& listPath,
                                        const EncodeRung& rung, int speed, ClipVideo video,
                                        std::optional<std::int64_t> sourceBitsPerSecond,
                                        std::optional<std::int64_t> sourceHeight) {
  std::vector<std::string> a{"-nostdin", "-loglevel", "error"};
  if (video == ClipVideo::transcode && rung.device) {
    a.push_back("-vaapi_device");
    a.push_back(*rung.device);
  }
  for (const char* s : {"-f", "concat", "-safe", "0", "-i"}) a.push_back(s);
  a.push_back(listPath);
  a.push_back("-t");
  a.push_back(secondsText(duration));
  const std::string speedPrefix = speed > 1 ? "setpts=PTS/" + std::to_string(speed) + ",fps=15" : "";
  if (video == ClipVideo::copy) {
    a.insert(a.end(), {"-c:v", "copy"});
  } else if (!rung.hardware()) {
    if (speed > 1) a.insert(a.end(), {"-vf", speedPrefix});
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-g", "30"});
  } else {
    // The software frames are converted to nv12 and then uploaded to the device. At speed 4 the
    // filter reads "setpts=PTS/4,fps=15,format=nv12,hwupload"; thinning the frames first spares
    // converting and uploading the rest.
    std::string filter = (speed > 1 ? speedPrefix + "," : std::string()) + "format=nv12";
    if (rung.device) filter += ",hwupload";
    a.insert(a.end(), {"-vf", filter, "-c:v", rung.encoder(), "-b:v", targetBitrate(sourceHeight, sourceBitsPerSecond),
                       "-g", "30"});
  }
  if (speed > 1 || !withAudio)
    a.push_back("-an");
  else
    a.insert(a.end(), {"-c:a", "aac"});
  return a;
}

void setClipWorkDir(std::string dir) { workDir() = std::move(dir); }

// Falls back to a folder under the system's temporary one, named by user id so that two users do
// not share it, and remembers that choice.
std::string clipWorkDir() {
  if (workDir().empty())
    workDir() = (std::filesystem::temp_directory_path() / ("nvhub-work-" + std::to_string(::getuid()))).string();
  return workDir();
}

// Creates a new file readable by its owner alone and gives its path, or none with no partial file
// meant to stay behind. The caller owns the file and has to remove it.
std::optional<std::string> createExclusiveFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                               std::string_view content) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = dir + "/" + std::string(prefix) + randomHex() + std::string(suffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Only a name already taken is worth another random one, up to eight tries; a full disk or
      // missing folder would fail again.
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    std::size_t done = 0;
    bool ok = true;
    // write() may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
    // call is repeated.
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      ::unlink(path.c_str());
      return std::nullopt;
    }
    return path;
  }
  return std::nullopt;
}

// The caller has to remove the returned file once ffmpeg has finished with it.
std::optional<std::string> writeConcatList(const ExportPlan& plan, std::string_view root) {
  const std::string dir = clipWorkDir();
  std::error_code ec;
  // An error here is not looked at, because creating the file below then fails and is logged.
  std::filesystem::create_directories(dir, ec);
  // Owner-only: the lists name footage paths.
  ::chmod(dir.c_str(), 0700);
  auto path = createExclusiveFile(dir, "list-", ".list", plan.concatList(root));
  if (!path) log("clip: could not write a concat list in " + dir + ": " + std::strerror(errno));
  return path;
}

// Unlinks on the calling thread, which suits lists in the local work folder; footage goes through
// the two functions below. An empty path does nothing, so a cleared name can be passed again.
void removeQuietly(const std::string& path) noexcept {
  if (path.empty()) return;
  ::unlink(path.c_str());
}

asio::awaitable<void> removeFootageFile(std::string path) {
  if (path.empty()) co_return;
  // The job holds its own copy of the path, as it may still run after the 10 s wait has ended.
  std::function<void()> job = [path] { ::unlink(path.c_str()); };
  co_await runOnFileWorker(std::move(job), seconds(10));
}

// Queues the removal without waiting, for callers that cannot suspend, such as a destructor.
// Copying the path may throw, so that happens inside the try.
void removeFootageFileLater(const std::string& path) noexcept {
  if (path.empty()) return;
  try {
    postToFileWorker([path] { ::unlink(path.c_str()); });
  } catch (...) {
    // No memory for the job: the start-up sweep takes the file.
  }
}

namespace {

// Completes with why the run is to stop; never completes on its own otherwise (the run's end cancels it).
asio::awaitable<std::string> watchRun(std::string watched, RunWatch watch) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  // Differs from -1, which stands for a file that is not there, so the first answer counts as a
  // change and starts the clock.
  std::int64_t lastSize = -2;
  auto lastGrowth = steady_clock::now();
  for (;;) {
    tick.expires_after(watch.tick);
    co_await tick.async_wait(asio::use_awaitable);
    if (watch.clientGone && watch.clientGone()) co_return std::string("the client has gone");
    // The length is asked on a file worker: a share whose server has gone blocks the call, never the loop.
    auto size = std::make_shared<std::int64_t>(-1);
    std::function<void()> job = [size, watched] {
      struct stat st {};
      if (::stat(watched.c_str(), &st) == 0) *size = static_cast<std::int64_t>(st.st_size);
    };
    const bool answered = co_await runOnFileWorker(std::move(job), seconds(5));
    const auto now = steady_clock::now();
    // Any change of length restarts the clock, a shrinking file included. An unanswered query does
    // not, so a share that stays silent ends in the stall limit. `answered` is tested first
    // because a late job may still be writing the value.
    if (answered && *size != lastSize) {
      lastSize = *size;
      lastGrowth = now;
    } else if (now - lastGrowth >= watch.stallLimit) {
      co_return "its output has not grown for " + std::to_string(duration_cast<seconds>(watch.stallLimit).count()) +
          " s";
    }
  }
}

}  // namespace

// Races the program against watchRun: the one that finishes first decides, and the other is
// cancelled. Either an exit code with the error text or the watch's reason is filled in.
asio::awaitable<WatchedRun> runWatched(std::string program, std::vector<std::string> args, std::string watched,
                                       RunWatch watch) {
  WatchedRun out;
  RunOptions options;
  options.timeout = hours(24);  // bounded by the watch: a run whose output stops growing is killed
  options.maxOutputBytes = 64 * 1024;
  std::variant<ProcessResult, std::string> ended;
  try {
    auto run = runProcess(program, std::move(args), options);
    auto stop = watchRun(std::move(watched), std::move(watch));
    ended = co_await (std::move(run) || std::move(stop));
  } catch (const ProcessError& e) {
    out.startError = e.what();
  }
  if (out.startError) co_return out;
  // The variant follows the order of the operands: 0 is the process, 1 the watch.
  if (ended.index() == 0) {
    auto& r = std::get<0>(ended);
    out.exitCode = r.exitCode;
    out.err = std::move(r.err);
  } else {
    out.stoppedBecause = std::get<1>(ended);
  }
  co_return out;
}

namespace {

void appendAll(std::vector<std::string>& to, std::initializer_list<std::string> items) {
  to.insert(to.end(), items.begin(), items.end());
}

}  // namespace

// Tries the rungs until one run ends well and its file holds a video stream. Gives `out` on
// success; otherwise none, after asking for the removal of whatever stands at that path.
asio::awaitable<std::optional<std::string>> ExportPlan::encodeMp4(std::string root, std::string out, ClipVideo video,
                                                                  EncodeOptions options) const {
  const auto list = writeConcatList(*this, root);
  if (!list) {
    co_await removeFootageFile(out);
    co_return std::nullopt;
  }
  const AudioPresence audio = co_await audioPresence(root);
  // An empty track would hold the muxer back while it waits for audio packets, so only `silent`
  // leaves audio out; unknown keeps it.
  const bool withAudio = audio != AudioPresence::silent;
  bool done = false;
  for (const EncodeRung& rung : encodeRungs(options.hardware)) {
    auto args =
        clipFfmpegArgs(withAudio, duration, *list, rung, 1, video, options.sourceBitsPerSecond, options.sourceHeight);
    // faststart moves the index to the front after encoding, so playback can begin before the
    // whole file has loaded. -y lets a rung overwrite what a failed one left.
    appendAll(args, {"-movflags", "+faststart", "-y", out});
    const std::string program = "ffmpeg";
    const WatchedRun r = co_await runWatched(program, std::move(args), out, options.watch);
    if (r.stoppedBecause) {
      log("clip stopped on " + rung.name + ": " + *r.stoppedBecause);
      // No further rung is tried: a client that has gone or output that has stalled is not the
      // encoder's doing.
      break;
    }
    if (r.startError) {
      log("clip failed on " + rung.name + " (ffmpeg could not start): " + loggable(*r.startError));
    } else if (r.exitCode != 0) {
      log("clip failed on " + rung.name + " (" + std::to_string(r.exitCode) + "): " + loggable(trimmed(r.err)));
    } else {
      // This `video` hides the parameter inside the block only; the copy test after it reads the
      // parameter again.
      const bool video = co_await hasVideoStream(out);
      if (video) {
        done = true;
        if (rung.hardware()) log("clip encoded on " + rung.name);
        break;
      }
      log("clip encoded no video stream on " + rung.name + "; treating as a failure");
    }
    // Software is the last rung, and a copy would give the same result on another one.
    if (!rung.hardware() || video == ClipVideo::copy) break;
  }
  // Removed after the loop because the rungs share one list.
  removeQuietly(*list);
  if (!done) {
    co_await removeFootageFile(out);
    co_return std::nullopt;
  }
  co_return out;
}

// Scales the segments' total size by the share of their length that the plan uses: 60,000,000
// bytes over 120 s and a plan of 30 s give 15,000,000. Negative sizes and lengths count as zero,
// and with no known length the whole size is returned.
std::int64_t ExportPlan::estimatedBytes() const {
  std::int64_t bytes = 0, ms = 0;
  for (const auto& s : segments) {
    bytes += std::max<std::int64_t>(0, s.bytes);
    ms += std::max<std::int64_t>(0, s.durationMs);
  }
  if (ms <= 0) return bytes;
  // Capped at 1 because the plan may be longer than the recorded lengths add up to.
  const double share = std::min(1.0, double(duration_cast<milliseconds>(duration).count()) / double(ms));
  return static_cast<std::int64_t>(double(bytes) * share);
}

// Copies the streams without encoding, so there is one attempt and no rung. Success rests on the
// exit code alone; any other end asks for the removal of `out` and gives none.
asio::awaitable<std::optional<std::string>> ExportPlan::cutCopy(std::string root, std::string out, bool audio,
                                                                RunWatch watch, bool live) const {
  const auto list = writeConcatList(*this, root);
  if (!list) {
    co_await removeFootageFile(out);
    co_return std::nullopt;
  }
  std::vector<std::string> args{"-nostdin", "-loglevel",           "error", "-f",  "concat", "-safe", "0", "-i", *list,
                                "-t",       secondsText(duration), "-c",    "copy"};
  if (!audio) args.push_back("-an");
  // Written front to back (the output taken as unseekable), with the length known ahead in its header; the index
  // that ffmpeg would add at the end by going back is left out.
  // Clusters of a second, handed to the file as ffmpeg's buffer fills (a few hundred kilobytes at a time): a copy
  // runs far faster than the footage's own pace, so a reader sees the file grow at once. Flushing every packet
  // as well made the copy a tenth slower.
  if (live)
    appendAll(args, {"-f", "matroska", "-seekable", "0", "-metadata:s", "DURATION=" + secondsText(duration),
                     "-cluster_time_limit", "1000"});
  appendAll(args, {"-y", out});
  const std::string program = "ffmpeg";
  const WatchedRun r = co_await runWatched(program, std::move(args), out, std::move(watch));
  removeQuietly(*list);
  bool ok = false;
  if (r.stoppedBecause)
    log("export stopped: " + *r.stoppedBecause);
  else if (r.startError)
    log("export failed (ffmpeg could not start): " + loggable(*r.startError));
  else if (r.exitCode != 0)
    log("export failed (" + std::to_string(r.exitCode) + "): " + loggable(trimmed(r.err)));
  else
    ok = true;
  if (!ok) {
    co_await removeFootageFile(out);
    co_return std::nullopt;
  }
  co_return out;
}

// One question and its answer, shared by its askers. `ready` is set to a time that does not come,
// so it works as a signal: cancelling it wakes everyone who waits.
struct KeyframeMemo::Entry {
  explicit Entry(asio::any_io_executor ex) : ready(ex, steady_clock::time_point::max()) {}
  steady_clock::time_point at{};
  bool done = false;
  Answer answer;
  asio::steady_timer ready;
};

KeyframeMemo::KeyframeMemo(milliseconds ttl, std::size_t capacity, Now now)
    : ttl_(ttl), capacity_(capacity), now_(std::move(now)) {}

// A clock passed to the constructor replaces the steady one, which lets expiry be driven without
// waiting.
steady_clock::time_point KeyframeMemo::now() const { return now_ ? now_() : steady_clock::now(); }

// Matches the entry as well as the key: a question that fails after being pushed out must not
// remove a newer one under the same key.
void KeyframeMemo::forget(const std::string& key, const std::shared_ptr<Entry>& which) {
  std::erase_if(order_, [&](const auto& e) { return e.first == key && e.second == which; });
}

// The first caller for a key starts the question and later ones wait for the same entry, so
// simultaneous requests cost one probe. An empty or failed answer reaches those already waiting
// but is not kept, so the next caller asks again.
asio::awaitable<KeyframeMemo::Answer> KeyframeMemo::lookup(std::string path, microseconds time, Ask ask) {
  const auto at = now();
  // Age counts from when the question was asked, not from when it was answered.
  std::erase_if(order_, [&](const auto& e) { return at - e.second->at > ttl_; });
  // Times within one millisecond share a key: 1,500,400 microseconds in a.mkv gives "a.mkv@1500".
  const std::string key = path + "@" + std::to_string(duration_cast<milliseconds>(time).count());
  std::shared_ptr<Entry> entry;
  for (const auto& e : order_)
    if (e.first == key) entry = e.second;
  if (!entry) {
    auto executor = co_await asio::this_coro::executor;
    entry = std::make_shared<Entry>(executor);
    entry->at = at;
    // Appending keeps the oldest at the front, which is where the capacity limit takes from. An
    // entry pushed out still serves its waiters through their own pointers.
    order_.emplace_back(key, entry);
    while (order_.size() > capacity_) order_.erase(order_.begin());
    // The memo lives as long as the process (or the test that made it); the lookup owns its entry.
    asio::co_spawn(executor, ask(), [this, key, entry](std::exception_ptr e, Answer answer) {
      // Set before the cancel, since woken waiters test it.
      entry->done = true;
      if (!e) entry->answer = answer;
      if (e || !answer) forget(key, entry);
      entry->ready.cancel();
    });
  }
  // Testing `done` first matters: a cancel before the wait begins wakes nobody, and the timer
  // would not fire by itself.
  while (!entry->done) {
    boost::system::error_code ec;
    co_await entry->ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return entry->answer;
}

}  // namespace kep
