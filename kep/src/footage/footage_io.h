#pragma once

// The footage file guard. The recordings folder may be a network share whose server has gone: such a share
// does not fail a file system call, the call blocks. Every operation on footage therefore runs on the hub's file
// workers under a time limit, and once one has hung the guard stops asking the storage at all for a hold, so
// nothing piles up on a dead server. "No answer" is a pause, not an error: callers get absent, false, `failed`
// or an error text, and try again later.
//
// Test seam: when the environment holds NVHUB_TEST_FOOTAGE_HANG as a FootageIo is made (set only by tests, never
// a setting of the hub), its value names a switch file. While that
// file exists, every guarded operation blocks on its worker before it touches the storage, as on a share whose
// server has gone; removing the file releases them. `fileHealth` reads the same switch at each call, and the
// disk facts of the recordings folder (its sizes, read on a file worker) block on it too. Units use
// `FootageIoOptions::hangSwitch` instead.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "footage/file_workers.h"
#include "platform/file_reader.h"
#include "state/db_time.h"

namespace kep {

// The test seam's switch file as the environment names it now; none outside tests.
std::optional<std::string> footageHangSwitch();
// Blocks the calling worker while the switch file exists, as a call on a share whose server has gone does.
void waitWhileHangSwitch(const std::optional<std::string>& hangSwitch);

struct WriteProbe {
  std::optional<std::string> error;  // none: the folder took the write
  bool noSpace = false;              // the failure was "no space left on device" or "disk quota exceeded"
};

enum class Removal { deleted, absent, failed };

struct FileStat {
  UtcTime modified{};
  std::int64_t size = 0;
};

// A file system failure inside a guarded operation that carries a message of its own ("no longer there").
class FootageFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FootageIoOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(10);  // one operation
  std::chrono::milliseconds hold = std::chrono::seconds(120);  // nothing is asked for this long after a stall
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the monotonic clock
  // While this file exists every guarded operation blocks before it starts. Empty: the test seam above.
  std::optional<std::string> hangSwitch;
};

class FootageIo {
 public:
  explicit FootageIo(FootageIoOptions options = {});
  FootageIo(const FootageIo&) = delete;
  FootageIo& operator=(const FootageIo&) = delete;

  // Regular files ending in ".mkv" directly in `dir` (links not followed), names only, in text order.
  boost::asio::awaitable<std::optional<std::vector<std::string>>> listSegments(std::string dir);
  // One folder of a walk in path order: its regular ".mkv" files by name and its folders (links not followed) as
  // the name and "/", sorted bytewise. Descending into each folder where it sorts then gives the paths below in
  // the bytewise order of their whole text. With `goneIsEmpty`, a folder that is not there holds nothing.
  boost::asio::awaitable<std::optional<std::vector<std::string>>> listFolderForWalk(std::string dir, bool goneIsEmpty);
  // A missing file is logged as "reading <path>: no longer there".
  boost::asio::awaitable<std::optional<FileStat>> stat(std::string path);
  boost::asio::awaitable<std::optional<UtcTime>> modifiedAt(std::string path);
  boost::asio::awaitable<std::optional<bool>> exists(std::string path);
  // With every missing parent.
  boost::asio::awaitable<bool> createDirectory(std::string dir);
  // True also when there was nothing to delete.
  boost::asio::awaitable<bool> deleteFile(std::string path);
  boost::asio::awaitable<bool> deleteTree(std::string dir);
  // Moves `from` over `to` ("moving <from>").
  boost::asio::awaitable<bool> rename(std::string from, std::string to);
  boost::asio::awaitable<Removal> remove(std::string path);
  // Lands whole under `path` or not at all (through "<path>.part"); none on success, else why not.
  boost::asio::awaitable<std::optional<std::string>> writeAtomically(std::string path, std::string bytes);
  boost::asio::awaitable<WriteProbe> probeWrite(std::string dir);
  // The probe's error text; none when the folder takes writes.
  boost::asio::awaitable<std::optional<std::string>> probeWritable(std::string dir);
  // The file's length ("sizing <path>").
  boost::asio::awaitable<std::optional<std::int64_t>> size(std::string path);
  // The file's length under the caller's description; a file system error gives none without a log line.
  boost::asio::awaitable<std::optional<std::int64_t>> fileLength(std::string path, std::string description);

  // In the hold after a stall; the first question after the hold ends clears the stall time.
  bool isStalled();
  const std::optional<std::chrono::steady_clock::time_point>& stalledAt() const noexcept { return stalledAt_; }
  // A new storage is not held for the stall of the old one.
  void clearStall() noexcept { stalledAt_.reset(); }
  const std::optional<std::string>& lastError() const noexcept { return lastError_; }

  // Runs `operation` on a file worker within the limit. None when the storage is in its hold (the operation
  // is not started), when it did not finish in time (the hold starts; its late result is dropped) or when it
  // failed with a file system error (std::system_error or FootageFileError; logged). Other failures pass on.
  // The operation runs off the loop: it must own everything it touches.
  template <class T>
  boost::asio::awaitable<std::optional<T>> guard(std::function<T()> operation, std::string description);

 private:
  enum class Outcome { done, held, timedOut, failed };
  // The untyped core of guard: runs `job`, which stores its own result.
  boost::asio::awaitable<Outcome> runGuarded(std::function<void()> job, const std::string& description);
  std::chrono::steady_clock::time_point now() const;

  FootageIoOptions options_;
  std::optional<std::chrono::steady_clock::time_point> stalledAt_;
  std::optional<std::string> lastError_;
};

template <class T>
boost::asio::awaitable<std::optional<T>> FootageIo::guard(std::function<T()> operation, std::string description) {
  auto result = std::make_shared<std::optional<T>>();
  std::function<void()> job = [result, operation = std::move(operation)] { result->emplace(operation()); };
  const Outcome outcome = co_await runGuarded(std::move(job), description);
  if (outcome != Outcome::done) co_return std::nullopt;
  co_return std::move(*result);
}

struct FileReadable {};
struct FileEmpty {};
struct FileStalled {};
struct FileGone {};
struct FileUnreadable {
  std::string reason;
};
using FileHealth = std::variant<FileReadable, FileEmpty, FileStalled, FileGone, FileUnreadable>;

// File bodies read on the file workers. Through the guard of `io`: its hold (nothing is asked), its limit and its
// test seam. `removeOnceOpen`: a working file that goes as soon as it is open, so nothing of it stays behind
// whatever becomes of the answer (what is open stays readable).
std::shared_ptr<FileReader> footageReader(std::shared_ptr<FootageIo> io, bool removeOnceOpen = false);
// Without a guard: 10 s for each call, no hold.
std::shared_ptr<FileReader> plainFileReader();

// Whether a footage file can be served: its length asked on a file worker within `limit`. No state, no hold.
boost::asio::awaitable<FileHealth> fileHealth(std::string path,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kep
