/*
 * Lists, cuts, serves, plays and deletes clips, each a Matroska file in the clips folder with one
 * index row whose path ends in the clip's id. One Clips object is shared by the route handlers,
 * which find the row first and then go to the disk. A cut is made in hidden working files and gets
 * its final name and its row only at the end. readoptClips works the other way round and rebuilds
 * rows from file names, so clipFileName and clipNameParts must agree on the format. The disk may
 * stop answering, so handlers test for a stall before and after long steps.
 */
#include "routes/clips_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "http/file_response.h"
#include "http/kep_error.h"
#include "routes/recordings_footage_routes.h"
#include "http/redact.h"
#include "cameras/camera_service.h"
#include "footage/duration_probe.h"
#include "footage/file_workers.h"
#include "footage/footage_io.h"
#include "footage/segment_files.h"
#include "footage/segment_index.h"
#include "media/media_streams.h"
#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "platform/host_tools.h"
#include "playback/clip_cut.h"
#include "playback/clip_stream.h"
#include "recording/recording_service.h"
#include "state/recording_repository.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

// UTC cut down to the whole second, with hyphens in the time so that it can stand in a file name:
// 12:00:05.900 ends in "T12-00-05". clipNameParts and clipDownloadName count on its fixed
// positions, 19 characters for a four-digit year.
std::string secondText(UtcTime t) {
  const auto s = floor<seconds>(t);
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{s - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

class Clips {
 public:
  explicit Clips(ClipsApiDeps deps) : d(std::move(deps)) {}

  // Asked anew on every call, so a root that changes while the hub runs is picked up by the next
  // request. Handlers that need it over several steps keep one copy.
  std::string dir() const { return d.root ? d.root() : d.recording->root(); }
  std::string clipsDir() const { return dir() + "/clips"; }

  // The id is a file name looked up in the index, not on the disk. A row of another kind counts as
  // none, so the clip routes cannot serve or delete a recording segment.
  std::optional<Segment> rowOf(const std::string& id) const {
    auto row = d.segments->byPath("clips/" + id);
    if (!row || row->kind != SegmentKind::clip) return std::nullopt;
    return row;
  }

  // Falls back to the id, since a clip can outlast its camera.
  std::string cameraName(const std::string& cameraId) const {
    if (auto camera = d.cameras ? d.cameras->byId(cameraId) : std::nullopt) return camera->name;
    return cameraId;
  }

  asio::awaitable<Json> clipJson(const Segment& row) const {
    // "clips/a.mkv" gives the id "a.mkv", the same text rowOf puts behind "clips/" again.
    const std::string id = row.path.substr(row.path.rfind('/') + 1);
    const std::string encoded = uriComponent(id);
    Json j = Json::object();
    j["id"] = id;
    j["cameraId"] = row.cameraId;
    j["camera"] = cameraName(row.cameraId);
    j["start"] = isoUtc(row.start);
    j["durationMs"] = row.durationMs;
    j["bytes"] = row.bytes;
    if (row.lens) j["lens"] = *row.lens;
    j["url"] = "/api/v1/clips/" + encoded + "/file";
    j["play"] = "/api/v1/clips/" + encoded + "/play";
    const std::string posterPath = dir() + "/" + row.path + ".jpg";
    // A disk that gives no answer counts as no poster: the clip is still listed, with a null in
    // place of the link.
    const auto poster = co_await d.recording->footage().exists(posterPath);
    j["poster"] = poster.value_or(false) ? Json("/api/v1/clips/" + encoded + "/poster.jpg") : Json(nullptr);
    co_return j;
  }

  asio::awaitable<Response> list(Request& req) {
    // Answered from the index alone, without reading the rows or asking the disk about posters.
    if (req.queryParam("count")) co_return okResponse(Json{{"count", d.segments->clipCount()}});
    std::vector<Segment> rows;
    for (auto& s : d.segments->all())
      if (s.kind == SegmentKind::clip) rows.push_back(std::move(s));
    // Newest first. Clips with the same start keep the order of the index.
    std::stable_sort(rows.begin(), rows.end(), [](const Segment& a, const Segment& b) { return a.start > b.start; });
    Json clips = Json::array();
    for (const auto& row : rows) {
      Json j = co_await clipJson(row);
      clips.push_back(std::move(j));
    }
    co_return okResponse(Json{{"clips", std::move(clips)}});
  }

  // The poster still, 1 s into the clip, at most 640 pixels wide; true once it lies at `poster`.
  static asio::awaitable<bool> makePoster(FootageIo& io, std::string clip, std::string poster, RunWatch watch) {
    // The seek stands before -i, so ffmpeg jumps in the input rather than decoding up to that
    // point. The quotes are for ffmpeg's filter parser, to which a bare comma would end the
    // filter. -2 keeps the proportions with an even height, and -y is needed because the working
    // file already exists.
    std::vector<std::string> args{
        "-nostdin", "-loglevel", "error", "-ss", "1", "-i", clip, "-frames:v", "1", "-vf", "scale='min(640,iw)':-2",
        "-q:v",     "4",         "-y",    poster};
    const std::string program = "ffmpeg";
    const WatchedRun r = co_await runWatched(program, std::move(args), poster, std::move(watch));
    if (r.startError || r.stoppedBecause || r.exitCode != 0) co_return false;
    // ffmpeg can exit with 0 without writing a frame, for instance when the clip is shorter than
    // the seek, so the file must also hold bytes.
    const auto size = co_await io.size(poster);
    co_return size.value_or(0) > 0;
  }

  // Goes from cheap checks to dear steps: the body, the tools, the plan, then the cut into working
  // files, its length and still, and last the renames and the index row. An early return up to the
  // working files leaves nothing to tidy, and after that failures go through refuse.
  asio::awaitable<Response> cut(Request& req) {
    // With exceptions turned off a broken body comes back as a discarded value, which is tested
    // next.
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) co_return errorResponse("body must be JSON", 400);
    if (!body.is_object()) co_return errorResponse("body must be a JSON object", 400);
    // Gives queryTime text whatever the JSON type, so a time sent as a number reads like the same
    // digits in a string. A missing key and a null both become "null".
    auto textOf = [&](const char* key) -> std::string {
      auto it = body.find(key);
      if (it == body.end()) return "null";
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    std::string cameraId;
    if (auto it = body.find("cameraId"); it != body.end() && it->is_string()) cameraId = it->get<std::string>();
    const auto from = queryTime(textOf("from"));
    const auto to = queryTime(textOf("to"));
    if (cameraId.empty() || !from || !to) co_return errorResponse("cameraId, from and to are required", 400);
    std::optional<std::string> quality, lens;
    for (const auto& [key, slot] :
         {std::pair<const char*, std::optional<std::string>*>{"quality", &quality}, {"lens", &lens}}) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) continue;
      if (!it->is_string()) co_return errorResponse(std::string(key) + " must be text", 400);
      *slot = it->get<std::string>();
    }
    // Equal times are refused as well, while a window of exactly one hour is still allowed by the
    // next check.
    if (!(*from < *to)) co_return errorResponse("from must be before to", 400);
    if (*to - *from > hours(1)) co_return errorResponse("a clip is at most an hour", 400);
    if (!HostTools::read().ffmpegFound)
      co_return noFfmpegResponse(
          "this Hub has no ffmpeg, so it cannot cut a clip. Install it (apt install ffmpeg) and this works with no "
          "other change.");
    if (d.recording->footage().isStalled()) co_return storageHeldResponse();
    // The window's rows from the index by time: a camera's year of rows is never read for one cut.
    std::vector<Segment> overlapping = d.segments->inRange(cameraId, *from, *to);
    // Awaited before footageFor, so that the plan is built from what is read after the rows were
    // measured again.
    if (!overlapping.empty()) co_await d.recording->remeasure(std::move(overlapping));
    const std::string q = quality.value_or("sub");
    const auto latest = d.segments->latestEnd(cameraId, lens, q);
    // Asks for 3 s more ahead of the window: a cut from 12:00:00 looks at footage from 11:59:57
    // on. The end is not widened.
    CameraFootage footage = co_await d.recording->footageFor(cameraId, std::pair{*from - seconds(3), *to});
    const std::string root = dir();
    auto plan =
        co_await planClip(root, std::move(footage.footage), *from, lens, std::move(footage.open), latest, q, *to);
    // No plan has two answers. If the window ends after the camera's last indexed moment, taken
    // over all lenses and qualities, it is 409 with that moment, so a client can try again later.
    // With footage up to 12:10, a cut to 12:12 gets the 409 and a cut to 12:05 the 404.
    if (!plan) {
      const std::optional<UtcTime> end = d.segments->latestEnd(cameraId);
      if (end && *to > *end)
        co_return errorResponse(
            "that moment is still being written. The Hub indexes a segment when it closes, so the last few minutes "
            "cannot be cut yet.",
            409, Json{{"recordedUpTo", isoUtc(*end)}});
      co_return errorResponse("nothing recorded in that window", 404);
    }
    // Needs a plan with at least one segment. Its lens goes into the name and the row, so a
    // request without a lens still records which one was cut.
    const Segment& first = plan->segments.front();
    const std::string name = clipFileName(cameraId, first.lens, *from);
    const std::string folder = clipsDir();
    FootageIo& io = d.recording->footage();
    // Tested again because the planning above has waited several times since the first test.
    if (io.isStalled()) co_return storageHeldResponse();
    const bool made = co_await io.createDirectory(folder);
    if (!made)
      co_return io.isStalled() ? storageHeldResponse()
                               : errorResponse("could not cut that clip; the hub log says why", 500);

    // Cut beside the clip under a name nobody can guess; moved over an earlier clip of that name only once done.
    const std::string prefix = ".cut-", mkv = ".mkv", jpg = ".jpg";
    // The leading dot matters: readoptClips skips such names, so a working file left by a crash
    // never becomes a clip.
    const auto cutPath = co_await createWorkingFile(io, folder, prefix, mkv);
    std::optional<std::string> posterPath;
    if (cutPath) posterPath = co_await createWorkingFile(io, folder, prefix, jpg);
    // These guards own the working files from here on. Once a file has been moved to its final
    // name its guard's path is cleared, which ends that ownership.
    auto dropCut = std::make_shared<DeleteWhenDone>(cutPath.value_or(""));
    auto dropPoster = std::make_shared<DeleteWhenDone>(posterPath.value_or(""));
    // What failed leaves no working file behind by the time it answers.
    auto refuse = [&]() -> asio::awaitable<Response> {
      co_await dropCut->removeNow();
      co_await dropPoster->removeNow();
      co_return io.isStalled() ? storageHeldResponse()
                               : errorResponse("could not cut that clip; the hub log says why", 500);
    };
    if (!cutPath || !posterPath) {
      log("clip: could not create a working file in " + withoutControls(folder));
      co_return co_await refuse();
    }
    RunWatch watch;
    // Carries the client's state into the cut and the still, so that both can end early once
    // nobody waits for the answer.
    watch.clientGone = req.clientGone;
    // Sound is kept when there are no settings to ask.
    const bool audio = d.settings ? d.settings->clipAudio() : true;
    const auto cutDone = co_await plan->cutCopy(root, *cutPath, audio, watch);
    if (!cutDone) co_return co_await refuse();
    const auto size = co_await io.size(*cutPath);
    if (!size) co_return co_await refuse();
    const std::int64_t bytes = *size;
    DurationProbeOptions probe;
    const auto measured = co_await probeDurationMs(*cutPath, std::move(probe));
    // A failed still does not fail the cut. The clip is kept and clipJson then reports its poster
    // as null.
    const bool poster = co_await makePoster(io, *cutPath, *posterPath, watch);

    const std::string finalPath = folder + "/" + name;
    const std::string finalPoster = finalPath + ".jpg";
    if (poster) {
      // Only a completed move clears the guard. Otherwise the still remains a working file and is
      // removed further down.
      if (co_await io.rename(*posterPath, finalPoster)) dropPoster->path.clear();
    } else {
      // The earlier clip's still would show other footage.
      co_await io.deleteFile(finalPoster);
    }
    if (!co_await io.rename(*cutPath, finalPath)) {
      log("clip: could not move the cut to " + withoutControls(finalPath) + ": " +
          io.lastError().value_or("the disk refused"));
      co_return co_await refuse();
    }
    dropCut->path.clear();
    co_await dropPoster->removeNow();

    Segment row;
    row.cameraId = cameraId;
    // The row takes the plan's start, while the file name carries the time that was asked for. The
    // two may differ.
    row.start = plan->startsAt();
    // Falls back to the planned length when the finished file could not be measured.
    row.durationMs = measured.value_or(duration_cast<milliseconds>(plan->duration).count());
    row.bytes = bytes;
    row.path = "clips/" + name;
    row.kind = SegmentKind::clip;
    row.quality = first.quality;
    row.lens = first.lens;
    row.codec = first.codec;
    // The same camera, lens and second give the same path, and the file there has just been
    // replaced. Without this the index would hold two rows for one file.
    d.segments->deleteByPath(row.path);
    d.segments->add(row);
    log("clip kept: " + withoutControls(row.path) + " (" + std::to_string(bytes) + " bytes)");
    Json clip = co_await clipJson(row);
    co_return okResponse(Json{{"clip", std::move(clip)}});
  }

  // The checks shared by the file and play routes: none to go on, else the answer.
  asio::awaitable<std::optional<Response>> unservable(const Segment& row, bool dropGone) {
    if (d.recording->footage().isStalled()) co_return storageHeldResponse();
    const std::string full = dir() + "/" + row.path;
    const auto limit = std::chrono::milliseconds(5000);
    const FileHealth health = co_await fileHealth(full, limit);
    std::optional<Response> r;
    if (std::holds_alternative<FileStalled>(health)) {
      Headers h;
      // The stall may pass in a moment, so no cache may keep this answer.
      h.set("cache-control", "no-store");
      r = errorResponse("the recording disk is not answering. Try again in a moment.", 503, Json::object(), &h);
    } else if (const auto* u = std::get_if<FileUnreadable>(&health)) {
      r = errorResponse("the recording disk is not answering (" + u->reason +
                            "). The clip is still kept, and this will work once the disk is back.",
                        503);
    } else if (std::holds_alternative<FileEmpty>(health)) {
      r = errorResponse("that clip is empty; the export did not finish. Cut it again.", 410);
    } else if (std::holds_alternative<FileGone>(health)) {
      if (dropGone) d.segments->deleteByPath(row.path);
      r = errorResponse("that clip is no longer on the disk", 410);
    }
    co_return r;
  }

  asio::awaitable<Response> file(Request& req) {
    const auto row = rowOf(req.params["rawId"]);
    if (!row) co_return errorResponse("no such clip", 404);
    auto refused = co_await unservable(*row, true);
    if (refused) co_return std::move(*refused);
    Headers extra;
    // The offset comes from the client, so the file name can show its local time. Without one the
    // name shows UTC.
    extra.set("content-disposition",
              attachmentHeader(clipDownloadName(cameraName(row->cameraId), row->start,
                                                strictInteger(req.queryParam("offsetMinutes")))));
    const std::string full = dir() + "/" + row->path;
    const std::string type = "video/x-matroska";
    Response r = co_await serveFile(req, full, type, extra, d.recording->sharedFootage());
    co_return r;
  }

  // Offers the clip as MP4 in one of two ways. A video that can be copied is repacked into a
  // working file and sent with its size, anything else is encoded while it is sent.
  asio::awaitable<Response> play(Request& req) {
    const auto row = rowOf(req.params["rawId"]);
    if (!row) co_return errorResponse("no such clip", 404);
    auto refused = co_await unservable(*row, false);
    if (refused) co_return std::move(*refused);
    if (!HostTools::read().ffmpegFound) co_return noFfmpegResponse("this Hub has no ffmpeg, so it cannot play a clip.");
    const std::string root = dir();
    std::optional<std::string> codec = row->codec;
    const std::string full = root + "/" + row->path;
    // Rows made by readoptClips carry no codec, so for those the file itself is asked.
    if (!codec) codec = co_await videoCodec(full);
    const ClipVideo video = clipVideoFor({codec});
    // Wraps the one clip as a plan with a single segment, so that playing uses the same encoding
    // calls as a plan made from recordings.
    ExportPlan plan;
    plan.segments = {*row};
    plan.duration = milliseconds(row->durationMs);
    Response r;
    r.headers.set("content-type", "video/mp4");
    r.headers.set("x-nv-video", std::string(toString(video)));
    if (video == ClipVideo::transcode) {
      // The length of a stream encoded on the way is not known beforehand, so a client cannot ask
      // for parts of it.
      r.headers.set("accept-ranges", "none");
      r.headers.set("cache-control", "no-store");
    }
    // HEAD learns the headers without an encode.
    if (req.method == "HEAD") co_return r;
    if (video == ClipVideo::copy) {
      FootageIo& io = d.recording->footage();
      const std::string folder = clipsDir(), prefix = ".play-", suffix = ".mp4";
      const auto out = co_await createWorkingFile(io, folder, prefix, suffix);
      if (!out) co_return io.isStalled() ? storageHeldResponse() : errorResponse("could not prepare that clip", 500);
      // Made right after the file, so that any way out from here on removes it.
      auto drop = std::make_shared<DeleteWhenDone>(*out);
      EncodeOptions options;
      options.watch.clientGone = req.clientGone;
      const auto made = co_await plan.encodeMp4(root, *out, ClipVideo::copy, options);
      // A failed encode and a file without a size end in the same branch. The size is needed for
      // the body that follows.
      const auto size = made ? co_await io.size(*out) : std::nullopt;
      if (!size) {
        co_await drop->removeNow();
        co_return io.isStalled() ? storageHeldResponse() : errorResponse("could not prepare that clip", 500);
      }
      r.file = FileBody{*out, 0, static_cast<std::uint64_t>(*size), footageReader(d.recording->sharedFootage(), true)};
      // Hands the guard to the response. Without this it would go away when the function returns
      // and delete the file before it was sent.
      r.hold = drop;
      co_return r;
    }
    const auto device = co_await videoAccelerationDevice();
    auto stream = co_await streamPlan(plan, root, device, ClipVideo::transcode, 1);
    if (!stream) co_return errorResponse("could not start that clip", 500);
    r.stream = std::move(stream);
    co_return r;
  }

  asio::awaitable<Response> poster(Request& req) {
    const auto row = rowOf(req.params["rawId"]);
    std::optional<bool> exists;
    const std::string full = row ? dir() + "/" + row->path + ".jpg" : std::string();
    // No row, no file and a disk that does not answer all end in the same 404.
    if (row) exists = co_await d.recording->footage().exists(full);
    if (!exists.value_or(false)) co_return errorResponse("no still for that clip", 404);
    Headers extra;
    extra.set("cache-control", "public, max-age=86400");
    const std::string type = "image/jpeg";
    Response r = co_await serveFile(req, full, type, extra, d.recording->sharedFootage());
    co_return r;
  }

  // Deletes the file first and the row last. If the disk refuses, the row is untouched and the
  // clip stays listed, so the request can be made again. The other order could leave a file that
  // no route can reach.
  asio::awaitable<Response> remove(Request& req) {
    const std::string id = req.params["rawId"];
    const auto row = rowOf(id);
    if (!row) co_return errorResponse("no such clip", 404);
    const std::string full = dir() + "/" + row->path;
    FootageIo& io = d.recording->footage();
    const Removal removal = co_await io.remove(full);
    if (removal == Removal::failed) {
      const std::string reason = io.lastError().value_or("the disk did not answer");
      log("clip not deleted: " + withoutControls(row->path) + " (" + reason + ")");
      co_return errorResponse("the recording disk would not delete it (" + reason + "). The clip is still kept.", 503);
    }
    const std::string poster = full + ".jpg";
    // The outcome is not looked at: a clip may have no still, and a leftover one must not stop the
    // clip from being deleted.
    co_await io.remove(poster);
    d.segments->deleteByPath(row->path);
    log("clip deleted: " + withoutControls(row->path));
    co_return okResponse(Json{{"deleted", id}});
  }

  // cameras, settings and root may be empty and are tested before use. recording and segments are
  // used untested and must be set.
  ClipsApiDeps d;
};

