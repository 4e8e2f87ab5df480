#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async_process.h"
#include "platform/piped_child.h"
#include "platform/process.h"
#include "scratch_dir.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Runner = std::function<ProcessResult(const std::string&, const std::vector<std::string>&, RunOptions)>;

ProcessResult runAsync(const std::string& program, const std::vector<std::string>& args, RunOptions options) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, runProcess(program, args, options), boost::asio::use_future);
  io.run();
  return f.get();
}

ProcessResult runSync(const std::string& program, const std::vector<std::string>& args, RunOptions options) {
  return runProcessSync(program, args, options);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Both runs follow the same rules; each case runs once through each.
class ProcessRun : public ::testing::TestWithParam<const char*> {
 protected:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args, RunOptions options = {}) {
    return std::string(GetParam()) == "sync" ? runSync(program, args, options) : runAsync(program, args, options);
  }
  testing::ScratchDir dir;
};

TEST_P(ProcessRun, KeepsArgumentsVerbatimAndSeparatesTheStreams) {
  // No shell between us and the child: quotes, blanks and ";" reach it as they are.
  auto prog = dir.script("echoer", R"(for a in "$@"; do printf '[%s]' "$a"; done; echo oops >&2; exit 3)");
  auto r = run(prog, {"a b", "$HOME", "x;rm -rf /", ""});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.out, "[a b][$HOME][x;rm -rf /][]");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.outTruncated);
}

TEST_P(ProcessRun, FindsNamesOnThePathAndGivesTheChildAnEmptyStdin) {
  // "cat" would wait forever on an inherited terminal or pipe; /dev/null ends it at once.
  auto r = run("cat", {}, RunOptions{5s});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST_P(ProcessRun, AMissingProgramIsAStartFailureWithTheSystemMessage) {
  try {
    run((dir.path() / "no-such-tool").string(), {});
    FAIL() << "expected a start failure";
  } catch (const ProcessStartError& e) {
    EXPECT_THAT(e.what(), HasSubstr("No such file"));
  }
}

TEST_P(ProcessRun, ReportsTheSignalThatEndedTheChild) {
  auto prog = dir.script("self-kill", "kill -TERM $$");
  auto r = run(prog, {});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.termSignal, SIGTERM);
}

TEST_P(ProcessRun, TimeLimitKillsTheWholeGroupAndSaysSo) {
  auto pidFile = dir.path() / "grandchild.pid";
  auto prog = dir.script("hang", "sleep 30 & echo $! > '" + pidFile.string() + "'; sleep 30");
  pid_t grandchild = 0;
  // A loaded machine may not have started the grandchild within a short limit: a longer one is tried then.
  for (const std::chrono::milliseconds limit : {300ms, 2000ms, 10000ms}) {
    std::filesystem::remove(pidFile);
    auto start = std::chrono::steady_clock::now();
    try {
      run(prog, {}, RunOptions{limit});
      FAIL() << "expected a time-out";
    } catch (const ProcessTimeoutError& e) {
      EXPECT_EQ(std::string(e.what()), prog + " timed out after " + describeLimit(limit));
    }
    // Ended by the limit, not by the child's own 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    std::ifstream(pidFile) >> grandchild;
    if (grandchild > 0) break;
  }
  ASSERT_GT(grandchild, 0);
  // The background sleep was in the child's group, so it died too (it may linger a moment as a zombie of init).
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  EXPECT_TRUE(!alive(grandchild) || state == "Z") << "grandchild " << grandchild << " still running";
}

TEST_P(ProcessRun, BoundsEachStreamButLetsTheChildFinish) {
  // 3 MiB on stdout and 64 KiB on stderr; the writer must not stall once the bound is reached.
  auto prog = dir.script("chatty", "head -c 3145728 /dev/zero; head -c 65536 /dev/zero >&2; exit 0");
  auto r = run(prog, {}, RunOptions{10s, 1024 * 1024});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), 1024u * 1024u);
  EXPECT_TRUE(r.outTruncated);
  EXPECT_EQ(r.err.size(), 65536u);
  EXPECT_FALSE(r.errTruncated);
}

