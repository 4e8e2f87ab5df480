#pragma once
// Footage out of the segment files: the stretch of files that covers a window, the ffmpeg concat list over it,
// the probes of a file's video and audio, the encode ladder (VAAPI first when the host has it, software last),
// the one builder of ffmpeg arguments every reader shares, the MP4 encode and the Matroska cut, and the memo of
// recent keyframe lookups.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "footage/segment_index.h"

namespace kep {

enum class ClipVideo { copy, transcode };
enum class AudioPresence { delivers, none, silent, unknown };

std::string_view toString(ClipVideo video) noexcept;  // "copy", "transcode"

struct EncodeRung {
  std::string name;
  std::optional<std::string> device;
  std::optional<std::string> encoderSuffix;

  std::string encoder() const { return encoderSuffix ? "h264_" + *encoderSuffix : "libx264"; }
  bool hardware() const { return encoderSuffix.has_value(); }
  static EncodeRung software() { return EncodeRung{"software", std::nullopt, std::nullopt}; }
  bool operator==(const EncodeRung&) const = default;
};

struct VideoFacts {
  std::optional<std::int64_t> bitsPerSecond;
  std::optional<std::string> codec;
  std::optional<std::int64_t> height;
  bool operator==(const VideoFacts&) const = default;
};

// What stops a run of ffmpeg besides its own end: the client that asked has gone, or the output file has not
// grown for the stall limit. Its output is removed then.
struct RunWatch {
  std::function<bool()> clientGone;  // empty: nobody to lose
  std::chrono::milliseconds stallLimit{std::chrono::seconds(60)};
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
};

struct EncodeOptions {
  std::optional<std::string> hardware;  // the VAAPI device, or none
  std::optional<std::int64_t> sourceBitsPerSecond;
  std::optional<std::int64_t> sourceHeight;
  RunWatch watch;
};

struct ExportPlan {
  std::vector<Segment> segments;  // by start, then path: one camera, one quality, one lens
  std::chrono::microseconds inpoint{0};
  std::chrono::microseconds duration{0};

  // The rows of that quality (and lens) overlapping [from, to), or none when nothing of them lies inside. A row
  // whose path holds a control character is left out with a log line: a line break would add lines to the list.
  static std::optional<ExportPlan> plan(const std::vector<Segment>& segments, UtcTime from,
                                        const std::optional<std::string>& lens, std::string_view quality, UtcTime to);
  UtcTime startsAt() const;
  // The in point moved back to an earlier keyframe; the window's end stays.
  ExportPlan withInpoint(std::chrono::microseconds keyframe) const;
  std::string concatList(std::string_view root) const;

