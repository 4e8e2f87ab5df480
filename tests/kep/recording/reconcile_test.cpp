#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "footage/segment_index.h"
#include "recording/recording_service.h"
#include "state/hub_database.h"
#include "state/state_test_support.h"
#include "tests/kep/footage/footage_test_support.h"
#include "tests/kep/run_on.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::at;

// The start-up reconciliation over three days of several camera folders, with rows and files on both sides
// missing, compared a few rows at a time so that every difference lies near some batch's edge.
class ReconcileAtStart : public ::testing::Test {
 protected:
  // A segment file named for its start, old enough to be no recorder's current file.
  void file(const std::string& relative) {
    const fs::path p = root() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
  }
  void row(const std::string& relative, SegmentKind kind = SegmentKind::segment) {
    Segment s;
    s.cameraId = relative.substr(0, relative.find('/'));
    s.start = at("2025-03-01T10:00:00.000Z");
    s.durationMs = 300'000;
    s.bytes = 1;
    s.path = relative;
    s.kind = kind;
    index.add(s);
  }
  void both(const std::string& relative) {
    file(relative);
    row(relative);
  }
  fs::path root() const { return dir.path() / "rec"; }

  std::set<std::string> segmentRows() {
    const auto paths = index.segmentPaths();
    return {paths.begin(), paths.end()};
  }
  std::set<std::string> filesOnDisk() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root()))
      if (e.is_regular_file() && e.path().extension() == ".mkv") out.insert(fs::relative(e.path(), root()).string());
    return out;
  }

  test::TempDir dir;
  boost::asio::io_context io;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path());
  SegmentIndex index{*db};
};

class ReconcileInBatches : public ReconcileAtStart, public ::testing::WithParamInterface<int> {};

TEST_P(ReconcileInBatches, AdoptsFilesWithoutRowsAndDropsRowsWithoutFilesAcrossFoldersDaysAndBatches) {
  // "cam-2" sorts before "cam/..." ('-' before '/'), and a day's files before the "main" folder: the walk must
  // come out in the index's own order for the two to meet.
  both("cam/2025-03-01T10-00-00Z.mkv");
  both("cam/2025-03-01T10-05-00Z.mkv");
  row("cam/2025-03-01T10-10-00Z.mkv");  // file gone
  both("cam/2025-03-02T10-00-00Z.mkv");
  file("cam/2025-03-02T10-05-00Z.mkv");  // never indexed
  both("cam/2025-03-03T10-00-00Z.mkv");
  file("cam/2025-03-03T10-05-00Z.mkv");
  row("cam/2025-03-03T10-10-00Z.mkv");
  both("cam/main/2025-03-01T10-00-00Z.mkv");
  file("cam/main/2025-03-02T10-00-00Z.mkv");
  row("cam/main/2025-03-03T10-00-00Z.mkv");
  file("cam-2/2025-03-01T10-00-00Z.mkv");
  both("cam-2/2025-03-02T10-00-00Z.mkv");
  row("cam-2/2025-03-02T10-05-00Z.mkv");
  both("cam-b/lens1/2025-03-01T10-00-00Z.mkv");
  both("cam-b/lens1/2025-03-02T10-00-00Z.mkv");
  file("cam-b/lens1/2025-03-03T10-00-00Z.mkv");
  row("gone/2025-03-01T10-00-00Z.mkv");  // a whole folder gone
  row("gone/2025-03-02T10-00-00Z.mkv");
  file("only-disk/2025-03-01T10-00-00Z.mkv");
  std::ofstream(root() / "cam" / "notes.txt") << "not footage";
  row("clips/kept.mp4", SegmentKind::clip);  // not a segment: neither side of the comparison

  RecordingServiceOptions o;
  o.root = root().string();
  o.reconcileBatch = GetParam();
  RecordingService service(io.get_executor(), o, index, RetentionSettings{});
  test::LogCapture log;
  auto run = [&]() -> boost::asio::awaitable<int> {
    co_await service.reconcileIndex();
    co_return 0;
  };
  test::runOn(io, run());

  EXPECT_TRUE(log.has("recording index reconciled: adopted 6 orphaned file(s), dropped 6 missing row(s)")) << log.all();
  EXPECT_EQ(segmentRows(), filesOnDisk());
  ASSERT_TRUE(index.byPath("clips/kept.mp4"));
  const auto main = index.byPath("cam/main/2025-03-02T10-00-00Z.mkv");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->quality, "main");
  EXPECT_EQ(main->lens, std::nullopt);
  EXPECT_EQ(main->start, at("2025-03-02T10:00:00.000Z"));
  const auto lens = index.byPath("cam-b/lens1/2025-03-03T10-00-00Z.mkv");
  ASSERT_TRUE(lens);
  EXPECT_EQ(lens->cameraId, "cam-b");
  EXPECT_EQ(lens->lens, std::optional<std::string>("lens1"));
  EXPECT_EQ(lens->quality, "sub");

  // A second pass finds nothing left to do.
  test::LogCapture again;
  test::runOn(io, run());
  EXPECT_FALSE(again.has("recording index reconciled")) << again.all();
}

INSTANTIATE_TEST_SUITE_P(BatchSizes, ReconcileInBatches, ::testing::Values(1, 3, 1000));

TEST_F(ReconcileAtStart, AMissingRootLeavesTheIndexAlone) {
  row("cam/2025-03-01T10-00-00Z.mkv");
  RecordingServiceOptions o;
  o.root = root().string();
  RecordingService service(io.get_executor(), o, index, RetentionSettings{});
  test::LogCapture log;
  auto run = [&]() -> boost::asio::awaitable<int> {
    co_await service.reconcileIndex();
    co_return 0;
  };
  test::runOn(io, run());
  EXPECT_TRUE(log.has("recordings could not be read at " + root().string() + "; leaving the index alone"));
  EXPECT_EQ(segmentRows(), std::set<std::string>{"cam/2025-03-01T10-00-00Z.mkv"});
}

}  // namespace
}  // namespace kep
