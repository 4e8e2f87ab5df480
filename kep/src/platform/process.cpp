#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/child.h"

extern char** environ;

namespace kep {

ProcessTimeoutError::ProcessTimeoutError(const std::string& program, std::chrono::milliseconds limit)
    : ProcessError(program + " timed out after " + describeLimit(limit)) {}

std::string describeLimit(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms < 1000) return std::to_string(ms) + " ms";
  std::string tenths = std::to_string(ms / 100);
  return tenths.substr(0, tenths.size() - 1) + "." + tenths.back() + " s";
}

namespace detail {
namespace {

void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessStartError(std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeFd(read);
    closeFd(write);
  }
};

// Signals the hub handles or ignores that a child must get back at their defaults.
constexpr std::array kResetSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

}  // namespace

Child Child::spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment) {
  // The hub's own environment, less every name the additions set, then the additions.
  std::vector<char*> envp;
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& add : environment)
      if (nameOf(add) == nameOf(*e)) replaced = true;
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& add : environment) envp.push_back(const_cast<char*>(add.c_str()));
  envp.push_back(nullptr);

  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : kResetSignals) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ProcessStartError(std::strerror(rc));

  Child child;
  child.pid_ = pid;
  child.out_ = std::exchange(out.read, -1);
  child.err_ = std::exchange(err.read, -1);
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(other.status_),
      statusKnown_(other.statusKnown_),
      reaped_(std::exchange(other.reaped_, true)) {}

Child::~Child() {
  if (pid_ > 0 && !reaped_) killAndReap();
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
}

bool Child::tryReap() noexcept {
  if (reaped_ || pid_ <= 0) return reaped_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = status;
    statusKnown_ = r == pid_;
    reaped_ = true;
  }
  return reaped_;
}

void Child::killGroup() noexcept {
  if (pid_ <= 0 || reaped_) return;
  // The child leads its own group, so this also reaches what it started.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void Child::killAndReap() noexcept {
  if (pid_ <= 0 || reaped_) return;
  killGroup();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = status;
  statusKnown_ = r == pid_;
  reaped_ = true;
}

void Child::fillStatus(ProcessResult& result) const noexcept {
  if (!statusKnown_) {
    result.exitCode = -1;
    result.termSignal = 0;
  } else if (WIFEXITED(status_)) {
    result.exitCode = WEXITSTATUS(status_);
    result.termSignal = 0;
  } else if (WIFSIGNALED(status_)) {
    result.exitCode = -1;
    result.termSignal = WTERMSIG(status_);
  }
}

void appendBounded(std::string& to, bool& truncated, const char* data, std::size_t n, std::size_t bound) {
  std::size_t room = to.size() < bound ? bound - to.size() : 0;
  if (n > room) truncated = true;
  to.append(data, n < room ? n : room);
}

}  // namespace detail

ProcessResult runProcessSync(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + options.timeout;
  auto child = detail::Child::spawn(program, args);
  ProcessResult result;

  struct Stream {
    int fd;
    std::string* text;
    bool* truncated;
  };
  std::array<Stream, 2> streams{Stream{child.releaseOut(), &result.out, &result.outTruncated},
                                Stream{child.releaseErr(), &result.err, &result.errTruncated}};
  struct Closer {
    std::array<Stream, 2>& s;
    ~Closer() {
      for (auto& st : s)
        if (st.fd >= 0) ::close(st.fd);
    }
  } closer{streams};

  char buf[16384];
  while (true) {
    child.tryReap();
    bool open = streams[0].fd >= 0 || streams[1].fd >= 0;
    if (!open && child.reaped()) break;

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      child.killAndReap();
      throw ProcessTimeoutError(program, options.timeout);
    }
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    for (auto& st : streams)
      if (st.fd >= 0) fds[n++] = pollfd{st.fd, POLLIN, 0};
    if (!child.reaped() && child.pidfd() >= 0) fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
    // Without a pidfd the child's end is noticed by looking again every few milliseconds.
    int wait = (!child.reaped() && child.pidfd() < 0) ? std::min<long long>(left, 10) : static_cast<int>(left);
    int r = ::poll(fds.data(), n, wait);
    if (r < 0 && errno != EINTR) {
      child.killAndReap();
      throw ProcessError(std::string("waiting for ") + program + ": " + std::strerror(errno));
    }
    for (auto& st : streams) {
      if (st.fd < 0) continue;
      bool ready = false;
      for (nfds_t i = 0; i < n; ++i)
        if (fds[i].fd == st.fd && fds[i].revents != 0) ready = true;
      if (!ready) continue;
      ssize_t got = ::read(st.fd, buf, sizeof buf);
      if (got > 0) {
        detail::appendBounded(*st.text, *st.truncated, buf, static_cast<std::size_t>(got), options.maxOutputBytes);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(st.fd);
        st.fd = -1;
      }
    }
  }
  child.fillStatus(result);
  return result;
}

}  // namespace kep
