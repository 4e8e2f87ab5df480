#pragma once
// The swap at the end of a restore, journalled: before its first rename a journal names every move (the old
// entries into the holding folder, the staged ones into place), so that a restore cut short at any moment is
// finished by the next start or the next restore, never left half old and half new. And the leftovers of runs
// that were killed: staging folders, replaced hubs but the newest, database snapshots of a backup.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "state/state_lock.h"

namespace kep {

inline constexpr const char* kRestoreJournal = "restore-journal.json";

struct SwapJournal {
  std::string staging;             // folder in the state folder holding the staged entries
  std::string holding;             // folder in the state folder that receives the old entries
  bool keepHolding = false;        // a replaced hub stays for its owner; an unclaimed one goes
  std::vector<std::string> old;    // state entries moved into the holding folder, in order
  std::vector<std::string> fresh;  // staged entries moved into the state folder, in order
};

// Written in full and flushed before the swap's first rename. Throws std::filesystem::filesystem_error.
void writeSwapJournal(const std::filesystem::path& stateDir, const SwapJournal& journal);
// Carries the swap through from wherever it stands, then removes the staging folder, an unkept holding folder
// and the journal. `beforeStep` runs before each rename (the restore's test seam). Throws the filesystem error.
void carryOutSwap(const std::filesystem::path& stateDir, const SwapJournal& journal,
                  const std::function<void()>& beforeStep = {});
// Undoes a swap that failed in this process: the staged entries back, the old ones back in place, the journal
// gone. Best effort: what cannot move back stays named by the journal for the next start.
void rollBackSwap(const std::filesystem::path& stateDir, const SwapJournal& journal);
// Finishes the swap of a restore that was cut short, when a journal is there: a line to log, or none. A journal
// that does not read is set aside under "<journal>.unreadable" and named in the line. Throws the filesystem
// error of a move that fails.
std::optional<std::string> finishInterruptedRestore(const std::filesystem::path& stateDir);
// Removes what killed runs left: ".restore-*" folders, every "replaced-*" but the newest, and with `snapshots`
// the "nvhub.db.backup-*" files (only while no backup runs). The paths removed.
std::vector<std::filesystem::path> removeRestoreLeftovers(const std::filesystem::path& stateDir, bool snapshots);

// What a hub does with its state folder before anything else: takes the folder's lock for its whole life
// (throws std::runtime_error naming the folder when another hub, a restore or a reset holds it), finishes a
// restore that was cut short and removes the leftovers of killed runs, each logged.
StateLock holdStateFolderForHub(const std::filesystem::path& stateDir,
                                const std::function<void(const std::string&)>& log);

// Test-only: NVHUB_TEST_RESTORE_KILL_AT=n kills this process (SIGKILL) at the n-th step of a restore's swap,
// counted from 1 (1 is just before the journal is written). Unset, it does nothing.
void restoreKillSeam();

}  // namespace kep