// "<stem>_YYYY-MM-DDTHH-MM-SS.mkv": the stem and the time, or none.
std::optional<std::pair<std::string, std::string>> clipNameParts(std::string_view name) {
  constexpr std::string_view kExt = ".mkv";
  constexpr std::size_t kTime = 19;  // YYYY-MM-DDTHH-MM-SS
  // The 2 stands for the underscore and at least one character of stem. The shortest name is 25
  // long, such as "a_2024-05-01T12-00-00.mkv".
  if (!name.ends_with(kExt) || name.size() < kExt.size() + kTime + 2) return std::nullopt;
  const std::string_view base = name.substr(0, name.size() - kExt.size());
  // Taken from the end, because the stem may hold underscores of its own:
  // "cam_1_2024-05-01T12-00-00.mkv" has the stem "cam_1".
  const std::string_view time = base.substr(base.size() - kTime);
  if (base[base.size() - kTime - 1] != '_') return std::nullopt;
  for (std::size_t i = 0; i < time.size(); ++i) {
    const char c = time[i];
    // Checks the shape only: hyphens at 4, 7, 13 and 16, a T at 10, digits elsewhere. A month 13
    // passes here and is left to the time parser.
    const bool want = i == 4 || i == 7 || i == 13 || i == 16 ? c == '-' : i == 10 ? c == 'T' : (c >= '0' && c <= '9');
    if (!want) return std::nullopt;
  }
  return std::pair{std::string(base.substr(0, base.size() - kTime - 1)), std::string(time)};
}

}  // namespace

