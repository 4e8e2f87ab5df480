/*
 * Facts about footage files are remembered per path and answered only while the file's size and
 * modification time still match, and blocking file calls are moved to workers with a time limit.
 * Lookups go through find, which ignores a stale entry; the remember methods go through entry,
 * which replaces it. Both stamp the entry from a counter, so the least recently used one is
 * evicted when the map is full. Callers get the FileStat from footageFileStat first and pass it to
 * either kind of call.
 */
#include "playback/file_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "footage/file_workers.h"

namespace kep {

using namespace std::chrono;

namespace {

bool same(const FileStat& a, const FileStat& b) { return a.size == b.size && a.modified == b.modified; }

}  // namespace

// A stale entry is left in place and not stamped, so it ages towards eviction unless entry()
// resets it.
FileFacts::Entry* FileFacts::find(const std::string& path, const FileStat& stat) {
  auto it = entries_.find(path);
  if (it == entries_.end() || !same(it->second.stat, stat)) return nullptr;
  it->second.used = ++clock_;
  return &it->second;
}

FileFacts::Entry& FileFacts::entry(const std::string& path, const FileStat& stat) {
  if (Entry* e = find(path, stat)) return *e;
  // Only a path new to the map needs room; a changed file reuses its own slot and evicts nobody.
  if (entries_.size() >= capacity_ && !entries_.contains(path)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    entries_.erase(oldest);
  }
  Entry& e = entries_[path];
  // Audio and spans go together, since both describe the file's former contents.
  e = Entry{};
  e.stat = stat;
  e.used = ++clock_;
  return e;
}

std::optional<AudioPresence> FileFacts::audio(const std::string& path, const FileStat& stat) {
  Entry* e = find(path, stat);
  return e ? e->audio : std::nullopt;
}

void FileFacts::rememberAudio(const std::string& path, const FileStat& stat, AudioPresence audio) {
  if (audio == AudioPresence::unknown) return;  // no answer is not a fact
  entry(path, stat).audio = audio;
}

std::optional<microseconds> FileFacts::keyframeBefore(const std::string& path, const FileStat& stat,
                                                      microseconds time) {
  Entry* e = find(path, stat);
  if (!e) return std::nullopt;
  std::optional<microseconds> best;
  for (const Span& span : e->spans) {
    // Both ends count as covered. Outside the span nothing is known, and a keyframe nearer to the
    // time could have been missed.
    if (time < span.from || time > span.to) continue;
    // Every keyframe between the span's start and `time` was seen: the latest of them is the answer.
    auto it = std::upper_bound(span.keyframes.begin(), span.keyframes.end(), time);
    // With keyframes at 0, 4 and 8 s and a time of 5 s, upper_bound points at 8 and the one before
    // it, 4, is taken; a time of exactly 4 s also gives 4. At begin() the span saw no keyframe
    // early enough. Across overlapping spans the latest wins.
    if (it != span.keyframes.begin() && (!best || *std::prev(it) > *best)) best = *std::prev(it);
  }
  return best;
}

void FileFacts::rememberPackets(const std::string& path, const FileStat& stat, microseconds from, microseconds to,
                                std::vector<microseconds> keyframes) {
  if (to < from) return;
  // keyframeBefore searches by bisection, so the order must hold before the span is stored.
  std::sort(keyframes.begin(), keyframes.end());
  Entry& e = entry(path, stat);
  // A handful of spans per file (one per distinct start asked), never more than a few dozen.
  if (e.spans.size() >= 64) e.spans.erase(e.spans.begin());
  e.spans.push_back(Span{from, to, std::move(keyframes)});
}

FileFacts& footageFileFacts() {
  static FileFacts facts;
  return facts;
}

boost::asio::awaitable<bool> onFootageWorker(std::function<void()> job) {
  // The hang switch is fetched here, when the job is handed over, and waited on in the worker, so
  // a held job blocks that thread and not the coroutine.
  std::function<void()> held = [job = std::move(job), hangSwitch = footageHangSwitch()] {
    waitWhileHangSwitch(hangSwitch);
    job();
  };
  // A thread stuck in a file call cannot be interrupted, so a job may outlive this wait and must
  // own whatever it touches.
  co_return co_await runOnFileWorker(std::move(held), seconds(5));
}

boost::asio::awaitable<std::optional<FileStat>> footageFileStat(std::string path) {
  auto answer = std::make_shared<std::optional<FileStat>>();
  // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  std::function<void()> job = [answer, path] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    *answer = FileStat{};
    (*answer)->modified = UtcTime{seconds{st.st_mtim.tv_sec} + microseconds{st.st_mtim.tv_nsec / 1000}};
    (*answer)->size = static_cast<std::int64_t>(st.st_size);
  };
  // The shared answer is read only after the job has reported its end; after a timeout a late
  // worker may still write to it.
  if (!co_await onFootageWorker(std::move(job))) co_return std::nullopt;
  co_return *answer;
}

}  // namespace kep
