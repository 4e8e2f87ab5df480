/*
 * Checks the rules GapLog keeps on a real database in a temporary folder. Gaps are opened and
 * closed per camera and cause, then read back through its own lists and through plain SQL on the
 * same file. All times are fixed texts, so nothing depends on the real clock.
 */
#include <gtest/gtest.h>

#include "footage/gap_log.h"
#include "footage_test_support.h"
#include "state/hub_database.h"
#include "state/state_test_support.h"

namespace kep {
namespace {

using test::at;

class GapLogTest : public ::testing::Test {
 protected:
  // The order of the members matters: the folder must exist before the database opens in it, and
  // the database before gaps and raw use it. Destruction runs backwards, so the folder goes last.
  test::TempDir dir;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path());
  GapLog gaps{*db};
  test::RawDb raw{dir.path() / "nvhub.db"};
};

TEST_F(GapLogTest, AtMostOneOpenGapPerCameraAndCause) {
  EXPECT_TRUE(gaps.open("cam", gap_cause::cameraDown, at("2024-01-02T10:00:00.000Z")));
  EXPECT_FALSE(gaps.open("cam", gap_cause::cameraDown, at("2024-01-02T10:01:00.000Z")));
  EXPECT_TRUE(gaps.open("cam", gap_cause::off, at("2024-01-02T10:02:00.000Z")));
  EXPECT_TRUE(gaps.open("other", gap_cause::off, at("2024-01-02T10:02:00.000Z")));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recording_gaps WHERE to_utc IS NULL"), "3");
  EXPECT_EQ(gaps.openGaps(), (std::vector<OpenGap>{{"cam", "cameraDown"}, {"cam", "off"}, {"other", "off"}}));

  EXPECT_TRUE(gaps.close("cam", gap_cause::off, at("2024-01-02T10:03:00.000Z")));
  EXPECT_EQ(gaps.openGaps(), (std::vector<OpenGap>{{"cam", "cameraDown"}, {"other", "off"}}));
  EXPECT_FALSE(gaps.close("cam", gap_cause::off, at("2024-01-02T10:04:00.000Z")));
  // A closed gap never reopens: the next open of that cause is a new row.
  EXPECT_TRUE(gaps.open("cam", gap_cause::off, at("2024-01-02T10:05:00.000Z")));
  // Without a cause, all open gaps of the camera are closed at once, here cameraDown and the
  // second off.
  EXPECT_TRUE(gaps.close("cam", std::nullopt, at("2024-01-02T10:06:00.000Z")));
  EXPECT_EQ(gaps.openGaps(), (std::vector<OpenGap>{{"other", "off"}}));
  EXPECT_FALSE(gaps.close("cam", std::nullopt, at("2024-01-02T10:07:00.000Z")));
  // By id these are cameraDown, the first off and the second off. The first off keeps 10:03, so a
  // later close does not touch an ended gap.
  EXPECT_EQ(raw.one("SELECT group_concat(to_utc, ',') FROM (SELECT to_utc FROM recording_gaps WHERE camera_id = "
                    "'cam' ORDER BY id)"),
            "2024-01-02T10:06:00.000Z,2024-01-02T10:03:00.000Z,2024-01-02T10:06:00.000Z");
}

TEST_F(GapLogTest, CloseAllSparesGapsThatBeganLater) {
  gaps.open("a", gap_cause::hubOff, at("2024-01-02T10:00:00.000Z"));
  gaps.open("b", gap_cause::hubOff, at("2024-01-02T10:00:00.001Z"));
  // The limit is inclusive: a gap that began at this very instant is closed, one that began 1 ms
  // later stays open.
  gaps.closeAll(at("2024-01-02T10:00:00.000Z"));
  EXPECT_EQ(gaps.openGaps(), (std::vector<OpenGap>{{"b", "hubOff"}}));
}

TEST_F(GapLogTest, WindowListsOverlappingGapsUnclipped) {
  const auto from = at("2024-01-02T10:00:00.000Z"), to = at("2024-01-02T11:00:00.000Z");
  const auto now = at("2024-01-02T11:30:00.000Z");
  gaps.addClosed("cam", at("2024-01-02T09:00:00.000Z"), at("2024-01-02T10:30:00.000Z"), gap_cause::outOfSpace);
  // This gap and the next only touch the window's edges, so neither is listed.
  gaps.addClosed("cam", at("2024-01-02T09:00:00.000Z"), from, gap_cause::off);
  gaps.addClosed("cam", to, at("2024-01-02T11:10:00.000Z"), gap_cause::off);
  gaps.addClosed("other", from, to, gap_cause::off);
  gaps.open("cam", gap_cause::cameraDown, at("2024-01-02T10:59:00.000Z"));
  // A gap still open is given now as its end, so 11:30 appears although the window ends at 11:00.
  auto window = gaps.window("cam", from, now, to);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].dump(),
            R"({"from":"2024-01-02T09:00:00.000Z","to":"2024-01-02T10:30:00.000Z","cause":"outOfSpace"})");
  EXPECT_EQ(window[1].dump(),
            R"({"from":"2024-01-02T10:59:00.000Z","to":"2024-01-02T11:30:00.000Z","cause":"cameraDown","open":true})");
}

}  // namespace
}  // namespace kep
