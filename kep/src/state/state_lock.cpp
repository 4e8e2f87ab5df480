#include "state/state_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace kep {

namespace fs = std::filesystem;

namespace {

constexpr off_t kLive = 0;     // the running hub, or a restore or reset
constexpr off_t kReaders = 1;  // backups share it; a restore or reset takes it alone

// A lock of one byte of the file.
struct flock byteLock(short type, off_t at) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  return l;
}

bool setLock(int fd, short type, off_t at) {
  struct flock l = byteLock(type, at);
  while (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool wouldBlock(int fd, short type, off_t at) {
  struct flock l = byteLock(type, at);
  if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

// The folder's lock file, opened; -1 when it cannot be. O_CLOEXEC: a child (the media engine, ffmpeg) that
// shared the open file would keep the hub's lock alive after the hub.
int openLockFile(const fs::path& stateDir, bool create) {
  const fs::path file = stateDir / StateLock::kFileName;
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (!create) return ::open(file.c_str(), kFlags);
  const int made = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (made < 0) return errno == EEXIST ? ::open(file.c_str(), kFlags) : -1;
  // Made by root (a restore, a backup), the file still belongs to whoever owns the folder: the hub that runs
  // as its own user must open it.
  struct stat dir {};
  if (::geteuid() == 0 && ::stat(stateDir.c_str(), &dir) == 0) {
    if (::fchown(made, dir.st_uid, dir.st_gid) != 0) {
      // Left root's, it still locks; a hub of its own user then says that it cannot open it.
    }
  }
  return made;
}

// With the lock held, the file must still be the folder's: one removed or replaced meanwhile locks nothing.
bool stillInPlace(int fd, const fs::path& stateDir) {
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::lstat((stateDir / StateLock::kFileName).c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

template <class Take>
std::optional<int> lockWith(const fs::path& stateDir, Take take) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = openLockFile(stateDir, true);
    if (fd < 0) return std::nullopt;
    if (!take(fd)) {
      ::close(fd);
      return std::nullopt;
    }
    if (stillInPlace(fd, stateDir)) return fd;
    ::close(fd);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StateLock> StateLock::forHub(const fs::path& stateDir) {
  auto fd = lockWith(stateDir, [](int f) { return setLock(f, F_WRLCK, kLive); });
  if (!fd) return std::nullopt;
  return StateLock(*fd);
}

std::optional<StateLock> StateLock::exclusive(const fs::path& stateDir) {
  auto fd = lockWith(stateDir, [](int f) { return setLock(f, F_WRLCK, kLive) && setLock(f, F_WRLCK, kReaders); });
  if (!fd) return std::nullopt;
  return StateLock(*fd);
}

std::optional<StateLock> StateLock::forBackup(const fs::path& stateDir, int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (true) {
    auto fd = lockWith(stateDir, [](int f) { return setLock(f, F_RDLCK, kReaders); });
    if (fd) return StateLock(*fd);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

StateLock::Holder StateLock::holder(const fs::path& stateDir) {
  const int fd = openLockFile(stateDir, false);
  if (fd < 0) return Holder::none;  // no hub of this folder ever ran, or none that made the file
  Holder h = Holder::none;
  if (wouldBlock(fd, F_WRLCK, kLive))
    h = Holder::hub;
  else if (wouldBlock(fd, F_WRLCK, kReaders))
    h = Holder::backup;
  ::close(fd);
  return h;
}

bool StateLock::lockReaders() { return fd_ >= 0 && setLock(fd_, F_WRLCK, kReaders); }

void StateLock::unlockReaders() {
  if (fd_ >= 0) setLock(fd_, F_UNLCK, kReaders);
}

StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kep
