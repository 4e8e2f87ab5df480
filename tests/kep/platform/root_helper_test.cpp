/*
 * Drives the root helper's request and result files from both ends: asks go in through RootHelper
 * or PowerOps, and a scripted Python child plays the helper that answers them. The two sides meet
 * in a folder under the scratch directory that bears the helper's name, so both must be given the
 * same name. An empty optional means success, and text is the reason for a refusal. Cases without
 * a scripted child exercise time-outs, refusals made up front and the files left behind. The power
 * cases run as root put a fake systemd-run first on PATH and read back the arguments it logged.
 */
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async_process.h"
#include "platform/root_helper.h"
#include "platform/service_manager.h"
#include "scratch_dir.h"
#include "tests/source_dir.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Answer = std::optional<std::string>;

std::string standIn(const std::string& name) { return nv::testing::sourceDir() + "/tools/host_standins/" + name; }

// A file that is missing or can't be opened reads as an empty string, so comparing against
// non-empty text also proves the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expects one JSON value per line. A missing log gives an empty vector, while a half-written line
// makes parse throw and fails the test.
std::vector<nlohmann::json> helperLog(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// A root helper stand-in running beside the hub's exchange folder for the length of one test. It lives on
// a loop of its own that never runs (it prints nothing), so the test's loop ends when the asks do; going away
// kills and reaps it.
class ScriptedHelper {
 public:
  ScriptedHelper(const fs::path& folder, const nlohmann::json& script, const fs::path& log)
      : child_(idle_.get_executor(), "/usr/bin/python3",
               {standIn("fake_root_helper.py"), "--folder", folder.string(), "--script", script.dump(), "--log",
                log.string()}) {}

 private:
  // Must stay declared before child_, which takes its executor on construction and has to be
  // destroyed while the loop still exists.
  boost::asio::io_context idle_;
  ChildProcess child_;
};

class RootHelperTest : public ::testing::Test {
 protected:
  RootHelper helper(std::chrono::milliseconds timeout = 5s, std::string name = "power") {
    return RootHelper(std::move(name), dir.str(), timeout, std::nullopt, 50ms);
  }
  // Runs one ask to its end on the shared loop. run() returns once no work is left and leaves the
  // loop stopped; without restart() the next ask's run() would return at once and get() would
  // block forever.
  Answer ask(const RootHelper& h, std::string action, std::vector<std::string> args = {}) {
    auto f = boost::asio::co_spawn(io, h.ask(std::move(action), std::move(args)), boost::asio::use_future);
    io.run();
    io.restart();
    return f.get();
  }
  void startHelper(const nlohmann::json& script, const std::string& name = "power") {
    helper_.emplace(dir.path() / name, script, dir.path() / "helper.log");
  }

  testing::ScratchDir dir;
  boost::asio::io_context io;
  // Declared last so that it is destroyed first: the child is killed and reaped before the loop
  // and the scratch directory go.
  std::optional<ScriptedHelper> helper_;
};

TEST_F(RootHelperTest, ScriptedAnswersGiveThePartsResults) {
  struct Case {
    nlohmann::json step;
    Answer expected;
  } cases[] = {
      {{{"answer", "ok"}}, std::nullopt},
      {{{"answer", "ok\n\n  \n"}}, std::nullopt},
      {{{"answer", "failed:\nno such device /dev/sdz"}}, "failed:\nno such device /dev/sdz"},
      {{{"answer", "   "}}, "the power helper refused without saying why"},
      {{{"answer", "ok"}, {"delay", 0.3}}, std::nullopt},
      {{{"answer", "disk is busy"}, {"wrongId", true}}, "disk is busy"},
      {{{"answer", "a refusal long enough to cut"}, {"partial", true}}, "a refusal long enough to cut"},
  };
  nlohmann::json script = nlohmann::json::array();
  for (const auto& c : cases) script.push_back(c.step);
  startHelper(script);
  auto h = helper();
  // The script is consumed in order, so the asks must run one after another in the order of the
  // table.
  for (const auto& c : cases) EXPECT_EQ(ask(h, "restart"), c.expected) << c.step.dump();
  auto log = helperLog(dir.path() / "helper.log");
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0]["action"], "restart");
  EXPECT_EQ(log[0]["args"], nlohmann::json::array());
  EXPECT_FALSE(fs::exists(dir.path() / "power" / "result"));
}

