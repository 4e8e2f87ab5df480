/*
 * Turns footage file operations into jobs for the file workers and their outcomes into optionals,
 * booleans or error texts. A typical method builds a lambda that owns copies of its paths, passes
 * it to `guard` with a description for the log, and `runGuarded` refuses it, times it or logs its
 * failure. The stall time and last stall text live in the `FootageIo` object and are changed by
 * the awaiting side, not by the jobs. File readers take the same route when made with a
 * `FootageIo`. The plain reader and `fileHealth` go straight to the workers, so they neither obey
 * nor start a hold.
 */
#include "footage/footage_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "nv_core/logging.h"

namespace kep {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Takes the error as an argument because a cleanup call such as close() may overwrite errno before
// the throw.
[[noreturn]] void throwErrno(int err) { throw std::system_error(err, std::system_category()); }

struct PosixStat {
  UtcTime modified{};
  std::int64_t size = 0;
};

// stat(2), following links; errno on failure.
int posixStat(const std::string& path, PosixStat& out) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Nanoseconds are cut to whole microseconds, not rounded: 123456789 ns becomes 123456 us.
  out.modified = UtcTime{seconds{st.st_mtim.tv_sec} + microseconds{st.st_mtim.tv_nsec / 1000}};
  out.size = static_cast<std::int64_t>(st.st_size);
  return 0;
}

// Writes the whole text to a new or truncated file and flushes it to the device; throws the system error.
void writeFlushed(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throwErrno(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write took nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throwErrno(err);
    }
    // write() may take less than it was offered. Of 10 bytes with 4 taken, the next turn offers
    // the 6 bytes from offset 4.
    done += static_cast<std::size_t>(n);
  }
  // The flush comes before the caller renames the file, so the final name is not given to data
  // that the device has not accepted.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throwErrno(err);
  }
  // Some file systems, network ones above all, report a failed write only at close, so this result
  // counts too.
  if (::close(fd) != 0) throwErrno(errno);
}

// Prefers the bare system text over what(), which for a filesystem error also carries the
// operation and its paths.
std::string osMessage(const std::system_error& e) {
  std::string message = e.code().message();
  return message.empty() ? e.what() : message;
}

}  // namespace

