/*
 * Serves recorded footage: a stitched export to download, a clip for playback, a single indexed
 * file, and an admin's cleanup run. Export and clip both check the window and ffmpeg first, then
 * re-measure rows whose length is in doubt, plan the segments and have ffmpeg copy or encode them.
 * Memos that outlive a request (confirmed five-minute files, the codec per camera, keyframes)
 * spare repeated probing. The footage routes ask whether the recording disk is stalled before they
 * read from it and answer 503 if so. An export writes to a working file in the recordings root,
 * which a shared cleanup object removes.
 */
#include "routes/recordings_footage_routes.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "api/auth.h"
#include "http/file_response.h"
#include "http/kep_error.h"
#include "http/redact.h"
#include "footage/footage_io.h"
#include "footage/segment_files.h"
#include "footage/segment_index.h"
#include "media/media_streams.h"
#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"
#include "platform/host_tools.h"
#include "playback/clip_cut.h"
#include "playback/clip_stream.h"
#include "playback/export_stream.h"
#include "recording/recording_service.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

// Rows found to be a true five minutes long: re-measuring them again would cost an ffprobe per file on every
// playback start for nothing.
std::set<std::string>& confirmedNominal() {
  // Lives as long as the process, so a confirmed file stays confirmed across requests. The paths
  // are those of the index, relative to the recordings root.
  static std::set<std::string> paths;
  return paths;
}

