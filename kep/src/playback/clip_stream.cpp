/*
 * Turns an export plan into bytes that ffmpeg produces while the client reads them. streamPlan
 * settles the audio question and tries the encoder rungs in turn; startStream writes the concat
 * list, starts the child and waits for its first bytes before the stream counts as live. next()
 * hands out those held bytes, then reads the pipe until an empty string marks the end. The cap and
 * the idle timer share one process-wide list that takes no lock, so calls have to come from a
 * single thread.
 */
#include "playback/clip_stream.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "nv_core/logging.h"
#include "platform/piped_child.h"
#include "platform/process.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr std::size_t kPiece = 64 * 1024;

void log(const std::string& line) { nv::coreLog(line); }

class LiveClip;
// Oldest first, since registerLive appends. The pointers are weak so that the list keeps no stream
// alive once its reader has let go.
std::vector<std::weak_ptr<LiveClip>>& live() {
  static std::vector<std::weak_ptr<LiveClip>> streams;
  return streams;
}
std::unique_ptr<asio::steady_timer>& idleTimer() {
  static std::unique_ptr<asio::steady_timer> timer;
  return timer;
}

// Expired entries go first, or they would keep the timer running. A pending wait counts as work
// for the event loop, so the timer goes with the last stream; registerLive makes a new one.
void dropIdleTimerWhenEmpty() {
  std::erase_if(live(), [](const auto& w) { return w.expired(); });
  if (live().empty() && idleTimer()) {
    idleTimer()->cancel();
    idleTimer().reset();
  }
}

class LiveClip : public ByteStream, public std::enable_shared_from_this<LiveClip> {
 public:
  LiveClip(asio::any_io_executor ex, std::string list) : executor(ex), listPath(std::move(list)), window(ex) {}
  // By now no shared owner is left and the list's own pointer has expired. The clean-up is
  // harmless after finish(), which leaves listPath empty.
  ~LiveClip() override {
    finished = true;
    window.cancel();
    removeQuietly(listPath);
    child.reset();
    std::erase_if(live(), [this](const auto& w) { return w.expired() || w.lock().get() == this; });
    dropIdleTimerWhenEmpty();
  }

  asio::awaitable<std::string> next() override {
    // These bytes were read by startStream. They come before the check of `finished`, so a stream
    // stopped in the meantime still delivers them.
    if (firstPending) {
      firstPending = false;
      lastRead = steady_clock::now();
      co_return std::move(first);
    }
    if (finished || !child) co_return std::string();
    // Keeps the object, and the child being read, alive across the suspension even if the reader
    // drops its pointer.
    auto self = shared_from_this();
    std::string piece;
    bool failed = false;
    std::exception_ptr error;
    try {
      piece = co_await child->read(kPiece);
    } catch (...) {
      failed = true;
      error = std::current_exception();
    }
    if (failed) {
      finish(false);
      std::rethrow_exception(error);
    }
    if (piece.empty()) {
      finish(false);
      co_return std::string();
    }
    // Moves only when a caller's read brings bytes, so output waiting in the pipe does not make a
    // stream look used.
    lastRead = steady_clock::now();
    co_return piece;
  }

  void cancel() noexcept override { finish(false); }

  // Safe to call any number of times. `abandon`: ended by the producer's side, so the reader gives up too.
  void finish(bool abandon) {
    if (finished) return;
    // Set before the steps below, so that a repeated call returns at once.
    finished = true;
    window.cancel();
    std::erase_if(live(), [this](const auto& w) { return w.expired() || w.lock().get() == this; });
    dropIdleTimerWhenEmpty();
    // The child is killed but not destroyed, because a next() may still be waiting on its pipe;
    // the destructor releases it.
    if (child) child->kill();
    removeQuietly(listPath);
    listPath.clear();
    // Posted, not called, so the callback cannot run in the middle of a caller's walk over the
    // live list.
    if (abandon && onAbandon) asio::post(executor, onAbandon);
  }

  // ffmpeg has ended: its list goes now; what it wrote is still read from the pipe to its end.
  void childEnded() {
    // `finished` stays false here, which lets next() drain the pipe.
    window.cancel();
    removeQuietly(listPath);
    listPath.clear();
  }