std::optional<std::string> footageHangSwitch() {
  const char* v = std::getenv("NVHUB_TEST_FOOTAGE_HANG");
  // A variable set to empty text counts as not set.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Looks every 20 ms and sleeps in between, so it belongs on a worker thread and not on the loop.
// An error while looking makes exists() false, which ends the wait.
void waitWhileHangSwitch(const std::optional<std::string>& hangSwitch) {
  if (!hangSwitch) return;
  std::error_code ec;
  while (fs::exists(*hangSwitch, ec)) std::this_thread::sleep_for(milliseconds(20));
}

FootageIo::FootageIo(FootageIoOptions options) : options_(std::move(options)) {
  // A switch given in the options wins. The environment is read once here, so a later change of it
  // does not reach this object.
  if (!options_.hangSwitch) options_.hangSwitch = footageHangSwitch();
}

steady_clock::time_point FootageIo::now() const { return options_.now ? options_.now() : steady_clock::now(); }

// Not a pure question: it clears the stall time once the hold is over. With a hold of 120 s, a
// call at 119 s answers true, and one at 120 s clears the time and answers false. The stall's text
// stays in `lastError_` so that `runGuarded` can still report the recovery.
bool FootageIo::isStalled() {
  if (!stalledAt_) return false;
  if (now() - *stalledAt_ < options_.hold) return true;
  stalledAt_.reset();
  return false;
}

boost::asio::awaitable<FootageIo::Outcome> FootageIo::runGuarded(std::function<void()> job,
                                                                 const std::string& description) {
  // Asked before anything is queued, so a held call takes up no worker.
  if (isStalled()) co_return Outcome::held;
  // What the worker hands back; it may outlive this call when the operation overruns.
  auto failure = std::make_shared<std::exception_ptr>();
  // Captures copies and not `this`, because the job may still run after the `FootageIo` is gone.
  // Exceptions are caught here since one that left the job would end the worker's thread and, with
  // it, the process.
  std::function<void()> work = [failure, hangSwitch = options_.hangSwitch, job = std::move(job)] {
    try {
      waitWhileHangSwitch(hangSwitch);
      job();
    } catch (...) {
      *failure = std::current_exception();
    }
  };
  const bool finished = co_await runOnFileWorker(std::move(work), options_.limit);
  // False also comes back when the workers' queue is full, so that starts a hold as well.
  // `failure` must not be read on this path: the worker may still be writing it. If several
  // operations hang together, each one that overruns sets the stall time again, and the hold
  // counts from the last.
  if (!finished) {
    stalledAt_ = now();
    lastError_ =
        description + " did not answer in " + std::to_string(duration_cast<seconds>(options_.limit).count()) + "s";
    nv::coreLog("storage stalled: " + *lastError_ + ". Not asking again for " +
                std::to_string(duration_cast<minutes>(options_.hold).count()) +
                " minute(s). A share whose server has gone blocks rather than failing, so this is a pause, not a "
                "verdict.");
    co_return Outcome::timedOut;
  }
  // An error is still an answer: it is logged but starts no hold. Filesystem errors derive from
  // std::system_error and land in the first handler; an exception of another type leaves through
  // the rethrow and reaches the caller.
  if (*failure) {
    try {
      std::rethrow_exception(*failure);
    } catch (const std::system_error& e) {
      nv::coreLog(description + ": " + osMessage(e));
    } catch (const FootageFileError& e) {
      nv::coreLog(description + ": " + e.what());
    }
    co_return Outcome::failed;
  }
  // An operation begun before a stall may finish during the hold. The stall time is then still
  // set, so recovery is not announced until a call succeeds after the hold.
  if (lastError_ && !stalledAt_) {
    nv::coreLog("storage answering again (was: " + *lastError_ + ")");
    lastError_.reset();
  }
  co_return Outcome::done;
}

boost::asio::awaitable<std::optional<std::vector<std::string>>> FootageIo::listSegments(std::string dir) {
  std::string description = "listing " + dir;
  std::function<std::vector<std::string>()> op = [dir] {
    std::vector<std::string> names;
    // A folder that cannot be opened throws here and gives none, while a folder without segments
    // gives an empty list.
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".mkv") && entry.symlink_status().type() == fs::file_type::regular) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  co_return co_await guard(std::move(op), std::move(description));
}

boost::asio::awaitable<std::optional<std::vector<std::string>>> FootageIo::listFolderForWalk(std::string dir,
                                                                                             bool goneIsEmpty) {
  std::string description = "listing " + dir;
  std::function<std::vector<std::string>()> op = [dir, goneIsEmpty] {
    std::vector<std::string> entries;
    std::error_code ec;
    // The form with an error code lets a missing folder be told from other failures, which are
    // thrown on so that the guard logs them.
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (goneIsEmpty && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory))
        return entries;
      throw fs::filesystem_error("listing", dir, ec);
    }
    for (const auto& entry : it) {
      std::string name = entry.path().filename().string();
      const auto type = entry.symlink_status().type();
      if (type == fs::file_type::directory) {
        // The slash must be added before sorting. Folder "a" and file "a-b.mkv" sort as "a-b.mkv",
        // "a/", which matches the full paths, because "-" is below "/" in byte order. Sorted by
        // bare name, "a" would come first.
        entries.push_back(std::move(name) + "/");
      } else if (type == fs::file_type::regular && name.ends_with(".mkv")) {
        entries.push_back(std::move(name));
      }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  co_return co_await guard(std::move(op), std::move(description));
}

// None covers a missing file as well as storage that failed or gave no answer. A caller that must
// tell these apart needs `exists`.
boost::asio::awaitable<std::optional<FileStat>> FootageIo::stat(std::string path) {
  std::string description = "reading " + path;
  std::function<FileStat()> op = [path] {
    PosixStat st;
    if (const int err = posixStat(path, st); err == ENOENT) {
      throw FootageFileError("no longer there");
    } else if (err != 0) {
      throwErrno(err);
    }
    return FileStat{st.modified, st.size};
  };
  co_return co_await guard(std::move(op), std::move(description));
}