  boost::asio::awaitable<AudioPresence> audioPresence(std::string root) const;
  // `out` once a finished file with a video stream lies there; none (reason logged, output removed) otherwise.
  boost::asio::awaitable<std::optional<std::string>> encodeMp4(std::string root, std::string out, ClipVideo video,
                                                               EncodeOptions options = {}) const;
  // `live`: Matroska written front to back, never going back (its length is written ahead, its index left out),
  // so that what lies in `out` may be sent while ffmpeg writes.
  boost::asio::awaitable<std::optional<std::string>> cutCopy(std::string root, std::string out, bool audio = true,
                                                             RunWatch watch = {}, bool live = false) const;
  // The bytes of footage the plan takes, from the rows' sizes in proportion to the time it takes of them.
  std::int64_t estimatedBytes() const;
};

ClipVideo clipVideoFor(const std::vector<std::optional<std::string>>& codecs);
VideoFacts videoFactsFromOutput(std::string_view output);
boost::asio::awaitable<VideoFacts> probeVideo(std::string path);
boost::asio::awaitable<std::optional<std::string>> videoCodec(std::string path);
boost::asio::awaitable<bool> hasVideoStream(std::string path);
// ffprobe's packet counts of the audio streams, read as the presence of audio.
AudioPresence audioPresenceFromOutput(std::string_view output);

// The host's encode device, when its profile is known within 2 s.
boost::asio::awaitable<std::optional<std::string>> videoAccelerationDevice();
std::vector<EncodeRung> encodeRungs(const std::optional<std::string>& device);
std::string targetBitrate(std::optional<std::int64_t> sourceHeight, std::optional<std::int64_t> sourceBitsPerSecond);
// Seconds with three decimals from whole milliseconds.
std::string secondsText(std::chrono::microseconds d);
std::vector<std::string> clipFfmpegArgs(bool withAudio, std::chrono::microseconds duration, const std::string& listPath,
                                        const EncodeRung& rung, int speed, ClipVideo video,
                                        std::optional<std::int64_t> sourceBitsPerSecond = std::nullopt,
                                        std::optional<std::int64_t> sourceHeight = std::nullopt);

// The folder of the hub's own that holds concat lists (owner-only); set by the daemon, a temporary one otherwise.
void setClipWorkDir(std::string dir);
std::string clipWorkDir();
// A new file with a name nobody could have guessed, created exclusively (0600) with `content`; none on failure.
std::optional<std::string> createExclusiveFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                               std::string_view content = {});
// A concat list of the plan in the work folder; none (logged) when it cannot be written.
std::optional<std::string> writeConcatList(const ExportPlan& plan, std::string_view root);
// Outside text (a file name, ffmpeg's own words) as it may be logged: controls replaced, bounded.
std::string loggable(std::string_view s, std::size_t max = 2000);
std::string_view trimmed(std::string_view s);
void removeQuietly(const std::string& path) noexcept;
// A file in the recordings removed on a file worker, waited for at most 10 s: the share may hang.
boost::asio::awaitable<void> removeFootageFile(std::string path);
// The same without waiting; when every worker is stuck the file stays for the start-up sweep.
void removeFootageFileLater(const std::string& path) noexcept;

// Owns a working file in the recordings: it goes (on a file worker) when the last holder lets go. Never copied,
// so no copy deletes it early.
struct DeleteWhenDone {
  explicit DeleteWhenDone(std::string p) : path(std::move(p)) {}
  DeleteWhenDone(const DeleteWhenDone&) = delete;
  DeleteWhenDone& operator=(const DeleteWhenDone&) = delete;
  ~DeleteWhenDone() {
    if (!path.empty()) removeFootageFileLater(path);
  }
  // Removes it now and waits for that, so the answer that follows finds it gone.
  boost::asio::awaitable<void> removeNow() {
    std::string p = std::move(path);
    path.clear();
    if (!p.empty()) co_await removeFootageFile(std::move(p));
  }
  std::string path;
};

// Runs a program to its end, stopped early (killed) as the watch says; `watched` is the output file.
struct WatchedRun {
  int exitCode = -1;
  std::string err;
  std::optional<std::string> stoppedBecause;  // why it was stopped early
  std::optional<std::string> startError;      // it could not start
};
boost::asio::awaitable<WatchedRun> runWatched(std::string program, std::vector<std::string> args, std::string watched,
                                              RunWatch watch);

class KeyframeMemo {
 public:
  using Answer = std::optional<std::chrono::microseconds>;
  using Ask = std::function<boost::asio::awaitable<Answer>()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit KeyframeMemo(std::chrono::milliseconds ttl = std::chrono::seconds(60), std::size_t capacity = 32,
                        Now now = {});
  // The answer for a time into a file; concurrent lookups of one key share one `ask`, a failed one is forgotten.
  boost::asio::awaitable<Answer> lookup(std::string path, std::chrono::microseconds time, Ask ask);
  std::size_t size() const { return order_.size(); }

 private:
  struct Entry;
  std::chrono::steady_clock::time_point now() const;
  void forget(const std::string& key, const std::shared_ptr<Entry>& which);

  std::chrono::milliseconds ttl_;
  std::size_t capacity_;
  Now now_;
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> order_;  // oldest first
};

}  // namespace kep