  asio::any_io_executor executor;
  std::string listPath;
  std::unique_ptr<PipedChild> child;
  asio::steady_timer window;
  steady_clock::time_point lastRead = steady_clock::now();
  bool finished = false;
  std::string first;
  bool firstPending = false;
};

// A quarter of the limit, but at least 250 ms: a limit of 20 s is checked every 5 s, one of 120 s
// every 15 s.
milliseconds idlePeriod() {
  const auto limit = clipIdleLimit();
  if (limit >= seconds(120)) return seconds(15);
  return std::max<milliseconds>(milliseconds(250), limit / 4);
}

void scheduleIdle() {
  auto& timer = idleTimer();
  if (!timer) return;
  timer->expires_after(idlePeriod());
  timer->async_wait([](const boost::system::error_code& ec) {
    if (ec) return;
    // This may drop the timer when no stream is left; scheduleIdle then finds none and the chain
    // ends.
    stopIdleClipStreams();
    scheduleIdle();
  });
}

void registerLive(const std::shared_ptr<LiveClip>& stream) {
  const auto limit = static_cast<std::size_t>(maxClipStreams());
  std::erase_if(live(), [](const auto& w) { return w.expired(); });
  while (live().size() >= limit) {
    log("clip streams at the limit of " + std::to_string(limit) + "; stopping the oldest to make room");
    auto oldest = live().front().lock();
    if (oldest) oldest->finish(true);
    // finish() normally takes the entry out itself. An expired or already finished front entry
    // stays, and without this erase the loop would not end.
    if (!live().empty() && live().front().lock() == oldest) live().erase(live().begin());
  }
  live().push_back(stream);
  if (!idleTimer()) {
    idleTimer() = std::make_unique<asio::steady_timer>(stream->executor);
    scheduleIdle();
  }
}

}  // namespace

// An MP4 index normally needs a seek back at the end, which a pipe cannot do. Here an empty index
// goes out first and fragments follow, at keyframes or after 0.3 s.
std::vector<std::string> fragmentedMp4Args(bool withAudio, microseconds duration, const std::string& listPath,
                                           const EncodeRung& rung, int speed, ClipVideo video) {
  auto args = clipFfmpegArgs(withAudio, duration, listPath, rung, speed, video);
  for (const char* a :
       {"-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "300000", "-f", "mp4", "pipe:1"})
    args.push_back(a);
  return args;
}

// Text such as "4x", zero, a negative number or anything above 1000 gives 3; "5" gives 5.
int maxClipStreams() {
  const char* text = std::getenv("NVHUB_MAX_CLIP_STREAMS");
  if (!text || !*text) return 3;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v <= 0 || v > 1000) return 3;
  return static_cast<int>(v);
}

// "30" gives 30 s, while "500" is cut to 120 s.
milliseconds clipIdleLimit() {
  const milliseconds standard = seconds(120);
  const char* text = std::getenv("NVHUB_TEST_CLIP_IDLE_SECONDS");
  if (!text || !*text) return standard;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v <= 0) return standard;
  return std::min<milliseconds>(standard, seconds(v));
}

void stopIdleClipStreams() {
  const auto now = steady_clock::now();
  const auto limit = clipIdleLimit();
  // A copy, because finish() erases from the live list during the loop.
  const auto streams = live();
  for (const auto& w : streams) {
    auto s = w.lock();
    if (!s || s->finished) continue;
    const auto idle = now - s->lastRead;
    if (idle >= limit) {
      log("clip stream idle for " + std::to_string(duration_cast<seconds>(idle).count()) +
          "s with nobody reading it; stopping it");
      s->finish(true);
    }
  }
  dropIdleTimerWhenEmpty();
}

std::size_t liveClipStreams() {
  std::erase_if(live(), [](const auto& w) { return w.expired(); });
  return live().size();
}