boost::asio::awaitable<std::optional<UtcTime>> FootageIo::modifiedAt(std::string path) {
  auto st = co_await stat(std::move(path));
  if (!st) co_return std::nullopt;
  co_return st->modified;
}

// Has three answers: true, false for a path known to be missing, and none when the storage could
// not say. Links are followed, so a link to a missing target does not exist.
boost::asio::awaitable<std::optional<bool>> FootageIo::exists(std::string path) {
  std::string description = "checking " + path;
  std::function<bool()> op = [path] {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A path through a plain file does not exist either.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      throw fs::filesystem_error("checking", path, ec);
    return fs::exists(status);
  };
  co_return co_await guard(std::move(op), std::move(description));
}

boost::asio::awaitable<bool> FootageIo::createDirectory(std::string dir) {
  std::string description = "creating " + dir;
  std::function<bool()> op = [dir] {
    // The return value is ignored because it is false for a folder that was already there, which
    // counts as success here.
    fs::create_directories(dir);
    return true;
  };
  auto done = co_await guard(std::move(op), std::move(description));
  co_return done.value_or(false);
}

// False does not prove that the file is still there: a deletion that overran the limit may yet
// complete on its worker. The same holds for the other calls that change the storage.
boost::asio::awaitable<bool> FootageIo::deleteFile(std::string path) {
  std::string description = "deleting " + path;
  std::function<bool()> op = [path] {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno(errno);
    return true;
  };
  auto done = co_await guard(std::move(op), std::move(description));
  co_return done.value_or(false);
}

boost::asio::awaitable<bool> FootageIo::deleteTree(std::string dir) {
  std::string description = "deleting " + dir;
  std::function<bool()> op = [dir] {
    // The whole tree has to go within the one time limit. A removal that takes longer counts as a
    // stall, though the worker carries on with it.
    fs::remove_all(dir);
    return true;
  };
  auto done = co_await guard(std::move(op), std::move(description));
  co_return done.value_or(false);
}

boost::asio::awaitable<bool> FootageIo::rename(std::string from, std::string to) {
  std::string description = "moving " + from;
  std::function<bool()> op = [from, to] {
    // The leading `::` picks the system call; a plain `rename` would find this member function.
    // The call does not move between file systems: it fails there and the result is false.
    if (::rename(from.c_str(), to.c_str()) != 0) throwErrno(errno);
    return true;
  };
  auto done = co_await guard(std::move(op), std::move(description));
  co_return done.value_or(false);
}

// Two guarded steps. If the file vanishes between them, the answer is `deleted`, since
// `deleteFile` accepts a missing file.
boost::asio::awaitable<Removal> FootageIo::remove(std::string path) {
  auto there = co_await exists(path);
  if (there && !*there) co_return Removal::absent;
  if (!there) co_return Removal::failed;
  const bool deleted = co_await deleteFile(std::move(path));
  co_return deleted ? Removal::deleted : Removal::failed;
}

boost::asio::awaitable<std::optional<std::string>> FootageIo::writeAtomically(std::string path, std::string bytes) {
  std::string description = "writing " + path;
  // The part file sits beside its target so that the rename stays within one file system and
  // replaces the old file in one step.
  const std::string part = path + ".part";
  std::function<bool()> op = [path, part, bytes = std::move(bytes)] {
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent, and there is no folder to create for it.
    if (!parent.empty()) fs::create_directories(parent);
    writeFlushed(part, bytes);
    if (::rename(part.c_str(), path.c_str()) != 0) throwErrno(errno);
    return true;
  };
  auto landed = co_await guard(std::move(op), std::move(description));
  if (landed) co_return std::nullopt;
  // Tidy up without waiting; during a hold the storage is left alone, as for every other call.
  if (!isStalled()) {
    // The result of unlink is ignored: the attempt may have failed before the part file was made.
    std::function<void()> tidy = [part] { ::unlink(part.c_str()); };
    postToFileWorker(std::move(tidy));
  }
  co_return lastError_ ? *lastError_ : std::string("the write did not land");
}