std::string clipFileName(std::string_view cameraId, const std::optional<std::string>& lens, UtcTime from) {
  std::string name = cameraDirName(cameraId) + "_";
  if (lens) name += fileNameSafe(*lens) + "_";
  return name + secondText(from) + ".mkv";
}

// The offset is added to the UTC start before it is written out. "Porch" at 2024-05-01 22:30:00
// with 120 minutes becomes "Porch 2024-05-02 00-30-00.mkv".
std::string clipDownloadName(std::string_view cameraName, UtcTime start, std::optional<std::int64_t> offsetMinutes) {
  std::string label = nv::text::collapseBlanks(fileNameSafe(cameraName));
  if (label.empty()) label = "clip";
  // An offset beyond any zone is still applied, only kept within what a date can show.
  const std::int64_t offset = std::clamp<std::int64_t>(offsetMinutes.value_or(0), -100'000'000, 100'000'000);
  std::string when = secondText(start + minutes(offset));
  when[10] = ' ';
  return label + " " + when + ".mkv";
}

GroupHandler clipsApiRouter(ClipsApiDeps deps) {
  // Each handler holds a share of this object. That keeps it alive while the router exists, which
  // the member coroutines need, as they work through its bare this pointer.
  auto clips = std::make_shared<Clips>(std::move(deps));
  auto router = std::make_shared<Router>();
  router->add("GET", "/", [clips](Request& req) { return clips->list(req); });
  router->add("POST", "/", [clips](Request& req) { return clips->cut(req); });
  router->add("GET", "/<rawId>/poster.jpg", [clips](Request& req) { return clips->poster(req); });
  router->add("GET", "/<rawId>/file", [clips](Request& req) { return clips->file(req); });
  router->add("GET", "/<rawId>/play", [clips](Request& req) { return clips->play(req); });
  router->add("DELETE", "/<rawId>", [clips](Request& req) { return clips->remove(req); });
  return [router](Request& req) { return router->dispatch(req); };
}

