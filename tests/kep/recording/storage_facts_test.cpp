/*
 * Checks two readings of storage: the mount source of a device, looked up in a made-up mount
 * table, and the sizes and boot-device mark of a path, read asynchronously from the file system
 * the test runs on. The read is driven on a local io_context and gives nothing when the path is
 * missing or the time limit passes. The hanging case works through a process-wide environment
 * variable naming a marker file, so the variable is unset and the file removed before the last
 * read.
 */
#include "recording/storage_facts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>

#include "state/state_test_support.h"
#include "tests/kep/run_on.h"

namespace kep {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

TEST(MountSource, IsTheSourceOfTheLastMountOfTheDevice) {
  // Device 0:33 is listed twice and the later line wins. An octal escape takes three digits, so
  // \0401 reads as a space and then 1. The 0:40 line has no " - " part and gives an empty source,
  // as does 9:9, which is not listed.
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
      "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 29 0:33 / /srv/rec rw master:2 propagate_from:1 - tmpfs nvtest rw,size=100k\n"
      "36 29 8:17 /sub /mnt/my\\040share rw - ext4 /dev/sdb\\0401 rw\n"
      "37 29 0:33 / /srv/again rw - tmpfs later rw\n"
      "38 29 0:40 / /odd rw\n";
  struct Case {
    unsigned major, minor;
    std::string source;
  };
  for (const Case& c :
       {Case{8, 1, "/dev/sda1"}, Case{0, 33, "later"}, Case{8, 17, "/dev/sdb 1"}, Case{0, 40, ""}, Case{9, 9, ""}}) {
    EXPECT_EQ(mountSourceOf(table, c.major, c.minor), c.source) << c.major << ":" << c.minor;
  }
}

TEST(StorageFacts, AreTheFileSystemsSizesAndRootIsTheBootDevice) {
  boost::asio::io_context io;
  test::TempDir dir;
  const auto root = test::runOn(io, readStorageAsync("/", seconds(5)));
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->isBootDevice);
  EXPECT_EQ(root->path, "/");
  EXPECT_FALSE(root->device.empty());
  const auto facts = test::runOn(io, readStorageAsync(dir.path().string(), seconds(5)));
  ASSERT_TRUE(facts);
  EXPECT_GT(facts->totalBytes, 0);
  EXPECT_LE(facts->freeBytes, facts->totalBytes);
  EXPECT_LE(facts->usedBytes, facts->totalBytes);
  struct ::stat a {
  }, b{};
  ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
  ASSERT_EQ(::stat("/", &b), 0);
  // The temporary directory may sit on a file system of its own, so the boot mark is expected only
  // when it shares the device of "/".
  if (a.st_dev == b.st_dev) {
    EXPECT_TRUE(facts->isBootDevice);
  }
  EXPECT_EQ(test::runOn(io, readStorageAsync((dir.path() / "missing").string(), seconds(5))), std::nullopt);
}

// A storage that hangs (a share whose server has gone) makes the facts absent within the limit, while the loop
// goes on serving; they come back once it answers.
TEST(StorageFacts, AHangingStorageAnswersNoneInTimeWithoutHoldingTheLoop) {
  boost::asio::io_context io;
  test::TempDir dir;
  const fs::path hang = dir.path() / "hang";
  std::ofstream(hang).put('x');
  ::setenv("NVHUB_TEST_FOOTAGE_HANG", hang.c_str(), 1);
  bool ticked = false;
  // Due at 50 ms, well inside the 400 ms limit, so it shows whether the loop ran other handlers
  // during the read.
  boost::asio::steady_timer tick(io, milliseconds(50));
  tick.async_wait([&](const boost::system::error_code&) { ticked = true; });
  const auto asked = steady_clock::now();
  const auto facts = test::runOn(io, readStorageAsync(dir.path().string(), milliseconds(400)));
  const auto took = steady_clock::now() - asked;
  ::unsetenv("NVHUB_TEST_FOOTAGE_HANG");
  EXPECT_EQ(facts, std::nullopt);
  EXPECT_TRUE(ticked);
  // The lower bound shows that the read waited for its limit instead of failing at once, with 50
  // ms of slack.
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, seconds(3));
  fs::remove(hang);  // releases the worker that was given up
  EXPECT_TRUE(test::runOn(io, readStorageAsync(dir.path().string(), seconds(5))));
}

}  // namespace
}  // namespace kep