asio::awaitable<std::shared_ptr<ByteStream>> startStream(ExportPlan plan, bool withAudio, std::string root,
                                                         EncodeRung rung, int speed, ClipVideo video) {
  auto executor = co_await asio::this_coro::executor;
  const auto list = writeConcatList(plan, root);
  if (!list) co_return nullptr;
  // From here the stream owns the list file, and finish() or the destructor removes it.
  auto stream = std::make_shared<LiveClip>(executor, *list);
  std::optional<std::string> startError;
  try {
    stream->child = std::make_unique<PipedChild>(executor, "ffmpeg",
                                                 fragmentedMp4Args(withAudio, plan.duration, *list, rung, speed, video),
                                                 [](std::string_view chunk) {
                                                   const auto text = trimmed(chunk);
                                                   if (!text.empty()) log("[clip] " + loggable(text));
                                                 });
  } catch (const ProcessError& e) {
    startError = e.what();
  }
  if (startError) {
    log("clip stream could not start: " + loggable(*startError));
    stream->finish(false);
    co_return nullptr;
  }
  // A strong pointer in these handlers would hold an abandoned stream until the window ran out.
  std::weak_ptr<LiveClip> weak = stream;
  // Counted from the start of the encode: a 60 s plan may run for 360 s.
  stream->window.expires_after(plan.duration + seconds(300));
  stream->window.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || s->finished) return;
    log("clip stream ran past its window; stopping it");
    s->finish(true);
  });
  stream->child->onExit([weak] {
    if (auto s = weak.lock()) s->childEnded();
  });
  std::string first;
  std::optional<std::string> readError;
  try {
    first = co_await stream->child->read(kPiece);
  } catch (const std::exception& e) {
    readError = e.what();
  }
  if (readError) {
    log("clip stream failed reading its first bytes: " + loggable(*readError));
    stream->finish(false);
    co_return nullptr;
  }
  // An encoder that cannot open ends without output, so an empty first read tells streamPlan that
  // this rung failed.
  if (first.empty()) {
    stream->finish(false);
    co_return nullptr;
  }
  stream->first = std::move(first);
  stream->firstPending = true;
  stream->lastRead = steady_clock::now();
  // Registered only after bytes have come, so a failed rung pushes no running stream out.
  registerLive(stream);
  co_return stream;
}

asio::awaitable<std::shared_ptr<ByteStream>> streamPlan(ExportPlan plan, std::string root,
                                                        std::optional<std::string> device, ClipVideo video, int speed) {
  bool withAudio = true;
  // From speed 2 on, clipFfmpegArgs drops the audio anyway and the probe is spared. Below that
  // only a silent track is left out; an unknown answer keeps audio.
  if (speed < 2) {
    const AudioPresence audio = co_await plan.audioPresence(root);
    withAudio = audio != AudioPresence::silent;
  }
  // A copy uses no encoder, so another rung would change nothing.
  std::vector<EncodeRung> rungs =
      video == ClipVideo::transcode ? encodeRungs(device) : std::vector<EncodeRung>{EncodeRung::software()};
  for (const EncodeRung& rung : rungs) {
    auto s = co_await startStream(plan, withAudio, root, rung, speed, video);
    if (s) {
      if (rung.hardware()) log("clip stream encoding on " + rung.name);
      co_return s;
    }
    log("clip stream produced nothing on " + rung.name + (rung.hardware() ? "; taking the next rung" : ""));
  }
  co_return nullptr;
}

// Has to run before any stream or export starts, since the names do not tell a list in use from a
// stale one. An empty folder argument skips its sweep.
int clearStaleClipLists(const std::string& workDir, const std::string& recordingsRoot) {
  namespace fs = std::filesystem;
  int removed = 0;
  auto sweep = [&](const fs::path& dir, auto keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
      if (ec) return;
      const std::string name = it->path().filename().string();
      std::error_code typeError;
      // A dangling link is not a regular file, hence the second test; the removal takes the link,
      // not its target.
      if (!it->is_regular_file(typeError) && !it->is_symlink(typeError)) continue;
      if (keep(name)) continue;
      std::error_code removeError;
      if (fs::remove(it->path(), removeError)) ++removed;
    }
  };
  // The work folder is the hub's own: every list in it belongs to a run that has ended.
  if (!workDir.empty())
    sweep(workDir, [](const std::string& n) { return !(n.starts_with("list-") && n.ends_with(".list")); });
  if (!recordingsRoot.empty()) {
    sweep(recordingsRoot, [](const std::string& n) { return !n.starts_with(".export-"); });
    sweep(fs::path(recordingsRoot) / "clips",
          [](const std::string& n) { return !(n.starts_with(".play-") || n.starts_with(".cut-")); });
  }
  if (removed > 0) log("cleared " + std::to_string(removed) + " stale clip working file(s)");
  return removed;
}

}  // namespace kep