// The camera's rows overlapping [from, to), re-measured before a plan reads their lengths.
asio::awaitable<void> remeasureWindow(const RecordingsApiDeps& d, const std::string& cameraId, UtcTime from,
                                      UtcTime to) {
  // 300,000 ms is five minutes. A row with exactly this length may hold the nominal value or a
  // measured one, and the number alone cannot tell which, so it is measured once to find out.
  constexpr std::int64_t kNominalMs = 300'000;
  std::vector<Segment> overlapping;
  // The window's rows from the index by time: a camera's year of rows is never read for one window.
  for (auto& s : d.segments->inRange(cameraId, from, to))
    if (!(s.durationMs == kNominalMs && confirmedNominal().contains(s.path))) overlapping.push_back(std::move(s));
  // When each row in the window is already confirmed, a playback start costs no more than the
  // index query.
  if (overlapping.empty()) co_return;
  std::vector<std::string> asked;
  // The paths are noted before the call below, which moves the rows away.
  for (const auto& s : overlapping)
    if (s.durationMs == kNominalMs) asked.push_back(s.path);
  co_await d.recording->remeasure(std::move(overlapping));
  // Bounds the memory of a long-running hub. Emptying the set loses nothing but time: the files
  // are measured again when next asked for.
  if (confirmedNominal().size() > 100'000) confirmedNominal().clear();
  // The row is read afresh, as the measuring may have changed it. One that still says 300,000 ms
  // is confirmed; a row with a new length, or one that has gone, is not.
  for (const auto& path : asked)
    if (auto row = d.segments->byPath(path); row && row->durationMs == kNominalMs) confirmedNominal().insert(path);
}

// The codec of the plan's first file: its row, else what was learned for the camera, else ffprobe.
asio::awaitable<std::optional<std::string>> firstCodec(const std::string& cameraId, const Segment& first,
                                                       const std::string& root, std::optional<std::string> probed) {
  // The sources are tried from the cheapest on. What the row itself says beats the memo, which
  // holds one codec for the whole camera.
  if (first.codec) co_return first.codec;
  auto& memo = recordingsCodecMemo();
  if (auto it = memo.find(cameraId); it != memo.end()) co_return it->second;
  // An export passes in the codec it has just probed, while a clip passes none, so only then can
  // the ffprobe below be needed.
  std::optional<std::string> codec = probed;
  const std::string full = root + "/" + first.path;
  if (!codec) codec = co_await videoCodec(full);
  // Only a codec that was found is remembered; after a failed probe the next request tries again.
  if (codec) memo[cameraId] = *codec;
  co_return codec;
}

// Colons are not allowed in file names on some systems, so 09:10:00 becomes 09-10-00.
std::string dashedIso(UtcTime t) {
  std::string s = formatDbTime(t);
  std::replace(s.begin(), s.end(), ':', '-');
  return s;
}

asio::awaitable<Response> exportRoute(const RecordingsApiDeps& d, Request& req) {
  const std::string cameraId = req.params["rawId"];
  const auto from = queryTime(req.queryParam("from"));
  const auto to = queryTime(req.queryParam("to"));
  // Equal times are refused as well, so the window below is never empty.
  if (!from || !to || !(*from < *to))
    co_return errorResponse("from and to are required, as ISO 8601 times, in order", 400);
  // A window of exactly one hour still passes.
  if (*to - *from > hours(1)) co_return errorResponse("an export is at most one hour", 400);
  if (!HostTools::read().ffmpegFound)
    co_return noFfmpegResponse(
        "this Hub has no ffmpeg, so it cannot stitch an export. Install it (apt install ffmpeg) and this works with "
        "no other change.");
  // Asked before the first disk work, so a request gets its 503 at once and does not wait on a
  // disk that hangs.
  if (d.recording->footage().isStalled()) co_return storageHeldResponse();
  co_await remeasureWindow(d, cameraId, *from, *to);
  const std::string q = req.queryParam("quality").value_or("sub");
  const std::optional<std::string> lens = req.queryParam("lens");
  const auto latest = d.segments->latestEnd(cameraId, lens, q);
  // A window reaching past the indexed footage starts 3 s early.
  CameraFootage footage = co_await d.recording->footageFor(cameraId, std::pair{*from - seconds(3), *to});
  const std::string root = d.recording->root();
  // The three extra seconds only widen what was fetched; the plan is still asked for the caller's
  // own start.
  auto plan = co_await planClip(root, std::move(footage.footage), *from, lens, std::move(footage.open), latest, q, *to);
  if (!plan) co_return errorResponse("nothing recorded in that window", 404);
  // Anything but "mp4", a missing format included, gives an mkv, which is cut by copying and not
  // encoded.
  const bool mp4 = req.queryParam("format") == std::optional<std::string>("mp4");
  const std::string ext = mp4 ? "mp4" : "mkv";
  // The camera id and quality come from the request, so control characters are taken out before
  // they reach the log.
  log("export " + withoutControls(cameraId) + " " + withoutControls(q) + " " + ext + " " +
      std::to_string(plan->segments.size()) + " segment(s), " +
      std::to_string(duration_cast<seconds>(plan->duration).count()) + "s");

  Response r;
  r.headers.set("content-type", mp4 ? "video/mp4" : "video/x-matroska");
  r.headers.set("content-disposition", attachmentHeader(fileNameSafe(cameraId) + "_" + dashedIso(*from) + "." + ext));
  // Tells the client where the footage really begins, which need not be the time it asked for.
  r.headers.set("x-nv-start", isoUtc(plan->startsAt()));
  // HEAD learns the headers without an encode.
  if (req.method == "HEAD") co_return r;

  FootageIo& io = d.recording->footage();
  // Asked again, because the disk may have stalled during the waits since the first check.
  if (io.isStalled()) co_return storageHeldResponse();
  // A name nobody can guess, made exclusively: nothing that lies in the root is ever replaced.
  const std::string prefix = ".export-" + cameraDirName(cameraId) + "_" + dashedIso(*from) + "-";
  const std::string suffix = "." + ext;
  const auto out = co_await createWorkingFile(io, root, prefix, suffix);
  if (!out) {
    // An empty result has two causes: a stalled disk is a passing state and gets the 503, anything
    // else is a failure and gets the 500.
    if (io.isStalled()) co_return storageHeldResponse();
    log("export: could not create a working file in " + withoutControls(root));
    co_return errorResponse("the export failed; the hub log says why", 500);
  }
  // Made as soon as the file exists, so the ways out below share one owner for its removal.
  // Handing it to r.hold keeps it alive with the answer.
  auto cleanup = std::make_shared<DeleteWhenDone>(*out);
  RunWatch watch;
  // Passes the client's departure on to the ffmpeg runs, so that work for a closed connection need
  // not go on.
  watch.clientGone = req.clientGone;
  std::optional<std::string> made;
  if (mp4) {
    const std::string firstFile = root + "/" + plan->segments.front().path;
    // One probe gives the codec, bit rate and height; the codec is handed on to firstCodec so that
    // it need not run ffprobe a second time.
    const VideoFacts facts = co_await probeVideo(firstFile);
    const auto codec = co_await firstCodec(cameraId, plan->segments.front(), root, facts.codec);
    const ClipVideo video = clipVideoFor({codec});
    EncodeOptions options;
    options.hardware = co_await videoAccelerationDevice();
    options.sourceBitsPerSecond = facts.bitsPerSecond;
    options.sourceHeight = facts.height;
    options.watch = watch;
    made = co_await plan->encodeMp4(root, *out, video, options);
  } else if (plan->estimatedBytes() > kStreamedExportBytes) {
    // A long export is sent while ffmpeg writes it; its length is known only at its end, so the answer is chunked.
    std::shared_ptr<FileReader> reader = footageReader(d.recording->sharedFootage());
    auto body = co_await streamExport(*plan, root, *out, reader, watch);
    // This branch returns a stream and sets no file body, because the file is still growing and
    // has no final size to announce.
    r.stream = std::move(body);
    r.hold = cleanup;
    co_return r;
  } else {
    // A shorter mkv is finished before the answer starts, so its size is known and can be sent
    // with it.
    made = co_await plan->cutCopy(root, *out, true, watch);
  }
  // A run that failed leaves made empty and the disk is not asked at all; a file whose size cannot
  // be read counts as a failed export too.
  const auto size = made ? co_await io.size(*out) : std::nullopt;
  if (!size) {
    // Waits for the removal, so the partial file is dealt with before the error is sent.
    co_await cleanup->removeNow();
    if (io.isStalled()) co_return storageHeldResponse();
    co_return errorResponse("the export failed; the hub log says why", 500);
  }
  // Removed once the server has it open: nothing stays behind whatever becomes of the answer.
  r.file = FileBody{*out, 0, static_cast<std::uint64_t>(*size), footageReader(d.recording->sharedFootage(), true)};
  r.hold = cleanup;
  co_return r;
}

asio::awaitable<Response> clipRoute(const RecordingsApiDeps& d, Request& req) {
  const std::string cameraId = req.params["rawId"];
  const auto from = queryTime(req.queryParam("from"));
  if (!from) co_return errorResponse("from is required, as an ISO 8601 time", 400);
  // Ten minutes when no usable number is given; a number outside 1 to 3600 is refused and not
  // clamped.
  const std::int64_t secs = strictInteger(req.queryParam("seconds")).value_or(600);
  if (secs < 1 || secs > 3600) co_return errorResponse("seconds must be between 1 and 3600", 400);
  if (!HostTools::read().ffmpegFound)
    co_return noFfmpegResponse(
        "this Hub has no ffmpeg, so it cannot prepare footage for playback. Install it (apt install ffmpeg) and this "
        "works with no other change.");
  if (d.recording->footage().isStalled()) co_return storageHeldResponse();
  const UtcTime to = *from + seconds(secs);
  co_await remeasureWindow(d, cameraId, *from, to);
  const std::string q = req.queryParam("quality").value_or("sub");
  const std::optional<std::string> lens = req.queryParam("lens");
  // Plans from the index alone, without the open footage that an export also takes in.
  auto plan = ExportPlan::plan(d.segments->inRange(cameraId, *from, to, lens, q), *from, lens, q, to);
  if (!plan) co_return errorResponse("nothing recorded in that window", 404);
  const std::string root = d.recording->root();
  // The start may move to a keyframe and the old plan is moved from, so the codec, the start
  // header and the stream must all use the snapped plan.
  ExportPlan snapped = co_await snapToKeyframe(std::move(*plan), root, &recordingsKeyframes());
  const std::optional<std::string> unprobed;
  const auto codec = co_await firstCodec(cameraId, snapped.segments.front(), root, unprobed);
  const ClipVideo video = clipVideoFor({codec});
  std::int64_t speed = strictInteger(req.queryParam("speed")).value_or(1);
  // Faster playback exists only where the video is encoded anyway. speed=16 becomes 10 for a
  // transcode and 1 for a copy; values below 2 are played at 1.
  if (video != ClipVideo::transcode || speed < 2) speed = 1;
  // Encoded at 10 at most; the header says the speed the stream really has.
  speed = std::min<std::int64_t>(speed, 10);

  Response r;
  r.headers.set("content-type", "video/mp4");
  r.headers.set("x-nv-video", std::string(toString(video)));
  r.headers.set("x-nv-speed", std::to_string(speed));
  r.headers.set("x-nv-start", isoUtc(snapped.startsAt()));
  r.headers.set("cache-control", "no-store");
  // The stream is produced while it is sent, so a byte range of it cannot be served; a player
  // seeks by asking for a new "from".
  r.headers.set("accept-ranges", "none");
  if (req.method == "HEAD") co_return r;
  std::optional<std::string> device;
  // The hardware encoder is looked up only when there is something to encode.
  if (video == ClipVideo::transcode) device = co_await videoAccelerationDevice();
  auto stream = co_await streamPlan(std::move(snapped), root, device, video, static_cast<int>(speed));
  if (!stream) co_return errorResponse("could not start that footage; the hub log says why", 500);
  r.stream = std::move(stream);
  co_return r;
}

// True for a path that must not be joined to the root: an empty one, an absolute one, or one with
// a ".." component. "cam/../x" climbs, while "cam/..x" does not, as whole components are compared.
bool climbs(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  std::size_t i = 0;
  // The bound includes size() so that the last component is tested too: in "a/.." the second round
  // starts at 2 and finds "..".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

asio::awaitable<Response> fileRoute(const RecordingsApiDeps& d, Request& req) {
  // Decoded before the check, so that "%2e%2e" is seen as ".." by climbs.
  const std::string path = percentDecode(req.params["rawPath"]);
  // Indexed paths only, found by the primary key; a row that could climb out of the root is never served.
  std::optional<Segment> row;
  if (!climbs(path)) row = d.segments->byPath(path);
  // A climbing path and an unknown one get the same answer.
  if (!row) co_return errorResponse("no such recording", 404);
  if (d.recording->footage().isStalled()) co_return storageHeldResponse();
  const std::string full = d.recording->root() + "/" + row->path;
  const auto limit = std::chrono::milliseconds(5000);
  const FileHealth health = co_await fileHealth(full, limit);
  // Only a file known to be missing gives 410; other findings, such as a check that ran out of its
  // five seconds, go on to serveFile.
  if (std::holds_alternative<FileGone>(health))
    co_return errorResponse("that recording is in the index but not on disk", 410);
  const std::string type = row->kind == SegmentKind::eventImage ? "image/jpeg" : "video/x-matroska";
  Headers none;
  Response r = co_await serveFile(req, full, type, std::move(none), d.recording->sharedFootage());
  co_return r;
}

asio::awaitable<Response> cleanupRoute(const RecordingsApiDeps& d, Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse("only an admin can run a cleanup", 403);
  // The answer waits for the run to end and carries its outcome.
  const CleanupOutcome outcome = co_await d.recording->cleanup(true);
  Json body = outcome.toJson();
  co_return okResponse(std::move(body));
}

}  // namespace

// One memo for the whole process, so a clip asked for again can reuse a keyframe found for an
// earlier request.
KeyframeMemo& recordingsKeyframes() {
  static KeyframeMemo memo(seconds(60), 32);
  return memo;
}

std::optional<UtcTime> queryTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = nv::parseIsoTime(*text);
  if (!t) return std::nullopt;
  // Rounded down to whole milliseconds: .123456 becomes .123. Missing and unreadable text both
  // give no value, which the routes answer with 400.
  return floor<milliseconds>(UtcTime(duration_cast<microseconds>(t->time_since_epoch())));
}

