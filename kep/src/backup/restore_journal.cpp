/*
 * Swaps staged entries for the old ones in a state folder in such a way that a later process can
 * complete a swap that was killed midway. The journal lists the moves but records no progress:
 * carryOutSwap and rollBackSwap work out how far a swap got from the folder each entry is in now.
 * So the journal must be on disk before the first move and go only once the swap is settled. A
 * starting hub takes the lock, finishes a journalled swap, then clears leftovers, in that order.
 */
#include "backup/restore_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kep {

namespace fs = std::filesystem;

namespace {

fs::filesystem_error systemError(const std::string& what, const fs::path& path, int err) {
  return fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Does not follow links, so a link whose target is gone still counts as an entry to move.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void syncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw systemError("cannot open the folder", dir, errno);
  // A rename changes the folder, not the file, so the folder itself is flushed to make it last.
  // errno is kept before close can overwrite it.
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw systemError("cannot flush the folder", dir, err);
}

void moveEntry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw systemError("cannot move", from, errno);
}

// A name from a journal stays one entry directly in the state folder.
bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::optional<SwapJournal> readJournal(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Without exceptions, bad JSON yields a discarded value, which is no object; a file that did not
  // open ends the same way.
  const auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  SwapJournal out;
  try {
    out.staging = j.at("staging").get<std::string>();
    out.holding = j.at("holding").get<std::string>();
    out.keepHolding = j.at("keepHolding").get<bool>();
    out.old = j.at("old").get<std::vector<std::string>>();
    out.fresh = j.at("fresh").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // These names are joined to the state folder, and both folders may be removed whole: an empty
  // name would mean the state folder itself, and "../x" something beside it.
  if (!plain(out.staging) || !plain(out.holding)) return std::nullopt;
  if (!std::all_of(out.old.begin(), out.old.end(), plain) || !std::all_of(out.fresh.begin(), out.fresh.end(), plain))
    return std::nullopt;
  return out;
}

void removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) throw fs::filesystem_error("cannot remove", p, ec);
}

}  // namespace

StateLock holdStateFolderForHub(const fs::path& stateDir, const std::function<void(const std::string&)>& log) {
  std::error_code ec;
  fs::create_directories(stateDir, ec);
  auto lock = StateLock::forHub(stateDir);
  if (!lock) {
    if (StateLock::holder(stateDir) == StateLock::Holder::hub)
      throw std::runtime_error("the state folder " + stateDir.string() +
                               " is held by another hub, a restore or a reset (the lock on " +
                               (stateDir / StateLock::kFileName).string() + "); one at a time may use it");
    throw std::runtime_error("cannot lock the state folder: " + std::string(std::strerror(errno ? errno : EIO)) + " (" +
                             (stateDir / StateLock::kFileName).string() + ")");
  }
  // Must come before the cleanup, which deletes ".restore-*" folders: the staging folder of an
  // unfinished swap may still hold the sole copy of the new entries.
  if (auto finished = finishInterruptedRestore(stateDir)) log(*finished);
  // Snapshots only while no backup is under way, and none can start meanwhile.
  const bool noBackup = lock->lockReaders();
  for (const auto& p : removeRestoreLeftovers(stateDir, noBackup))
    log("removed " + p.string() + ", left by a restore or backup that was cut short");
  if (noBackup) lock->unlockReaders();
  return std::move(*lock);
}

void restoreKillSeam() {
  static const long killAt = [] {
    const char* v = std::getenv("NVHUB_TEST_RESTORE_KILL_AT");
    return v && *v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  // Counts calls over the life of the process: with 3, two calls return and the third kills.
  // SIGKILL runs no destructor and no rollback, so the folder is left just as the swap had it.
  static long step = 0;
  if (killAt > 0 && ++step == killAt) ::kill(::getpid(), SIGKILL);
}

void writeSwapJournal(const fs::path& stateDir, const SwapJournal& j) {
  const nlohmann::json doc{{"staging", j.staging},
                           {"holding", j.holding},
                           {"keepHolding", j.keepHolding},
                           {"old", j.old},
                           {"fresh", j.fresh}};
  const std::string text = doc.dump(2);
  const fs::path file = stateDir / kRestoreJournal;
  // Built under another name and renamed when complete, so the journal's own name never shows a
  // half-written text. O_NOFOLLOW makes the open fail if a link sits at the ".part" name.
  const fs::path part = file.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw systemError("cannot write", part, errno);
  std::size_t off = 0;
  while (off < text.size()) {
    // A write may take fewer bytes than offered; off marks where the next one goes on.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw systemError("cannot write", part, err);
    }
    off += static_cast<std::size_t>(n);
  }
  // The content is flushed before the rename and the folder after it, so the journal is on disk in
  // full by the time the caller starts moving entries.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw systemError("cannot flush", part, err);
  }
  ::close(fd);
  moveEntry(part, file);
  syncFolder(stateDir);
}

