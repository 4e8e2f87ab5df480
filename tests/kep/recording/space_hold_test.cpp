// The hold of eviction for space on a disk that takes deletions and gives no space back, with its trial batches:
// a small tmpfs, mounted in this process's own mount namespace, nearly full, holding old footage whose files
// occupy no blocks (sparse), so that deleting them frees nothing, as a share with a recycle bin behaves.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "footage/segment_index.h"
#include "nv_core/logging.h"
#include "recording/recording_service.h"
#include "state/hub_database.h"
#include "state/state_test_support.h"
#include "tests/kep/footage/footage_test_support.h"
#include "tests/kep/run_on.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Before any thread exists, so that the file workers share the namespace; none when that worked.
const std::string namespaceRefusal = [] {
  if (::unshare(CLONE_NEWNS) != 0) return "no private mount namespace here (" + std::string(std::strerror(errno)) + ")";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private (" + std::string(std::strerror(errno)) + ")";
  return std::string();
}();

constexpr std::int64_t kRowBytes = 600'000'000;

TEST(SpaceHold, ADiskGivingNothingBackIsHeldAndTriedWithBatchesThatBackOff) {
  if (!namespaceRefusal.empty()) GTEST_SKIP() << namespaceRefusal;
  test::TempDir dir;
  const fs::path root = dir.path() / "rec";
  fs::create_directories(root);
  if (::mount("nvtest", root.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(errno) << ")";
  // 58 MB of other files leave the disk under its 32 MB reserve (half of a small disk).
  {
    std::ofstream filler(root / "filler", std::ios::binary);
    const std::string mb(1 << 20, 'x');
    for (int i = 0; i < 58; ++i) filler << mb;
  }
  auto db = HubDatabase::open(dir.path());
  SegmentIndex index{*db};
  fs::create_directories(root / "cam");
  const UtcTime start = test::at("2026-12-01T00:00:00.000Z");
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    const std::string path = "cam/" + std::to_string(10 + i) + ".mkv";
    const int fd = ::open((root / path).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The oldest alone is past the hold's limit: one pass that frees that much without a rise does not hold.
    const std::int64_t bytes = i == 0 ? 1'500'000'000 : kRowBytes;
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    Segment s;
    s.cameraId = "cam";
    s.start = start + minutes(5 * i);
    s.durationMs = 300'000;
    s.bytes = bytes;
    s.path = path;
    index.add(s);
    paths.push_back(path);
  }
  std::vector<std::string> lines;
  nv::setCoreLog([&](std::string_view line) { lines.emplace_back(line); });
  boost::asio::io_context io;
  RecordingServiceOptions o;
  o.allowBootDevice = true;
  o.root = root.string();
  RecordingService service(io.get_executor(), o, index, RetentionSettings{});
  const auto pass = [&](bool asked) {
    lines.clear();
    return test::runOn(io, service.cleanup(asked));
  };
  const auto said = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  const auto left = [&] {
    std::vector<std::string> out;
    for (const auto& s : index.all()) out.push_back(s.path);
    return out;
  };
  const std::string evictedOne = "evicted 1 segment(s): 0 past retention, 1 for space";

  // One pass never holds, however little came back; the second with the first's bytes still out does.
  pass(false);
  EXPECT_EQ(said(evictedOne), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("the recording disk is not giving"); }),
            0)
      << testing::PrintToString(lines);
  pass(false);
  EXPECT_EQ(said(evictedOne), 1);
  EXPECT_EQ(said("the recording disk is not giving deleted space back: 2.1 GB of old footage went and free space "
                 "did not rise. Nothing more is deleted for space until it does, but for a try of at most 1.0 GB in "
                 "5 minutes; retention by age goes on."),
            1)
      << testing::PrintToString(lines);
  EXPECT_EQ(left(), std::vector<std::string>(paths.begin() + 2, paths.end()));

  // Held, with no trial due: nothing goes for space.
  pass(false);
  EXPECT_EQ(left(), std::vector<std::string>(paths.begin() + 2, paths.end()));

  // Asked: a trial at once, of at most 1 GB (the first row alone, though a budget of one byte wants them all),
  // and each failed trial doubles the spacing.
  RetentionSettings tight;
  tight.budgetBytes = 1;
  service.setRetention(tight);
  pass(true);
  EXPECT_EQ(said(evictedOne), 1);
  EXPECT_EQ(said("tried 600.0 MB of old footage and the recording disk gave no space back; next try in 10 minutes."), 1)
      << testing::PrintToString(lines);
  pass(true);
  EXPECT_EQ(said("tried 600.0 MB of old footage and the recording disk gave no space back; next try in 20 minutes."), 1)
      << testing::PrintToString(lines);
  EXPECT_EQ(left(), std::vector<std::string>(paths.begin() + 4, paths.end()));

  // Space back above the reserve releases the hold.
  fs::remove(root / "filler");
  pass(false);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("the recording disk is giving space back again (") &&
                                   l.ends_with(" free); eviction for space resumes.");
                          }),
            1)
      << testing::PrintToString(lines);

  test::runOn(io, [&]() -> boost::asio::awaitable<bool> {
    co_await service.stopAll();
    co_return true;
  }());
  nv::setCoreLog({});
  ::umount2(root.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace kep