std::string fileNameSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // "cam:1/a" becomes "cam-1-a". Bytes from 0x80 up are kept, so names in other scripts survive
    // until attachmentHeader writes them in both of its forms.
    const bool bad = u < 0x20 || u == 0x7f || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    out += bad ? '-' : c;
  }
  return out;
}

std::string attachmentHeader(std::string_view fileName) {
  // One "-" per character outside printable ASCII: a UTF-8 sequence's continuation bytes add nothing.
  std::string ascii;
  for (char c : fileName) {
    const auto u = static_cast<unsigned char>(c);
    // An "é" is the two bytes C3 A9: the first becomes "-" and the second is skipped here.
    if (u >= 0x80 && u < 0xc0) continue;
    // A double quote would end the quoted name early, so it becomes a single one. Line breaks fall
    // under the control characters and turn into "-", which keeps the name inside its header.
    ascii += (u < 0x20 || u > 0x7e) ? '-' : (c == '"' ? '\'' : c);
  }
  // filename* carries only RFC 5987 attribute characters: a quote or parenthesis is percent-encoded too.
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + uriComponent(fileName);
}

Response noFfmpegResponse(std::string_view text) { return errorResponse(text, 503, Json{{"tool", "ffmpeg"}}); }

Response storageHeldResponse() {
  Headers h;
  // The state passes, so the refusal must not be kept in a cache and repeated once the disk
  // answers again.
  h.set("cache-control", "no-store");
  return errorResponse("the recording disk is not answering. Try again in a moment.", 503, Json::object(), &h);
}

