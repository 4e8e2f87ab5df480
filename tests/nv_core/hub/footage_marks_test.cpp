/*
 * Builds footage marks from recorded spans, known gaps and segments still being written, then
 * checks the silences and the starts that follow from them. A silence is time without footage that
 * lasts longer than three seconds, cut along the edges of a gap where one explains it; a start is
 * where footage resumes after one. Each test passes its own lists and compares whole values, so
 * boundary times matter to the second.
 */
#include "nv_core/hub/footage_marks.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

using namespace std::chrono;

// 2025-03-01 at the given time of day, UTC.
UtcTime at(int h, int m, int s = 0) {
  // sys_days counts whole days, so the date goes through its duration since the epoch before the
  // time of day is added.
  return UtcTime(sys_days(year{2025} / 3 / 1).time_since_epoch()) + hours(h) + minutes(m) + seconds(s);
}

RecordedSpan span(UtcTime a, UtcTime b) { return RecordedSpan{a, b}; }

TEST(FootageMarks, BreaksWithinThreeSecondsAreContinuousAndLongerOnesAreSilencesWithAStart) {
  struct Case {
    int secondStart;  // seconds after 10:05:00 where the second segment begins
    bool silence;
  };
  // Three seconds is the last break that still counts as continuous; the cases stand on both sides
  // of that limit.
  for (const Case c : {Case{2, false}, Case{3, false}, Case{4, true}}) {
    SCOPED_TRACE(c.secondStart);
    const auto m =
        FootageMarks::build({span(at(10, 0), at(10, 5)), span(at(10, 5, c.secondStart), at(10, 10))}, {}, {});
    if (!c.silence) {
      EXPECT_TRUE(m.silences.empty());
      EXPECT_TRUE(m.starts.empty());
      continue;
    }
    ASSERT_EQ(m.silences.size(), 1u);
    // With no gap given, the silence has no cause.
    EXPECT_EQ(m.silences[0], (FootageSilence{at(10, 5), at(10, 5, 4), std::nullopt}));
    EXPECT_EQ(m.starts, std::vector<UtcTime>{at(10, 5, 4)});
  }
}

TEST(FootageMarks, AGapShowsOnlyWhereFootageIsMissingWithItsCause) {
  // The gap runs from 10:20 to 10:40, but footage covers all of it except 10:30 to 10:35. Only
  // that part becomes a silence, and it takes the gap's cause.
  const auto m = FootageMarks::build({span(at(10, 0), at(10, 30)), span(at(10, 35), at(11, 0))},
                                     {FootageGap{at(10, 20), at(10, 40), "cameraDown"}}, {});
  ASSERT_EQ(m.silences.size(), 1u);
  EXPECT_EQ(m.silences[0], (FootageSilence{at(10, 30), at(10, 35), "cameraDown"}));
  EXPECT_EQ(m.starts, std::vector<UtcTime>{at(10, 35)});

  // Wholly inside footage: nothing.
  EXPECT_TRUE(FootageMarks::build({span(at(10, 0), at(11, 0))}, {FootageGap{at(10, 20), at(10, 40), "off"}}, {})
                  .silences.empty());
}

TEST(FootageMarks, AHolePartlyExplainedByAGapSplitsIntoTheGapsPartAndAnUnexplainedRest) {
  const auto m = FootageMarks::build({span(at(10, 0), at(10, 10)), span(at(10, 20), at(10, 30))},
                                     {FootageGap{at(10, 10), at(10, 15), "off"}}, {});
  ASSERT_EQ(m.silences.size(), 2u);
  EXPECT_EQ(m.silences[0], (FootageSilence{at(10, 10), at(10, 15), "off"}));
  EXPECT_EQ(m.silences[1], (FootageSilence{at(10, 15), at(10, 20), std::nullopt}));
  // Two silences lie back to back, yet footage resumes once, so there is a single start at the end
  // of the hole.
  EXPECT_EQ(m.starts, std::vector<UtcTime>{at(10, 20)});

  // The gap covers the whole hole: one silence, the gap's.
  const auto whole = FootageMarks::build({span(at(10, 0), at(10, 10)), span(at(10, 20), at(10, 30))},
                                         {FootageGap{at(10, 9), at(10, 21), "hubOff"}}, {});
  ASSERT_EQ(whole.silences.size(), 1u);
  // The gap reaches a minute beyond the hole on both sides and is trimmed to the hole.
  EXPECT_EQ(whole.silences[0], (FootageSilence{at(10, 10), at(10, 20), "hubOff"}));
}

