/*
 * Tests how the ffmpeg version banner is parsed, which versions warn, what the check logs and
 * remembers, and what HostTools reports from it. The check tests write a small script named
 * ffmpeg, point PATH at its folder and run the check's coroutine on an event loop of their own.
 * The outcome is then compared in three places: the returned value, the remembered version and a
 * fresh HostTools. PATH, the log hook and the remembered version outlive a test, so the fixture
 * resets them around each one.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nv_core/logging.h"
#include "platform/ffmpeg_check.h"
#include "platform/host_tools.h"
#include "scratch_dir.h"

namespace kep {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FfmpegVersionParse, Cases) {
  // The text is the whole word after "ffmpeg version ", prefix and suffix included. The major is
  // read from it after an optional lower-case n or v: "n7.0" keeps its n in the text and gives 7,
  // while "N-113410-g1c26a7b" has no major.
  struct Case {
    const char* output;
    std::optional<std::string> text;
    std::optional<int> major;
  } cases[] = {
      {"ffmpeg version 6.1.1 Copyright (c) 2000-2023\nbuilt with gcc", "6.1.1", 6},
      {"ffmpeg version n7.0 Copyright", "n7.0", 7},
      {"ffmpeg version v5.1 x", "v5.1", 5},
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright", "4.4.2-0ubuntu0.22.04.1", 4},
      {"ffmpeg version N-113410-g1c26a7b Copyright", "N-113410-g1c26a7b", std::nullopt},
      {"ffmpeg version 7 Copyright", "7", std::nullopt},  // a full stop and a digit must follow
      {"ffmpeg version 7. Copyright", "7.", std::nullopt},
      {"ffmpeg version 12.0", "12.0", 12},
      {"ffmpeg version ", std::nullopt, std::nullopt},
      {"ffprobe version 6.1.1", std::nullopt, std::nullopt},
      {"banner\nffmpeg version 6.1.1", std::nullopt, std::nullopt},  // anchored at the start of the output
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = FfmpegVersion::parse(c.output);
    // This must be an ASSERT: past it, a parsed version implies an expected text, so dereferencing
    // c.text below is sound.
    ASSERT_EQ(v.has_value(), c.text.has_value()) << c.output;
    if (!v) continue;
    EXPECT_EQ(v->text, *c.text) << c.output;
    EXPECT_EQ(v->major, c.major) << c.output;
  }
}

TEST(FfmpegWarnings, OnlyAKnownMajorBelowFiveWarns) {
  HostTools tools{true, "/usr/bin/ffmpeg", FfmpegVersion{"4.4.2-x", 4}};
  EXPECT_THAT(ffmpegWarnings(tools),
              ElementsAre("ffmpeg 4.4.2-x is older than 5.0: the recorder's read timeout is not honoured there, so "
                          "a camera that goes half-open can leave a recorder writing nothing"));
  tools.ffmpegVersion = FfmpegVersion{"5.0", 5};
  EXPECT_THAT(ffmpegWarnings(tools), IsEmpty());
  // A build without a known major can't be compared with 5, so it stays silent and isn't presumed
  // old.
  tools.ffmpegVersion = FfmpegVersion{"N-1", std::nullopt};
  EXPECT_THAT(ffmpegWarnings(tools), IsEmpty());
  EXPECT_THAT(ffmpegWarnings(HostTools{}), IsEmpty());
}

class FfmpegCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath = p;
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
    // The remembered version isn't part of the fixture, so a value left by an earlier test has to
    // be cleared here.
    rememberFfmpegVersion(std::nullopt);
  }
  void TearDown() override {
    // The hook points into this fixture and must not outlive it.
    nv::setCoreLog({});
    ::setenv("PATH", oldPath.c_str(), 1);
    rememberFfmpegVersion(std::nullopt);
  }
  std::optional<FfmpegVersion> check(const std::string& path) {
    ::setenv("PATH", path.c_str(), 1);
    boost::asio::io_context io;
    FfmpegCheck run;  // looks ffmpeg up on the PATH set above
    auto f = boost::asio::co_spawn(io, run.finish(), boost::asio::use_future);
    // Returns once the coroutine is done, as nothing else keeps this loop busy. The future is
    // ready by then, and get() rethrows whatever the check threw.
    io.run();
    return f.get();
  }
  std::string fakeFfmpeg(const std::string& body) { return dir.script("bin/ffmpeg", body); }

  testing::ScratchDir dir;
  std::string oldPath;
  std::vector<std::string> lines;
};

TEST_F(FfmpegCheckTest, LogsTheVersionByItsMajor) {
  struct Case {
    const char* answer;
    const char* line;  // after "ffmpeg " or "ffmpeg: "
  } cases[] = {
      {"ffmpeg version 6.1.1-3 Copyright", "ffmpeg 6.1.1-3 at {}"},
      {"ffmpeg version N-1234-gabc Copyright", "ffmpeg N-1234-gabc at {} (major unknown)"},
      {"ffmpeg version 4.4.2 Copyright",
       "ffmpeg 4.4.2 at {} is older than 5.0: -timeout is the listen timeout there, so the recorder cannot detect "
       "a half-open camera"},
      {"something else", "ffmpeg: {} answered -version with nothing recognisable"},
  };
  for (const auto& c : cases) {
    // Each case expects exactly one line, so those of the case before must go.
    lines.clear();
    // Called with anything but -version the script prints nothing and exits with 9, so the
    // expected line would not appear. With the right argument it prints the banner and still exits
    // with 1, a failure status that must not matter.
    auto path = fakeFfmpeg(std::string("[ \"$1\" = -version ] || exit 9\necho '") + c.answer + "'\nexit 1");
    auto v = check((dir.path() / "bin").string());
    std::string expected = c.line;
    // The script's path is known only at run time, so it replaces the single {} in the expected
    // line.
    expected.replace(expected.find("{}"), 2, path);
    EXPECT_THAT(lines, ElementsAre(expected)) << c.answer;
    EXPECT_EQ(v, FfmpegVersion::parse(c.answer));  // the exit code is not looked at
    EXPECT_EQ(rememberedFfmpegVersion(), v);
    // The folder is passed in directly here; the version must still match what the check found.
    auto tools = HostTools::read(std::vector<std::string>{(dir.path() / "bin").string()});
    EXPECT_TRUE(tools.ffmpegFound);
    EXPECT_EQ(tools.ffmpegPath, path);
    EXPECT_EQ(tools.ffmpegVersion, v);
  }
}

TEST_F(FfmpegCheckTest, MissingFfmpegForgetsTheOldVersion) {
  // Plants a version, so a check that merely returned early without clearing it would be caught
  // below.
  rememberFfmpegVersion(FfmpegVersion{"6.1", 6});
  // The folder "empty" is never created: a search path entry that doesn't exist is simply a miss.
  EXPECT_EQ(check((dir.path() / "empty").string()), std::nullopt);
  EXPECT_THAT(lines, ElementsAre("ffmpeg: not on the PATH (stills and recording unavailable)"));
  EXPECT_EQ(rememberedFfmpegVersion(), std::nullopt);
  auto tools = HostTools::read(std::vector<std::string>{(dir.path() / "empty").string()});
  // Without ffmpeg the version key is left out altogether, not set to null.
  EXPECT_EQ(tools.toJson(), nlohmann::json::parse(R"({"ffmpeg":false})"));
}

TEST_F(FfmpegCheckTest, AnFfmpegThatWillNotStartIsLogged) {
  // Found on the path but not executable.
  auto path = dir.write("bin/ffmpeg", "not a program", 0644);
  EXPECT_EQ(check((dir.path() / "bin").string()), std::nullopt);
  // The lookup succeeds and the start fails. The words in brackets are the system's text for
  // EACCES, which exec gives for a file without any execute bit, even to root.
  EXPECT_THAT(lines, ElementsAre("ffmpeg: " + path + " would not run (Permission denied)"));
}

TEST(HostToolsJson, CarriesTheVersionOnlyWhenKnown) {
  HostTools tools{true, "/usr/bin/ffmpeg", FfmpegVersion{"6.1.1", 6}};
  EXPECT_EQ(tools.toJson().dump(), R"({"ffmpeg":true,"ffmpegVersion":"6.1.1"})");
  tools.ffmpegVersion.reset();
  EXPECT_EQ(tools.toJson().dump(), R"({"ffmpeg":true})");
}

}  // namespace
}  // namespace kep
