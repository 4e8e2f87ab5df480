#pragma once
// What the probes learned of a footage file (whether its audio carries packets, where its keyframes lie), kept
// until the file changes: its size and modification time are part of the key, so a file still being written or
// rewritten is probed again. A playback start then runs no probe whose answer is known.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "footage/footage_io.h"
#include "playback/export_plan.h"

namespace kep {

class FileFacts {
 public:
  explicit FileFacts(std::size_t capacity = 512) : capacity_(capacity) {}

  std::optional<AudioPresence> audio(const std::string& path, const FileStat& stat);
  void rememberAudio(const std::string& path, const FileStat& stat, AudioPresence audio);
  // The latest keyframe at or before `time`, when a read that covered `time` saw one before it.
  std::optional<std::chrono::microseconds> keyframeBefore(const std::string& path, const FileStat& stat,
                                                          std::chrono::microseconds time);
  // A read of the file's packets from `from` to `to` (the times of its first and last packet) and the keyframes
  // it saw.
  void rememberPackets(const std::string& path, const FileStat& stat, std::chrono::microseconds from,
                       std::chrono::microseconds to, std::vector<std::chrono::microseconds> keyframes);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Span {
    std::chrono::microseconds from{0}, to{0};
    std::vector<std::chrono::microseconds> keyframes;  // ascending
  };
  struct Entry {
    FileStat stat;
    std::optional<AudioPresence> audio;
    std::vector<Span> spans;
    std::uint64_t used = 0;
  };
  // The entry for the file as it is now; a changed file starts afresh.
  Entry& entry(const std::string& path, const FileStat& stat);
  Entry* find(const std::string& path, const FileStat& stat);

  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::map<std::string, Entry> entries_;
};

// The process's facts of footage files, shared by playback, exports and clips.
FileFacts& footageFileFacts();
// `job` run on a file worker, given up after 5 s (the footage test seam holds it too): false then.
boost::asio::awaitable<bool> onFootageWorker(std::function<void()> job);
// What `read` reads of the file at `path`, on a file worker within 5 s; none when it reads none or the storage
// does not answer.
template <typename T>
boost::asio::awaitable<std::optional<T>> readOnFootageWorker(std::string path,
                                                             std::optional<T> (*read)(const std::string&)) {
  auto answer = std::make_shared<std::optional<T>>();
  // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  std::function<void()> job = [answer, path = std::move(path), read] { *answer = read(path); };
  if (!co_await onFootageWorker(std::move(job))) co_return std::nullopt;
  co_return std::move(*answer);
}
// Size and modification time, asked on a file worker within 5 s (the footage test seam holds it too); none
// when the file cannot be read or the storage does not answer.
boost::asio::awaitable<std::optional<FileStat>> footageFileStat(std::string path);

}  // namespace kep