TEST_P(ProcessRun, AStatusTakenByOthersIsNeverReportedAsSuccess) {
  // With SIGCHLD ignored the kernel reaps the child itself and its exit status is lost.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto r = run("true", {});
  ::signal(SIGCHLD, old);
  EXPECT_EQ(r.exitCode, -1);
}

INSTANTIATE_TEST_SUITE_P(BothRuns, ProcessRun, ::testing::Values("sync", "async"),
                         [](const auto& info) { return std::string(info.param); });

TEST(AsyncProcess, LeavesTheLoopFreeWhileTheChildRuns) {
  boost::asio::io_context io;
  int ticks = 0;
  bool done = false;
  boost::asio::steady_timer timer(io);
  std::function<void()> tick = [&] {
    timer.expires_after(20ms);
    timer.async_wait([&](auto ec) {
      // A cancel that comes after the timer expired does not reach a handler already queued: check the flag too.
      if (ec || done) return;
      ++ticks;
      tick();
    });
  };
  tick();
  boost::asio::co_spawn(io, runProcess("sleep", {"0.4"}), [&](std::exception_ptr, ProcessResult) {
    done = true;
    timer.cancel();
  });
  io.run();
  // The timer ran while the child did; how often depends on the machine's load, not on the hub.
  EXPECT_GE(ticks, 1);
}

TEST(AsyncProcess, ADestroyedLoopKillsAChildStillRunning) {
  testing::ScratchDir dir;
  auto pidFile = dir.path() / "child.pid";
  auto prog = dir.script("hang", "echo $$ > '" + pidFile.string() + "'; exec sleep 30");
  pid_t child = 0;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, runProcess(prog, {}, RunOptions{60s}), boost::asio::detached);
    // The loop runs until the child has written its pid (a loaded machine may take seconds to start it).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child <= 0 && std::chrono::steady_clock::now() < deadline) {
      io.run_for(20ms);
      std::ifstream(pidFile) >> child;
    }
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(alive(child));  // killed and reaped, not even a zombie
}

// A started run's child works before any loop runs, is read later, counts its time limit from its start, and
// dies with the run when nobody awaits it.
TEST(StartedProcess, RunsBeforeTheLoopAndIsReadLater) {
  testing::ScratchDir dir;
  auto marker = dir.path() / "ran";
  auto prog = dir.script("tell", "echo $$ > '" + marker.string() + "'; echo told");
  StartedProcess run(prog, {});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(marker));  // no loop has run yet
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, run.result(), boost::asio::use_future);
  io.run();
  const auto result = f.get();
  EXPECT_EQ(result.out, "told\n");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(StartedProcess, ItsLimitCountsFromTheStart) {
  testing::ScratchDir dir;
  auto go = dir.path() / "go";
  auto prog = dir.script("wait", "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; echo went");
  const auto began = std::chrono::steady_clock::now();
  StartedProcess run(prog, {}, RunOptions{200ms});
  while (std::chrono::steady_clock::now() < began + 300ms) std::this_thread::sleep_for(10ms);
  // Told to end soon after the await: a limit counted from the await would let it.
  boost::asio::io_context io;
  boost::asio::steady_timer soon(io, 50ms);
  soon.async_wait([&](auto) { std::ofstream{go}; });
  auto f = boost::asio::co_spawn(io, run.result(), boost::asio::use_future);
  io.run();
  EXPECT_THROW(f.get(), ProcessTimeoutError);
}

TEST(StartedProcess, ARunNeverAwaitedKillsItsChild) {
  testing::ScratchDir dir;
  auto pidFile = dir.path() / "child.pid";
  auto prog = dir.script("hang", "echo $$ > '" + pidFile.string() + "'; exec sleep 30");
  pid_t child = 0;
  {
    StartedProcess run(prog, {}, RunOptions{60s});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child <= 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      std::ifstream(pidFile) >> child;
    }
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(alive(child));
}