TEST_F(RootHelperTest, ArgumentsTravelOneALineAndTheRequestIsOwnerOnly) {
  // keepRequest leaves the request file in place after the answer, because its mode is read
  // further down.
  startHelper(nlohmann::json::array({{{"answer", "ok"}, {"keepRequest", true}}}), "disk");
  auto h = helper(5s, "disk");
  EXPECT_EQ(ask(h, "mount-share", {"//nas/cams", "/mnt/x y", "-", "nvhub"}), std::nullopt);
  auto log = helperLog(dir.path() / "helper.log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["args"], nlohmann::json({"//nas/cams", "/mnt/x y", "-", "nvhub"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "disk" / "request").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "disk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Both asks are spawned before the loop runs and share one folder. The first answer is held back
// 0.3 s, so a second ask that didn't wait its turn would disturb the first; the log order shows
// they were served in turn.
TEST_F(RootHelperTest, TwoAsksAtOnceBothGetTheirOwnAnswer) {
  startHelper(nlohmann::json::array({{{"answer", "first"}, {"delay", 0.3}}, {{"answer", "second"}}}));
  auto h = helper();
  auto a = boost::asio::co_spawn(io, h.ask("reboot", {}), boost::asio::use_future);
  auto b = boost::asio::co_spawn(io, h.ask("restart", {}), boost::asio::use_future);
  io.run();
  EXPECT_EQ(a.get(), "first");
  EXPECT_EQ(b.get(), "second");
  auto log = helperLog(dir.path() / "helper.log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["action"], "reboot");
  EXPECT_EQ(log[1]["action"], "restart");
}

TEST_F(RootHelperTest, NoHelperTimesOutAndTakesBackItsRequest) {
  auto h = helper(1s);
  const auto began = std::chrono::steady_clock::now();
  auto answer = ask(h, "reboot");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            "the power helper did not answer in 1s. Check `systemctl status nvhub-power.path`: an install older than "
            "this version does not have it, and `apt install` of the current .deb adds it.");
  EXPECT_FALSE(fs::exists(dir.path() / "power" / "request"));
}

TEST_F(RootHelperTest, ATimeOutLeavesSomeoneElsesRequestInPlace) {
  // The helper swaps in another request while ours waits: ours must not delete it.
  auto h = helper(600ms);
  auto f = boost::asio::co_spawn(io, h.ask("reboot", {}), boost::asio::use_future);
  // 200 ms falls well inside the 600 ms limit, so the swap happens while the ask is still waiting.
  boost::asio::steady_timer swap(io, 200ms);
  swap.async_wait([&](auto) { dir.write("power/request", "other\nrestart\n\n"); });
  io.run();
  // The message gives whole seconds, rounded down: 600 ms reads as 0s.
  EXPECT_THAT(f.get().value_or(""), StartsWith("the power helper did not answer in 0s."));
  EXPECT_EQ(slurp(dir.path() / "power" / "request"), "other\nrestart\n\n");
}

TEST_F(RootHelperTest, AStaleResultIsDeletedAndAnAnswerForAnotherIdIgnored) {
  // No helper runs here, so the only "ok" on disk carries the id "old". Accepting it would return
  // an empty optional instead of the time-out text.
  dir.write("power/result", "old\nok\n");
  auto h = helper(700ms);
  auto answer = ask(h, "restart");
  EXPECT_THAT(answer.value_or(""), HasSubstr("did not answer"));
  EXPECT_FALSE(fs::exists(dir.path() / "power" / "result"));
}

TEST_F(RootHelperTest, RefusedBeforeAnyFileIsWritten) {
  auto h = helper(5s, "disk");
  EXPECT_EQ(ask(h, "format", {"/dev/sdb\nrm -rf /"}),
            "could not ask the disk helper: an argument holds a line break or a NUL character");
  EXPECT_EQ(ask(h, "format", {"/dev/sdb\r"}),
            "could not ask the disk helper: an argument holds a line break or a NUL character");
  // The explicit length of 10 covers eight characters of path, the NUL and the x; without it the
  // string would end before the NUL and the check would see a valid argument.
  EXPECT_EQ(ask(h, "format", {std::string("/dev/sdb\0x", 10)}),
            "could not ask the disk helper: an argument holds a line break or a NUL character");
  EXPECT_EQ(ask(h, "reboot"), "the disk helper has no action reboot");
  EXPECT_EQ(ask(helper(), "format", {"/dev/sdb"}), "the power helper has no action format");
  EXPECT_FALSE(fs::exists(dir.path() / "disk"));
  EXPECT_FALSE(fs::exists(dir.path() / "power"));
}

TEST_F(RootHelperTest, AFolderThatCannotBeMadeAnswersAtOnce) {
  // A plain file in place of the state folder makes creating anything beneath it fail even for
  // root, which permissions alone would not.
  dir.write("blocker", "a file where the state folder should be");
  RootHelper h("power", (dir.path() / "blocker").string(), 5s, std::nullopt, 50ms);
  const auto began = std::chrono::steady_clock::now();
  auto answer = ask(h, "reboot");
  // Well under the 5 s limit, so the answer can't have come from a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_THAT(answer.value_or(""), StartsWith("could not ask the power helper: "));
}

TEST(RootHelperValues, DefaultsAndIds) {
  EXPECT_EQ(RootHelper::disk("/s").timeout(), 180s);
  EXPECT_EQ(RootHelper::power("/s").timeout(), 30s);
  EXPECT_EQ(RootHelper::power("/s").folder(), "/s/power");
  EXPECT_EQ(toBase36(0), "0");
  EXPECT_EQ(toBase36(35), "z");
  EXPECT_EQ(toBase36(36), "10");
  // Needs more than 32 bits, so a narrowed parameter would show up here.
  EXPECT_EQ(toBase36(1700000000000000ULL), "gqll7vatq8");
}

// Power actions as root run only the stand-in systemd-run first on PATH.
class PowerOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, since the setenv below may invalidate the pointer getenv
    // returned.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    bin_ = dir.path() / "bin";
    fs::create_directories(bin_);
    fs::copy_file(standIn("systemd-run"), bin_ / "systemd-run");
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
    ::setenv("NV_SYSTEMD_RUN_LOG", (dir.path() / "argv.log").c_str(), 1);
  }
  // The environment belongs to the whole process, so whatever a test set has to be undone for the
  // ones after it. A PATH that was unset comes back as an empty one.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("NV_SYSTEMD_RUN_LOG");
    ::unsetenv("NV_SYSTEMD_RUN_EXIT");
    ::unsetenv("NV_SYSTEMD_RUN_STDERR");
  }
  Answer run(const PowerOps& ops, std::string action) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, ops.run(std::move(action)), boost::asio::use_future);
    io.run();
    return f.get();
  }
  testing::ScratchDir dir;
  fs::path bin_;
  std::string oldPath_;
};