boost::asio::awaitable<WriteProbe> FootageIo::probeWrite(std::string dir) {
  std::string description = "writing to " + dir;
  static std::atomic<std::uint64_t> probes{0};  // one sequence for the whole process
  // The process id and a running number keep overlapping probes apart: the third probe of process
  // 41 uses ".nvhub-writable-41-3".
  const std::string probe = dir + "/.nvhub-writable-" + std::to_string(::getpid()) + "-" + std::to_string(++probes);
  struct Seen {
    int code = 0;
    std::string message;
  };
  // `guard` reports a failure only as none, so the job leaves the error's code and text here for
  // the answer.
  auto seen = std::make_shared<Seen>();
  std::function<bool()> op = [dir, probe, seen] {
    try {
      fs::create_directories(dir);
      writeFlushed(probe, "nvhub");
      if (::unlink(probe.c_str()) != 0) throwErrno(errno);
    } catch (const std::system_error& e) {
      seen->code = e.code().value();
      seen->message = osMessage(e);
      // A probe every few seconds on a full disk must not leave a file each time.
      ::unlink(probe.c_str());
      // Thrown on so that the guard still logs the failure and returns none.
      throw;
    }
    return true;
  };
  auto ok = co_await guard(std::move(op), std::move(description));
  if (ok) co_return WriteProbe{};
  WriteProbe result;
  // A probe refused during a hold never ran its job and has no text of its own, so it gives the
  // text of the stall.
  if (!seen->message.empty()) {
    result.error = seen->message;
  } else if (lastError_) {
    result.error = *lastError_;
  } else {
    result.error = "the recordings directory would not take a write";
  }
  result.noSpace = seen->code == ENOSPC || seen->code == EDQUOT;
  co_return result;
}

boost::asio::awaitable<std::optional<std::string>> FootageIo::probeWritable(std::string dir) {
  auto probe = co_await probeWrite(std::move(dir));
  co_return probe.error;
}

boost::asio::awaitable<std::optional<std::int64_t>> FootageIo::size(std::string path) {
  std::string description = "sizing " + path;
  std::function<std::int64_t()> op = [path] {
    PosixStat st;
    if (const int err = posixStat(path, st); err != 0) throwErrno(err);
    return st.size;
  };
  co_return co_await guard(std::move(op), std::move(description));
}

// A stat failure is returned as an empty inner optional instead of being thrown, so for the guard
// the operation succeeded and nothing is logged. The outer optional is empty when the guard itself
// gave up; both become none.
boost::asio::awaitable<std::optional<std::int64_t>> FootageIo::fileLength(std::string path, std::string description) {
  std::function<std::optional<std::int64_t>()> op = [path]() -> std::optional<std::int64_t> {
    PosixStat st;
    if (posixStat(path, st) != 0) return std::nullopt;
    return st.size;
  };
  auto length = co_await guard(std::move(op), std::move(description));
  if (!length) co_return std::nullopt;
  co_return *length;
}

namespace {

// Owns one descriptor, shared by the reader and its running jobs. The last holder to let go closes
// it, so an open that finishes after its caller gave up leaks nothing. A copy would close the same
// descriptor twice, hence no copying.
struct OpenFile {
  int fd = -1;
  int err = 0;  // of the last call
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads one file through jobs on the workers; `open` must succeed before `read` can return data.
// Calls are meant to follow one another, as they share the error field of the open file.
class WorkerFileReader : public FileReader {
 public:
  WorkerFileReader(std::optional<std::weak_ptr<FootageIo>> io, bool removeOnceOpen)
      : io_(std::move(io)), removeOnceOpen_(removeOnceOpen) {}
  ~WorkerFileReader() override {
    // Closing a file on a share whose server has gone may block as well: the descriptor goes on a worker.
    if (file_) postToFileWorker([file = std::move(file_)]() mutable { file.reset(); });
  }

  boost::asio::awaitable<std::optional<std::string>> open(std::string path) override {
    auto file = std::make_shared<OpenFile>();
    std::function<void()> job = [file, path, remove = removeOnceOpen_] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        file->err = errno;
        return;
      }
      file->fd = fd;
      // Done only after a successful open, so a file that could not be opened stays. The data
      // lives on until the descriptor is closed.
      if (remove) ::unlink(path.c_str());
    };
    description_ = "reading " + path;
    if (!co_await run(std::move(job), file)) {
      if (file->err != 0) co_return std::system_category().message(file->err);
      co_return std::string("the disk holding this file is not answering");
    }
    file_ = std::move(file);
    co_return std::nullopt;
  }