TEST(LimitText, WritesSecondsWhereItCan) {
  EXPECT_EQ(describeLimit(10s), "10 s");
  EXPECT_EQ(describeLimit(1500ms), "1.5 s");
  EXPECT_EQ(describeLimit(250ms), "250 ms");
}

}  // namespace
}  // namespace kep

namespace kep {
namespace {

using namespace std::chrono_literals;

class ChildProcessTest : public ::testing::Test {
 protected:
  template <class F>
  void runLoop(F body) {
    boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run_for(10s);
  }
  boost::asio::io_context io;
  testing::ScratchDir dir;
  std::vector<std::string> lines;
};

TEST_F(ChildProcessTest, ForwardsLinesFromBothStreamsAndCutsLongOnes) {
  auto prog =
      dir.script("talker", "echo one; echo two >&2; head -c 5000 /dev/zero | tr '\\0' x; echo; printf tail; exit 4");
  ChildProcess child(io.get_executor(), prog, {}, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(child.running());
  std::optional<ProcessResult> result;
  runLoop([&]() -> boost::asio::awaitable<void> { result = co_await child.wait(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 4);
  EXPECT_FALSE(child.running());
  // "tail" has no line break but is still delivered once the stream ends.
  std::vector<std::string> expected{"one", "two", std::string(4096, 'x'), std::string(904, 'x'), "tail"};
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// Lines written in pieces, blank ones and one cut at the bound: the splitting takes stretches between line
// ends, and a stretch that fills the bound is cut there.
TEST_F(ChildProcessTest, LinesWrittenInPiecesReadWhole) {
  auto prog = dir.script("pieces",
                         "printf 'seg'; sleep 0.05; printf 'ment one\\n\\ntwo\\nthr'; sleep 0.05; printf ee; "
                         "head -c 4096 /dev/zero | tr '\\0' y; echo; printf end");
  ChildProcess child(io.get_executor(), prog, {}, [&](std::string_view l) { lines.emplace_back(l); });
  std::optional<ProcessResult> result;
  runLoop([&]() -> boost::asio::awaitable<void> { result = co_await child.wait(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"segment one", "", "two", "three" + std::string(4091, 'y'), "yyyyy", "end"}));
}

TEST_F(ChildProcessTest, StopTerminatesAndKillsWhatIgnoresTerm) {
  auto polite = dir.script("polite", "exec sleep 30");
  auto stubborn = dir.script("stubborn", "trap '' TERM; echo ready; while :; do sleep 0.05; done");
  ChildProcess a(io.get_executor(), polite, {});
  ChildProcess b(io.get_executor(), stubborn, {}, [&](std::string_view l) { lines.emplace_back(l); });
  std::optional<ProcessResult> ra, rb;
  auto started = std::chrono::steady_clock::now();
  runLoop([&]() -> boost::asio::awaitable<void> {
    // The stubborn one says "ready" once its trap is set; a loaded machine may take a while to get there.
    boost::asio::steady_timer settle(io);
    for (int i = 0; i < 250 && lines.empty(); ++i) {
      settle.expires_after(20ms);
      co_await settle.async_wait(boost::asio::use_awaitable);
    }
    ra = co_await a.stop(2s);
    rb = co_await b.stop(300ms);
  });
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->termSignal, SIGTERM);
  EXPECT_EQ(rb->termSignal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ChildProcessTest, SignalsReachTheChildAndDestructionKillsIt) {
  auto prog = dir.script("hupper", "trap 'echo hup' HUP; echo ready; while :; do sleep 0.05; done");
  pid_t pid = 0;
  {
    ChildProcess child(io.get_executor(), prog, {}, [&](std::string_view l) {
      lines.emplace_back(l);
      if (l == "ready") child.signal(SIGHUP);
      if (l == "hup") io.stop();
    });
    pid = child.pid();
    io.run_for(5s);
    EXPECT_TRUE(child.running());
  }
  // The whole group gets the signal, so the shell may also report its sleep ending on it ("Hangup").
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "ready");
  EXPECT_EQ(lines.back(), "hup");
  EXPECT_FALSE(alive(pid));
}

// A piped child let go of (a player that hung up) is killed at once and reaped later by the loop: the loop does
// not wait for a killed ffmpeg to end, which may take milliseconds while its memory is handed back.
TEST_F(ChildProcessTest, APipedChildLetGoIsKilledAtOnceAndReapedByTheLoop) {
  const auto pidFile = dir.path() / "child.pid";
  const auto prog = dir.script("piped", "echo $$ > '" + pidFile.string() + "'; exec sleep 600");
  pid_t pid = 0;
  bool ended = false;
  {
    PipedChild child(io.get_executor(), prog, {});
    child.onExit([&] { ended = true; });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid <= 0 && std::chrono::steady_clock::now() < deadline) {
      io.run_for(20ms);
      std::ifstream(pidFile) >> pid;
    }
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(alive(pid));  // killed, but not waited for: still there until the loop reaps it
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  EXPECT_FALSE(alive(pid));  // reaped, not even a zombie
  EXPECT_FALSE(ended);       // nobody is told of an end once the owner has let go
}

TEST_F(ChildProcessTest, AMissingProgramFailsToStart) {
  EXPECT_THROW(ChildProcess(io.get_executor(), (dir.path() / "absent").string(), {}), ProcessStartError);
}

// A starting child shares the hub's memory until its exec: a signal that reaches it there must never run one of
// the hub's handlers there. The storm runs in a process of its own, whose group the signals are sent to.
pid_t stormTarget = 0;
volatile sig_atomic_t handlerRanElsewhere = 0;
void noteWhereTheHandlerRan(int) {
  if (::getpid() != stormTarget) handlerRanElsewhere = 1;
}

TEST(ChildStart, NoHandlerOfTheHubRunsInAStartingChild) {
  const pid_t storm = ::fork();
  ASSERT_GE(storm, 0);
  if (storm == 0) {
    ::setpgid(0, 0);
    stormTarget = ::getpid();
    struct sigaction sa {};
    sa.sa_handler = noteWhereTheHandlerRan;
    sigemptyset(&sa.sa_mask);
    // SIGWINCH: caught here, ignored by default, so a child it reaches lives on to its exec.
    ::sigaction(SIGWINCH, &sa, nullptr);
    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!done) ::kill(0, SIGWINCH);
    });
    int started = 0;
    for (int i = 0; i < 300; ++i) {
      try {
        if (runProcessSync("true", {}).exitCode == 0) ++started;
      } catch (const std::exception&) {
      }
    }
    done = true;
    sender.join();
    ::_exit(handlerRanElsewhere ? 2 : started < 100 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(storm, &status, 0), storm);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a handler ran in a child; 3: too few children started";
}

// A hub killed outright (no stop, no destructor) still takes its children along: the kernel sends each the
// signal it was started with. This process stands in for init, so the orphan's end can be read here.
TEST(ChildDeath, AChildGetsItsSignalWhenTheHubIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t hub = ::fork();
    ASSERT_GE(hub, 0);
    if (hub == 0) {
      boost::asio::io_context io;
      ChildProcess child(io.get_executor(), "sleep", {"30"}, {}, {}, sig);
      const pid_t pid = child.pid();
      if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
      while (true) ::pause();
    }
    ::close(fds[1]);
    pid_t child = 0;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_EQ(::kill(hub, SIGKILL), 0);
    ASSERT_EQ(::waitpid(hub, nullptr, 0), hub);

    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
      reaped = ::waitpid(child, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(10ms);
    }
    if (reaped == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(reaped, child) << "the child outlived the hub";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace kep