// Gives the files in the clips folder their index rows back and returns how many were added. The
// ids and the root are taken by value because the coroutine lives on after the call. The index is
// only referred to and must outlast it.
asio::awaitable<int> readoptClips(std::set<std::string> cameraIds, std::string root, SegmentIndex& index) {
  const std::string folder = root + "/clips";
  // Listed on a file worker: the recordings may lie on a share whose server has gone.
  // Each file's name and size.
  auto names = std::make_shared<std::optional<std::vector<std::pair<std::string, std::int64_t>>>>();
  std::function<void()> job = [names, folder] {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A missing folder is an ordinary start without clips and gives an empty list. A symbolic link
    // in its place is not followed and counts as missing.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
      names->emplace();
      return;
    }
    std::vector<std::pair<std::string, std::int64_t>> found;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
      if (ec) return;
      std::error_code typeError;
      // Looks at the entry itself, so links are skipped along with folders.
      if (it->symlink_status(typeError).type() != fs::file_type::regular) continue;
      std::error_code sizeError;
      const auto size = it->file_size(sizeError);
      if (!sizeError) found.emplace_back(it->path().filename().string(), static_cast<std::int64_t>(size));
    }
    *names = std::move(found);
  };
  const bool listed = co_await runOnFileWorker(std::move(job), seconds(10));
  // The test of listed comes first on purpose: after a timeout the job may still be writing to
  // names, which must not be read then.
  if (!listed || !*names) co_return 0;
  const std::vector<std::string> ids(cameraIds.begin(), cameraIds.end());
  int count = 0;
  for (const auto& [name, size] : **names) {
    // Passes over the working files of cut and play, whose names start with ".cut-" and ".play-".
    if (name.starts_with(".")) continue;
    const std::string path = "clips/" + name;
    // One look-up by path per file: the clip rows are not indexed by kind, so asking for them all would read
    // every row of the index (months of footage) while the start waits.
    if (index.contains(path)) continue;
    // Stills drop out here, as their names end in ".mkv.jpg".
    const auto parts = clipNameParts(name);
    if (!parts) continue;
    // The known camera ids are handed along because the stem alone does not show where the camera
    // ends and the lens begins.
    const ClipStem stem = splitClipStem(parts->first, ids);
    std::string t = parts->second;
    // Turns the file form back into a time: "2024-05-01T12-30-05" becomes "2024-05-01T12:30:05",
    // and the parser gets it with ".000Z" behind it.
    t[13] = ':';
    t[16] = ':';
    const auto start = parseDbTime(t + ".000Z");
    if (!start) continue;
    const std::string full = root + "/" + path;
    DurationProbeOptions probe;
    const auto ms = co_await probeDurationMs(full, std::move(probe));
    // A file whose length cannot be read gets no row. It stays on the disk and is tried again at
    // the next run.
    if (!ms) continue;
    Segment row;
    row.cameraId = stem.cameraId;
    row.lens = stem.lens;
    row.start = *start;
    row.durationMs = *ms;
    row.bytes = size;
    row.path = path;
    row.kind = SegmentKind::clip;
    // The name does not tell the quality, so the default of a cut is entered. The codec stays
    // unset, and play finds it out from the file.
    row.quality = "sub";
    index.add(row);
    log("clip re-adopted: " + withoutControls(path));
    ++count;
  }
  co_return count;
}

void addClipsRoutes(Router& router, ClipsApiDeps deps) {
  router.mount("/api/v1/clips", clipsApiRouter(std::move(deps)));
}

}  // namespace kep