asio::awaitable<std::optional<std::string>> createWorkingFile(FootageIo& io, std::string dir, std::string prefix,
                                                              std::string suffix) {
  std::string description = "creating a working file in " + dir;
  // A call that overran its limit may still create the file later: whichever side comes last removes it.
  struct Made {
    // Shared by the disk call and the coroutine waiting for it. dropped says that the waiter has
    // given up; path is set once the file exists. Both are read and written under the mutex.
    std::mutex mutex;
    bool dropped = false;
    std::optional<std::string> path;
  };
  // Held by shared pointer, and the strings below captured by value, because the call may still be
  // running after this coroutine has returned.
  auto made = std::make_shared<Made>();
  std::function<bool()> op = [dir, prefix, suffix, made] {
    auto path = createExclusiveFile(dir, prefix, suffix);
    // Thrown straight away, while errno still belongs to the failed creation.
    if (!path) throw std::system_error(errno, std::system_category());
    std::lock_guard lock(made->mutex);
    // The waiter gave up first, so nobody will learn this name and the file is removed here.
    if (made->dropped) {
      ::unlink(path->c_str());
    } else {
      made->path = std::move(path);
    }
    return true;
  };
  auto done = co_await io.guard(std::move(op), std::move(description));
  std::lock_guard lock(made->mutex);
  if (done) co_return made->path;
  // Under the lock one of two orders holds. Either the file is already there and is removed below,
  // or it comes later and the call finds dropped set and unlinks it itself.
  made->dropped = true;
  // The removal is handed off and not waited for, since the disk may be the very reason the call
  // overran.
  if (made->path) removeFootageFileLater(*made->path);
  co_return std::nullopt;
}

Handler recordingsExportRoute(std::shared_ptr<const RecordingsApiDeps> deps) {
  // The route takes the deps by reference, and it is this handler's shared pointer that keeps them
  // alive, so the handler must outlast its running requests. The three handlers below work the
  // same way.
  return [deps](Request& req) { return exportRoute(*deps, req); };
}
Handler recordingsClipRoute(std::shared_ptr<const RecordingsApiDeps> deps) {
  return [deps](Request& req) { return clipRoute(*deps, req); };
}
Handler recordingsFileRoute(std::shared_ptr<const RecordingsApiDeps> deps) {
  return [deps](Request& req) { return fileRoute(*deps, req); };
}
Handler recordingsCleanupRoute(std::shared_ptr<const RecordingsApiDeps> deps) {
  return [deps](Request& req) { return cleanupRoute(*deps, req); };
}

}  // namespace kep
