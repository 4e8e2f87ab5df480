#pragma once

// Private to the platform library: one started child with its output pipes and a pidfd, shared by the
// blocking and the asynchronous runs.

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace kep::detail {

class Child {
 public:
  // Starts the program in a process group of its own, with the hub's environment and `environment`
  // ("NAME=value" entries) put over it. The kernel sends the child `deathSignal` when the thread that started
  // it ends, so a hub killed outright leaves nothing running (children are started from the loop's thread).
  // Throws ProcessStartError.
  static Child spawn(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment = {}, int deathSignal = SIGTERM);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // a child still running is killed with its group and reaped

  pid_t pid() const noexcept { return pid_; }
  // The read ends of stdout and stderr and the pidfd (-1 when the kernel offers none); release hands the
  // descriptor over to the caller, who closes it.
  int releaseOut() noexcept { return std::exchange(out_, -1); }
  int releaseErr() noexcept { return std::exchange(err_, -1); }
  int releasePidfd() noexcept { return std::exchange(pidfd_, -1); }
  int pidfd() const noexcept { return pidfd_; }

  // Reaps the child when it has ended; true once reaped. Never blocks.
  bool tryReap() noexcept;
  bool reaped() const noexcept { return reaped_; }
  void killGroup() noexcept;
  // Kills the group and waits for the child itself; used after a time limit.
  void killAndReap() noexcept;
  // Writes the ended child's status into the result; an unknown status stays exit code -1, never a success.
  void fillStatus(ProcessResult& result) const noexcept;

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pidfd_ = -1;
  int status_ = 0;
  bool statusKnown_ = false;  // false when someone else reaped the child (SIGCHLD ignored, say)
  bool reaped_ = false;
};

// Appends up to the bound; a longer output is marked truncated and the rest dropped.
void appendBounded(std::string& to, bool& truncated, const char* data, std::size_t n, std::size_t bound);

}  // namespace kep::detail
