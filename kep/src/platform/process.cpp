#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/child.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

// A descriptor at 3 or above, so that putting the pipes on 0, 1 and 2 in the child never closes one of them.
void keepAboveStdio(int& fd) {
  if (fd > 2) return;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw ProcessStartError(std::strerror(errno));
  ::close(fd);
  fd = moved;
}

// The files execvp would try, in order: the program itself when it names a path, else each PATH entry.
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// In the child: hands the errno of a failed start to the parent and ends.
[[noreturn]] void reportAndExit(int report, int code) {
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child between its start and exec. It shares the hub's memory (below): only async-signal-safe calls, no
// allocation, nothing written but its own stack. Reports the errno of a failed start through `report` and ends.
[[noreturn]] void becomeProgram(pid_t parent, int deathSignal, int out, int err, int report,
                                const std::vector<const char*>& files, char* const* argv, char* const* envp) {
  auto fail = [report](int code) { reportAndExit(report, code); };
  // Every signal is blocked until here. A handler of the hub must never run in this child, on the hub's memory:
  // each one goes back to the default before anything is let through. The child's table is its own copy.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) ::sigaction(sig, &dfl, nullptr);
  }
  for (int sig : kResetSignals) ::sigaction(sig, &dfl, nullptr);
  // The kernel signals the child when the hub dies, however it dies; a hub that died before this line was
  // reached is noticed by the parent having changed.
  if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(errno);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) fail(errno);
  if (null != 0) {
    if (::dup2(null, 0) < 0) fail(errno);
  }
  // Everything above stdio goes, except the report pipe, which closes itself at exec.
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);

  int error = ENOENT;
  for (const char* file : files) {
    ::execve(file, argv, envp);
    // As execvp: a file that is there but may not run is remembered, a missing one is passed over.
    if (errno == EACCES)
      error = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  reportAndExit(report, error);
}

struct ChildStart {
  pid_t parent;
  int deathSignal;
  int out;
  int err;
  int report;
  const std::vector<const char*>* files;
  char* const* argv;
  char* const* envp;
};

int startChild(void* arg) {
  const auto& s = *static_cast<const ChildStart*>(arg);
  becomeProgram(s.parent, s.deathSignal, s.out, s.err, s.report, *s.files, s.argv, s.envp);
}

// Room for the child's few frames up to its exec, with the sanitizers' red zones; only what it touches is paid.
constexpr std::size_t kChildStackBytes = 256 * 1024;

// The child borrows the hub's memory until its exec, as a child of posix_spawn does (which cannot set the death
// signal). With a copy of the hub, the copy of its page tables held the loop, and every page the loop wrote after
// a start took a copy-on-write fault, a few microseconds each. This thread waits until the child has exec'd or
// ended.
pid_t startSharingMemory(ChildStart& start) {
  void* stack =
      ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw ProcessStartError(std::strerror(errno));
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid =
      ::clone(startChild, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames left their red zones marked on memory that may be mapped again for anything.
  ASAN_UNPOISON_MEMORY_REGION(stack, kChildStackBytes);
#endif
  ::munmap(stack, kChildStackBytes);
  if (pid < 0) throw ProcessStartError(std::strerror(error));
  return pid;
}

}  // namespace

Child Child::spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, int deathSignal) {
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

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const std::vector<std::string> files = candidates(program);
  std::vector<const char*> filePointers;
  for (const auto& f : files) filePointers.push_back(f.c_str());

  Pipe out, err, report;
  keepAboveStdio(out.write);
  keepAboveStdio(err.write);
  keepAboveStdio(report.write);

  ChildStart start{::getpid(),   deathSignal,   out.write,   err.write,
                   report.write, &filePointers, argv.data(), envp.data()};
  const pid_t pid = startSharingMemory(start);

  closeFd(report.write);
  closeFd(out.write);
  closeFd(err.write);
  // The report pipe closes at exec: nothing to read means the program runs.
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessStartError(std::strerror(code));
  }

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