TEST(FootageMarks, ASegmentBeingWrittenCoversUpToItsClosingTime) {
  // The open segment picks up at 10:55 where the closed one ends and counts as footage until
  // 11:00, so the gap over the same five minutes has nothing left to show.
  const auto m = FootageMarks::build({span(at(10, 50), at(10, 55))}, {FootageGap{at(10, 55), at(11, 0), "cameraDown"}},
                                     {OpenFootage{at(10, 55), at(11, 0)}});
  EXPECT_TRUE(m.silences.empty());
  EXPECT_EQ(m.open, (std::vector<OpenFootage>{{at(10, 55), at(11, 0)}}));
}

TEST(FootageMarks, WithoutFootageEachGapLongerThanThreeSecondsIsASilenceAndNothingStarts) {
  // A span of zero length counts as no footage. The second gap lasts exactly three seconds and is
  // dropped, by the same limit as for breaks.
  const auto m =
      FootageMarks::build({span(at(10, 0), at(10, 0))},
                          {FootageGap{at(9, 0), at(9, 10), "off"}, FootageGap{at(9, 20), at(9, 20, 3), "off"}}, {});
  ASSERT_EQ(m.silences.size(), 1u);
  EXPECT_EQ(m.silences[0], (FootageSilence{at(9, 0), at(9, 10), "off"}));
  EXPECT_TRUE(m.starts.empty());
}

TEST(FootageMarks, FootageStartsAfterASilenceThatEndedAtMostThreeSecondsBefore) {
  struct Case {
    int endsBefore;  // seconds before 10:00:00 that the gap before the first footage ends
    bool start;
  };
  for (const Case c : {Case{2, true}, Case{3, true}, Case{4, false}, Case{3000, false}}) {
    SCOPED_TRACE(c.endsBefore);
    // The gap lasts an hour, so it is a silence in every case; only the distance from its end to
    // the first footage varies. With 4 it ends at 9:59:56, too early for 10:00:00 to be a start,
    // and those four seconds do not become a silence of their own.
    const UtcTime gapEnd = at(10, 0) - seconds(c.endsBefore);
    const auto m =
        FootageMarks::build({span(at(10, 0), at(10, 5))}, {FootageGap{gapEnd - hours(1), gapEnd, "off"}}, {});
    ASSERT_EQ(m.silences.size(), 1u);
    EXPECT_EQ(m.starts, c.start ? std::vector<UtcTime>{at(10, 0)} : std::vector<UtcTime>{});
  }
}

TEST(FootageMarks, JsonHasSilencesStartsAndOpenInOrderWithUtcMilliseconds) {
  // The hole from 8:10 to 8:15 ends at a segment still being written, whose beginning therefore
  // counts as a start as well.
  const auto m = FootageMarks::build({span(at(8, 0), at(8, 5)), span(at(8, 5, 10), at(8, 10))}, {},
                                     {OpenFootage{at(8, 15), at(8, 20)}});
  // The whole text is compared, so key order is part of the format: silences, starts, open is not
  // alphabetical, and a JSON object that sorts its keys would fail here. A silence without a cause
  // has no key for it.
  EXPECT_EQ(m.toJson().dump(),
            R"({"silences":[{"from":"2025-03-01T08:05:00.000Z","to":"2025-03-01T08:05:10.000Z"},)"
            R"({"from":"2025-03-01T08:10:00.000Z","to":"2025-03-01T08:15:00.000Z"}],)"
            R"("starts":["2025-03-01T08:05:10.000Z","2025-03-01T08:15:00.000Z"],)"
            R"("open":[{"start":"2025-03-01T08:15:00.000Z","closesAt":"2025-03-01T08:20:00.000Z"}]})");
}

}  // namespace
}  // namespace nv