  // Returns what one pread gives, which may be less than `length`. In a file of 1000 bytes, asking
  // for 200 at offset 900 gives 100 bytes, and asking at offset 1000 gives an empty string. So
  // empty means the end and none means failure.
  boost::asio::awaitable<std::optional<std::string>> read(std::uint64_t offset, std::size_t length) override {
    if (!file_) co_return std::nullopt;
    auto chunk = std::make_shared<std::string>();
    std::function<void()> job = [file = file_, chunk, offset, length] {
      // The buffer is shared with the job because a read that overran may still fill it after the
      // caller has left.
      chunk->resize(length);
      ssize_t n;
      do {
        n = ::pread(file->fd, chunk->data(), length, static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        file->err = errno;
        chunk->clear();
        return;
      }
      // Clears the error of an earlier failed read; `run` would otherwise report this good read as
      // failed.
      file->err = 0;
      chunk->resize(static_cast<std::size_t>(n));
    };
    if (!co_await run(std::move(job), file_)) co_return std::nullopt;
    co_return std::move(*chunk);
  }

 private:
  // True once the job ran and left no error.
  boost::asio::awaitable<bool> run(std::function<void()> job, std::shared_ptr<OpenFile> file) {
    if (!io_) {
      const bool ran = co_await runOnFileWorker(std::move(job), seconds(10));
      co_return ran && file->err == 0;
    }
    // The local pointer keeps the `FootageIo` alive until the guarded call has finished. If the
    // object is already gone, nothing is asked.
    auto io = io_->lock();
    if (!io) co_return false;
    // A failure is thrown inside the guard so that it logs it.
    std::function<bool()> op = [job = std::move(job), file] {
      job();
      if (file->err != 0) throwErrno(file->err);
      return true;
    };
    auto done = co_await io->guard(std::move(op), description_);
    co_return done.has_value();
  }

  // Without a value the reader works unguarded. With one, the pointer is weak, so a reader does
  // not prolong the life of its `FootageIo`.
  std::optional<std::weak_ptr<FootageIo>> io_;
  bool removeOnceOpen_;
  std::shared_ptr<OpenFile> file_;
  std::string description_;
};

}  // namespace

// The caller must keep `io` alive for as long as it reads; afterwards each open or read fails
// without touching the storage.
std::shared_ptr<FileReader> footageReader(std::shared_ptr<FootageIo> io, bool removeOnceOpen) {
  return std::make_shared<WorkerFileReader>(std::weak_ptr<FootageIo>(io), removeOnceOpen);
}

std::shared_ptr<FileReader> plainFileReader() { return std::make_shared<WorkerFileReader>(std::nullopt, false); }

// Judges by stat alone and does not open the file, so `FileReadable` means that a length above
// zero was reported, not that the hub has permission to read it.
boost::asio::awaitable<FileHealth> fileHealth(std::string path, std::chrono::milliseconds limit) {
  struct Answer {
    int err = 0;
    std::int64_t size = 0;
  };
  auto answer = std::make_shared<Answer>();
  // The test seam holds this question too, as a share whose server has gone would.
  std::function<void()> job = [answer, path, hangSwitch = footageHangSwitch()] {
    waitWhileHangSwitch(hangSwitch);
    PosixStat st;
    answer->err = posixStat(path, st);
    answer->size = st.size;
  };
  const bool answered = co_await runOnFileWorker(std::move(job), limit);
  // Checked before `answer` is read, since a late worker may still be writing it. A full queue
  // also ends here.
  if (!answered) co_return FileStalled{};
  if (answer->err == ENOENT) co_return FileGone{};
  // Errors come before the size because a failed stat leaves the size at 0, which would pass for
  // an empty file.
  if (answer->err != 0) co_return FileUnreadable{std::system_category().message(answer->err)};
  if (answer->size == 0) co_return FileEmpty{};
  co_return FileReadable{};
}

}  // namespace kep