TEST_F(PowerOpsTest, AsRootTheTimerUnitGetsExactlyTheseArguments) {
  // The last argument selects the root path, which goes through systemd-run and never creates the
  // helper's folder.
  PowerOps ops(dir.str(), std::nullopt, 30s, true);
  EXPECT_EQ(run(ops, "reboot"), std::nullopt);
  EXPECT_EQ(run(ops, "restart"), std::nullopt);
  EXPECT_EQ(run(ops, "anything"), std::nullopt);
  // The log grows with each call and "--" closes each one. Any action other than reboot, even
  // "anything", turns into a restart of the nvhub unit.
  EXPECT_EQ(slurp(dir.path() / "argv.log"),
            "--on-active=2s\nsystemctl\nreboot\n--\n"
            "--on-active=2s\nsystemctl\nrestart\nnvhub\n--\n"
            "--on-active=2s\nsystemctl\nrestart\nnvhub\n--\n");
  EXPECT_FALSE(fs::exists(dir.path() / "power"));
}

// Standard error wins and is trimmed of its outer blanks; only when it is empty does the exit code
// make up the message.
TEST_F(PowerOpsTest, ARefusalIsItsStandardErrorOrItsExitCode) {
  PowerOps ops(dir.str(), std::nullopt, 30s, true);
  ::setenv("NV_SYSTEMD_RUN_EXIT", "1", 1);
  ::setenv("NV_SYSTEMD_RUN_STDERR", "  Failed to start transient timer unit: Access denied  ", 1);
  EXPECT_EQ(run(ops, "reboot"), "Failed to start transient timer unit: Access denied");
  ::unsetenv("NV_SYSTEMD_RUN_STDERR");
  ::setenv("NV_SYSTEMD_RUN_EXIT", "4", 1);
  EXPECT_EQ(run(ops, "reboot"), "systemd-run exited 4");
}

TEST_F(PowerOpsTest, MissingToolIsReported) {
  ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
  PowerOps ops(dir.str(), std::nullopt, 30s, true);
  EXPECT_EQ(run(ops, "reboot"), "systemd-run is not available on this host (No such file or directory)");
}

TEST_F(PowerOpsTest, NotRootAsksThePowerHelper) {
  PowerOps ops(dir.str(), std::nullopt, 400ms, false);
  auto answer = run(ops, "reboot");
  EXPECT_THAT(answer.value_or(""), StartsWith("the power helper did not answer in 0s."));
  EXPECT_FALSE(fs::exists(dir.path() / "argv.log"));
  // What the helper would have read: our id, the action and no arguments (the request was taken back after the
  // time-out, so look at a second ask while it waits).
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, ops.run("reboot"), boost::asio::use_future);
  // Looks at 150 ms, before the 400 ms limit takes the request back.
  boost::asio::steady_timer peek(io, 150ms);
  std::string seen;
  peek.async_wait([&](auto) { seen = slurp(dir.path() / "power" / "request"); });
  io.run();
  f.get();
  // The first line is an id that differs from ask to ask, so only what follows it is compared. The
  // check for npos matters because npos + 1 wraps to 0 and would compare the whole text.
  auto nl = seen.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(seen.substr(nl + 1), "reboot\n\n");
}

}  // namespace
}  // namespace kep
