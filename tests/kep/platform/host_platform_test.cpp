/*
 * Tests platform detection, executable lookup, path splitting, the root check and permission
 * narrowing against real files and scripts in a scratch folder. The lookup tests hand their search
 * path over in the options, so the outcome doesn't hang on the PATH of the process running the
 * tests. The permission tests also route the core log into a vector, so that both the mode on disk
 * and the logged lines can be asserted; that hook is process-wide state and has to be taken back
 * after each test.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nv_core/logging.h"
#include "platform/host_platform.h"
#include "scratch_dir.h"

namespace kep {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HostPlatform, TextFormNamesTheType) {
  EXPECT_EQ(toString(HostPlatform::linux), "HostPlatform.linux");
  EXPECT_EQ(toString(HostPlatform::windows), "HostPlatform.windows");
  // Ties the suite to a Linux build: on another host this expectation fails.
  EXPECT_EQ(toString(kDetectedPlatform), "HostPlatform.linux");
}

TEST(ExecutableNames, WindowsTriesExeFirstUnlessTheNameHasIt) {
  EXPECT_THAT(executableNames(HostPlatform::linux, "ffmpeg"), ElementsAre("ffmpeg"));
  EXPECT_THAT(executableNames(HostPlatform::windows, "ffmpeg"), ElementsAre("ffmpeg.exe", "ffmpeg"));
  // The suffix is recognised whatever its case, so no "FFMPEG.EXE.exe" is offered.
  EXPECT_THAT(executableNames(HostPlatform::windows, "FFMPEG.EXE"), ElementsAre("FFMPEG.EXE"));
}

class FindExecutable : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
};

TEST_F(FindExecutable, SearchesThePathInOrderAndSkipsEmptyEntries) {
  auto a = dir.path() / "a";
  auto b = dir.path() / "b";
  dir.write("b/tool", "x");
  dir.write("c/tool", "x");
  std::filesystem::create_directories(a);
  // An empty entry must not mean the working directory, where a "tool" also lies.
  dir.enter("c");
  // The entries are "", "", a, b/ and c. The empty ones are skipped, a exists but holds no tool,
  // and b wins although c holds one too.
  auto found = findExecutable(
      "tool", {.pathVariable = "::" + a.string() + ":" + b.string() + "/:" + (dir.path() / "c").string()});
  EXPECT_EQ(found, b.string() + "/tool");  // one trailing slash is dropped before joining
  // The working directory still holds a "tool" here, so a hit would mean that an empty entry was
  // read as ".".
  EXPECT_EQ(findExecutable("tool", {.pathVariable = ""}), std::nullopt);
  EXPECT_EQ(findExecutable("tool", {.pathVariable = "::"}), std::nullopt);
  EXPECT_EQ(findExecutable("missing", {.path = std::vector<std::string>{b.string()}}), std::nullopt);
}

TEST_F(FindExecutable, FollowsLinksAndIgnoresFoldersOfTheSameName) {
  dir.write("real/tool", "x");
  std::filesystem::create_directories(dir.path() / "bin1/tool");
  std::filesystem::create_directories(dir.path() / "bin2");
  std::filesystem::create_symlink(dir.path() / "real/tool", dir.path() / "bin2/tool");
  // The link exists as an entry but its target doesn't, so a lookup that didn't follow links would
  // wrongly accept it.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "bin1/dangling");
  auto found = findExecutable(
      "tool", {.path = std::vector<std::string>{(dir.path() / "bin1").string(), (dir.path() / "bin2").string()}});
  // bin1/tool is passed over because it is a folder. The result is the link's own path, not its
  // target real/tool.
  EXPECT_EQ(found, (dir.path() / "bin2/tool").string());
  EXPECT_EQ(findExecutable("dangling", {.path = std::vector<std::string>{(dir.path() / "bin1").string()}}),
            std::nullopt);
}

TEST_F(FindExecutable, ALoneSlashStaysSoTheCandidateBeginsWithTwo) {
  // /bin/sh exists on every host this runs on.
  EXPECT_EQ(findExecutable("bin/sh", {.pathVariable = "/"}), "//bin/sh");
}

TEST_F(FindExecutable, WindowsSplitsAtSemicolonsAndSearchesTheProgramFolderLast) {
  dir.write("prog/ffmpeg.exe", "x");
  dir.write("prog/ffmpeg", "x");
  dir.write("path/ffmpeg", "x");
  auto prog = (dir.path() / "prog").string();
  auto path = (dir.path() / "path").string();
  // With an empty search path the program folder is the one place left to look.
  FindExecutableOptions o{.pathVariable = "", .executableDirectory = prog, .platform = HostPlatform::windows};
  EXPECT_EQ(findExecutable("ffmpeg", o), prog + "/ffmpeg.exe");
  // Folder order outranks suffix order: path/ffmpeg.exe is missing, path/ffmpeg is there, and so
  // prog/ffmpeg.exe is not reached.
  o.pathVariable = path + ";" + prog;
  EXPECT_EQ(findExecutable("ffmpeg", o), path + "/ffmpeg");  // ".exe" is only the first try in each folder
  // A folder without any slash is joined with a backslash.
  EXPECT_EQ(findExecutable("x", {.pathVariable = "C:\\nothing",
                                 .executableDirectory = "C:\\nothing",
                                 .platform = HostPlatform::windows}),
            std::nullopt);
}

TEST(IsAbsolutePath, Cases) {
  // A drive counts as absolute only as letter, colon and separator: "C:" and "C:x" lack the
  // separator and "1:\x" lacks the letter. One leading backslash is not enough, two are.
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {
      {"/usr/bin", true}, {"\\\\server\\share", true},
      {"\\name", false},  {"C:\\x", true},
      {"c:/x", true},     {"C:", false},
      {"1:\\x", false},   {"folder", false},
      {"", false},        {"C:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(PathParts, SplitsAtBothSeparatorsAndDropsEmptyPieces) {
  EXPECT_THAT(pathParts("/a//b\\c/"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(pathParts("C:\\rec\\cam1\\2024.mkv"), ElementsAre("C:", "rec", "cam1", "2024.mkv"));
  EXPECT_THAT(pathParts("/"), IsEmpty());
  EXPECT_EQ(baseName("/var/lib/nvhub/recordings/cam/x.mkv"), "x.mkv");
  EXPECT_EQ(baseName("dir\\file.txt"), "file.txt");
  // The result is the last non-empty piece. "/" has no pieces at all, so the input comes back
  // unchanged.
  EXPECT_EQ(baseName("trailing/"), "trailing");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName(""), "");
}

TEST(RunsAsRoot, OnlyExitZeroAndAnOutputOfZeroCount) {
  testing::ScratchDir dir;
  // Each body becomes a script that plays the id program. The first one prints 0 only when called
  // with -u. " 0 " passes because surrounding blanks are trimmed, while "00" fails because the
  // text is compared and not its numeric value.
  struct Case {
    const char* body;
    bool root;
  } cases[] = {
      {"[ \"$1\" = -u ] && printf '0\\n'", true}, {"printf ' 0 '", true},    {"printf '1000\\n'", false},
      {"printf '0\\n'; exit 1", false},           {"printf '00\\n'", false},
  };
  int i = 0;
  // The counter gives every script a file name of its own, id0 to id4.
  for (const auto& c : cases)
    EXPECT_EQ(askRunsAsRoot(dir.script("id" + std::to_string(i++), c.body)), c.root) << c.body;
  // A program that can't be started counts as not root.
  EXPECT_FALSE(askRunsAsRoot((dir.path() / "missing-id").string()));
  // Compared with the effective user id, so the expectation holds whether or not the tests run as
  // root.
  EXPECT_EQ(runsAsRoot(), ::geteuid() == 0);
  EXPECT_EQ(runsAsRoot(), runsAsRoot());
}

class RestrictToOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The hook captures this fixture, so it must be gone before `lines` is destroyed; a later log
  // line would otherwise write into a dead object.
  void TearDown() override { nv::setCoreLog({}); }
  static mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a leftover special
    // bit fails the comparison too.
    return st.st_mode & 07777;
  }
  testing::ScratchDir dir;
  std::vector<std::string> lines;
};

TEST_F(RestrictToOwner, FoldersGet700AndFiles600) {
  // File and folder start out writable for the group, so a call that changed nothing would be
  // noticed.
  auto file = dir.write("keys/secret.pem", "x", 0664);
  ::chmod((dir.path() / "keys").c_str(), 0775);
  restrictToOwner((dir.path() / "keys").string());
  restrictToOwner(file);
  EXPECT_EQ(modeOf(dir.path() / "keys"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(RestrictToOwner, AMissingPathIsLoggedNotThrown) {
  auto missing = (dir.path() / "gone").string();
  restrictToOwner(missing);
  ASSERT_EQ(lines.size(), 1u);
  // The 600 in the message shows that a path which can't be seen to be a folder gets the file
  // mode.
  EXPECT_THAT(lines[0], ::testing::StartsWith("could not chmod 600 " + missing + ": chmod: "));
  EXPECT_NE(lines[0].back(), '\n');
}

TEST_F(RestrictToOwner, APathThatLooksLikeAnOptionIsStillAPath) {
  // The bare name "-R" must resolve inside the scratch folder, hence the change of working
  // directory. Taken as an option, it would leave the file at 0644.
  dir.enter();
  auto file = dir.write("-R", "x", 0644);
  restrictToOwner("-R");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_THAT(lines, IsEmpty());
}

}  // namespace
}  // namespace kep
