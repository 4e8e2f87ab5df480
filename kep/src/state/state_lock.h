#pragma once
// Who works on a state folder now, asked of the folder itself: advisory locks on its "nvhub.lock". The running
// hub holds the "live" lock for its whole life; a restore or an offline reset holds it and the "readers" lock
// alone; a backup shares the "readers" lock, beside a running hub or other backups. The locks belong to the
// open file, not to a process id, so a hub killed a moment ago holds nothing and a hub elsewhere on the machine
// is never mistaken for this folder's.

#include <filesystem>
#include <optional>
#include <string>

namespace kep {

class StateLock {
 public:
  static constexpr const char* kFileName = "nvhub.lock";
  enum class Holder { none, hub, backup };

  // Each takes its locks without waiting, or gives none. The folder must exist; the file is made when missing.
  static std::optional<StateLock> forHub(const std::filesystem::path& stateDir);
  static std::optional<StateLock> exclusive(const std::filesystem::path& stateDir);
  // Waits up to `waitMs` for a restore or reset to finish before giving none.
  static std::optional<StateLock> forBackup(const std::filesystem::path& stateDir, int waitMs = 5000);
  // Who holds the folder now, without taking anything: a hub before backups.
  static Holder holder(const std::filesystem::path& stateDir);

  // Holding the readers lock for a moment: no backup is under way, nor can one start while it is held.
  bool lockReaders();
  void unlockReaders();

  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kep