void carryOutSwap(const fs::path& stateDir, const SwapJournal& j, const std::function<void()>& beforeStep) {
  const fs::path staging = stateDir / j.staging;
  const fs::path holding = stateDir / j.holding;
  // Every old entry leaves before the first staged one arrives, so a staged entry that left its folder means
  // the old entries are all in the holding folder already.
  const bool arriving =
      std::any_of(j.fresh.begin(), j.fresh.end(), [&](const std::string& name) { return !present(staging / name); });
  // Once a staged entry has arrived, the old ones must not be moved again. If "db" is in both
  // lists and the new "db" is already in place, a second pass would rename it over the old "db" in
  // the holding folder and lose that copy.
  if (!arriving) {
    if (::mkdir(holding.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("cannot create", holding, errno);
    for (const auto& name : j.old) {
      // An entry that is missing was moved by an earlier run or was never there; both are fine.
      if (!present(stateDir / name)) continue;
      if (beforeStep) beforeStep();
      moveEntry(stateDir / name, holding / name);
    }
  }
  for (const auto& name : j.fresh) {
    if (!present(staging / name)) continue;
    if (beforeStep) beforeStep();
    moveEntry(staging / name, stateDir / name);
  }
  // The arrivals are flushed before the folders they came from are deleted.
  syncFolder(stateDir);
  if (beforeStep) beforeStep();
  // The journal goes last. A run killed during these removals finds it again, sees the staged
  // entries gone from their folder, moves nothing and repeats the removals, which accept a folder
  // that no longer exists.
  removeAll(staging);
  if (!j.keepHolding) removeAll(holding);
  std::error_code ec;
  fs::remove(stateDir / kRestoreJournal, ec);
  if (ec) throw fs::filesystem_error("cannot remove", stateDir / kRestoreJournal, ec);
  syncFolder(stateDir);
}

void rollBackSwap(const fs::path& stateDir, const SwapJournal& j) {
  const fs::path staging = stateDir / j.staging;
  const fs::path holding = stateDir / j.holding;
  bool whole = true;
  // Staged entries go back first, since they occupy the names the old ones need. An entry absent
  // from staging but present in the state folder is taken as one that had arrived. The rename
  // stands before "&& whole", so the remaining entries are still tried after one fails.
  for (auto it = j.fresh.rbegin(); it != j.fresh.rend(); ++it)
    if (!present(staging / *it) && present(stateDir / *it))
      whole = ::rename((stateDir / *it).c_str(), (staging / *it).c_str()) == 0 && whole;
  // An old entry whose name is still taken is left in the holding folder rather than renamed over
  // what is there.
  for (auto it = j.old.rbegin(); it != j.old.rend(); ++it)
    if (present(holding / *it) && !present(stateDir / *it))
      whole = ::rename((holding / *it).c_str(), (stateDir / *it).c_str()) == 0 && whole;
  if (!whole) return;  // the journal stays: the next start finishes the swap
  std::error_code ec;
  // The journal goes before the staging folder, the reverse of carryOutSwap: if it outlived the
  // staged entries, the next start would take them as arrived and move no old entry out.
  fs::remove(stateDir / kRestoreJournal, ec);
  fs::remove_all(staging, ec);
  fs::remove(holding, ec);  // only when empty: a kept folder that still holds something stays
}

std::optional<std::string> finishInterruptedRestore(const fs::path& stateDir) {
  const fs::path file = stateDir / kRestoreJournal;
  if (!present(file)) return std::nullopt;
  const auto journal = readJournal(file);
  if (!journal) {
    // Written whole before any move, so one that does not read was cut short before the swap began.
    const fs::path aside = file.string() + ".unreadable";
    moveEntry(file, aside);
    return "restore: " + file.string() + " does not read, so its restore never began its swap; it was set aside as " +
           aside.string();
  }
  // If a move fails this throws and the journal stays, so a later start can try again from there.
  carryOutSwap(stateDir, *journal);
  return "restore: finished a restore that was cut short in " + stateDir.string() +
         (journal->keepHolding ? "; the hub that was here is in " + (stateDir / journal->holding).string() : "");
}

std::vector<fs::path> removeRestoreLeftovers(const fs::path& stateDir, bool snapshots) {
  std::vector<fs::path> removed;
  std::vector<fs::path> replaced;
  std::error_code ec;
  for (fs::directory_iterator it(stateDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Looks at the entry itself, so a link with a matching name is neither a folder nor a regular
    // file here and is left alone.
    const auto type = it->symlink_status(ec).type();
    if (name.starts_with(".restore-") && type == fs::file_type::directory) {
      removed.push_back(it->path());
    } else if (name.starts_with("replaced-") && type == fs::file_type::directory) {
      replaced.push_back(it->path());
    } else if (snapshots && name.starts_with("nvhub.db.backup-") && type == fs::file_type::regular) {
      removed.push_back(it->path());
    }
  }
  // The newest replaced hub is the one the last forced restore named; older ones hold keys nobody uses.
  std::sort(replaced.begin(), replaced.end());
  // Newest means last in path order, not by file time: of "replaced-1" and "replaced-2" the second
  // stays. A single one is kept.
  if (!replaced.empty()) replaced.pop_back();
  removed.insert(removed.end(), replaced.begin(), replaced.end());
  std::vector<fs::path> gone;
  for (const auto& p : removed) {
    // A folder that cannot be removed does not stop the others; it is left out of the result.
    std::error_code e;
    fs::remove_all(p, e);
    if (!e) gone.push_back(p);
  }
  return gone;
}

}  // namespace kep
