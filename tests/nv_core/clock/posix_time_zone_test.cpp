/*
 * Checks the reading and writing of POSIX time zone rules against hand-worked instants. The
 * reading tests take a rule text to its UTC offset at one moment, mostly in pairs one second apart
 * around a change. The writing tests go the other way: they hand the writer a function from UTC
 * seconds to offset and compare the rule text and flags it returns. A fixed reference time picks
 * the year that is written, so the results don't depend on the clock of the machine.
 */
#include "nv_core/clock/posix_time_zone.h"

#include "nv_core/clock/civil_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace nv {
namespace {

// Treats the fields as UTC. The day count is multiplied as a 64-bit value, so the sum is 64-bit as
// well.
std::int64_t utc(std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return civil::daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

SysClock::time_point at(std::int64_t seconds) { return SysClock::time_point(std::chrono::seconds(seconds)); }

// Turns the optional duration into an optional plain number, so that a refused rule shows up as a
// mismatch in the comparison instead of a dereferenced empty value.
std::optional<std::int64_t> offsetOf(std::string_view rule, std::int64_t seconds) {
  const auto o = posixOffsetAt(rule, at(seconds));
  if (!o) return std::nullopt;
  return o->count();
}

TEST(PosixRule, NamesItsOffsetAtAMoment) {
  struct Case {
    std::string_view rule;
    std::int64_t when;
    std::int64_t offset;
  };
  // POSIX offsets count westwards, so the sign flips: EST5 gives -18000. A change is stated in the
  // local time in force before it. For the last Sunday of March at the default 02:00 and standard
  // offset 3600, that is 01:00 UTC; the October change at 03:00 daylight time with offset 7200 is
  // 01:00 UTC too. A time of /24 on Saturday 5 September 2026 means midnight on the 6th, 04:00 UTC
  // at offset -14400. A time of /-1 on Sunday 29 March means 23:00 on the 28th, 01:00 UTC on the
  // 29th at offset -7200.
  const std::vector<Case> cases = {
      {"UTC0", utc(2026, 7, 1), 0},
      {"  <+0530>-5:30 ", utc(2026, 1, 1), 19800},
      {"EST5", utc(2026, 7, 1), -18000},
      {"<-0330>3:30", utc(2026, 7, 1), -12600},
      {"<+01>-1<+02>,M3.5.0,M10.5.0/3", utc(2026, 3, 29, 0, 59, 59), 3600},
      {"<+01>-1<+02>,M3.5.0,M10.5.0/3", utc(2026, 3, 29, 1), 7200},
      {"<+01>-1<+02>,M3.5.0,M10.5.0/3", utc(2026, 10, 25, 0, 59, 59), 7200},
      {"<+01>-1<+02>,M3.5.0,M10.5.0/3", utc(2026, 10, 25, 1), 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2027, 3, 28, 1), 7200},
      // Second Sunday of March, 02:00 local standard time = 07:00 UTC.
      {"<-05>5<-04>,M3.2.0,M11.1.0", utc(2026, 3, 8, 6, 59, 59), -18000},
      {"<-05>5<-04>,M3.2.0,M11.1.0", utc(2026, 3, 8, 7), -14400},
      // Southern hemisphere: daylight saving spans the new year.
      {"<-03>3<-02>,M10.1.0,M2.3.0", utc(2026, 1, 10), -7200},
      {"<-03>3<-02>,M10.1.0,M2.3.0", utc(2026, 6, 10), -10800},
      // Half-hour daylight saving with an explicit offset.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2026, 1, 10), 39600},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2026, 7, 10), 37800},
      // Transition times of 24 h and beyond, and negative ones.
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", utc(2026, 9, 6, 3, 59, 59), -14400},
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", utc(2026, 9, 6, 4), -10800},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2026, 3, 29, 0, 59, 59), -7200},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2026, 3, 29, 1), -3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offsetOf(c.rule, c.when), c.offset) << c.rule << " at " << c.when;
  }
}

TEST(PosixRule, WeekFiveMeansTheLastSuchWeekday) {
  // February 2026 has four Sundays (1, 8, 15, 22): week 5 is the 22nd; 2028 has five (6 ... 27).
  const PosixRuleDate lastSunday{2, 5, 0, 0};
  // Standard offset 0 and a change at second 0 of the day put the start at 00:00 UTC, so the
  // instants below need no conversion.
  const PosixRule rule{0, 3600, lastSunday, PosixRuleDate{11, 1, 0, 0}};
  EXPECT_EQ(posixRuleOffsetAt(rule, utc(2026, 2, 21, 23, 59, 59)), 0);
  EXPECT_EQ(posixRuleOffsetAt(rule, utc(2026, 2, 22)), 3600);
  // One hour before the fifth Sunday. Taking the fourth, the 20th, would already give 3600 here.
  EXPECT_EQ(posixRuleOffsetAt(rule, utc(2028, 2, 26, 23)), 0);
  EXPECT_EQ(posixRuleOffsetAt(rule, utc(2028, 2, 27)), 3600);
}

TEST(PosixRule, RefusesTextsItCannotRead) {
  // A daylight name without dates is refused, and so are the two day-of-year date forms. The other
  // texts break one detail each: names shorter than three characters, an hour, minute, month, week
  // or weekday out of range, a single minute digit, an unclosed bracket or leftover characters at
  // the end.
  for (const std::string_view bad : {
           "",
           "EST5EDT",
           "<+01>-1<+02>,J60,J300",
           "<+01>-1<+02>,60,300",
           "AB1",
           "<+1>-1",
           "EST",
           "<+01>-1<+02>,M3.5.0,M10.5.0/3x",
           "<+01>-1<+02>,M3.5.0",
           "EST25",
           "EST5:60",
           "EST5:3",
           "<+01>-1<+02>,M13.1.0,M10.5.0",
           "<+01>-1<+02>,M3.6.0,M10.5.0",
           "<+01>-1<+02>,M3.5.7,M10.5.0",
           "<+01>-1<+02>,M3.5.0/168,M10.5.0",
           "<+01-1",
           "<+0!>-1",
           "EST5EDT,M3.2.0,M11.1.0,",
       }) {
    EXPECT_EQ(posixOffsetAt(bad, at(0)), std::nullopt) << bad;
  }
  // The last refused text without its trailing comma is readable, so that refusal rests on the
  // comma alone.
  EXPECT_TRUE(posixOffsetAt("EST5EDT,M3.2.0,M11.1.0", at(0)));
  // The time after the slash is kept in seconds: 1:30:15 is 3600 + 1800 + 15 = 5415.
  EXPECT_EQ(parsePosixRule("EST5EDT4,M3.2.0/1:30:15,M11.1.0")->start->seconds, 5415);
}

// An offset function made of fixed changes: the offset before the first change, then each change's new one.
UtcOffsetFunction steps(std::int64_t initial, std::vector<std::pair<std::int64_t, std::int64_t>> changes) {
  // Captures by copy, because the returned function outlives the parameters.
  return [=](std::int64_t s) {
    std::int64_t o = initial;
    // The last entry that is not later than s wins, so the changes have to be listed in ascending
    // order.
    for (const auto& [when, after] : changes) {
      if (s >= when) o = after;
    }
    return o;
  };
}

TEST(PosixZoneWriter, WritesTheRuleThatProducedTheOffsets) {
  // The comparison is on exact text, so each rule must already be in the writer's own form:
  // numeric names in brackets, no time where a change is at 02:00, and no daylight offset where it
  // is one hour ahead of standard. The half-hour zone therefore spells out its -11.
  for (const std::string_view text : {
           "<+01>-1<+02>,M3.5.0,M10.5.0/3",
           "<-05>5<-04>,M3.2.0,M11.1.0",
           "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
           "<-03>3<-02>,M10.1.0,M2.3.0",
           "<+00>0<+01>,M3.5.0/1,M10.5.0",
           "<-0330>3:30<-0230>,M3.2.0,M11.1.0",
       }) {
    const PosixRule rule = *parsePosixRule(text);
    const PosixTimeZone zone =
        posixZoneFromOffsets(at(utc(2026, 5, 1)), [&](std::int64_t s) { return posixRuleOffsetAt(rule, s); });
    // The fields after the rule are hasDst, irregular and the note. A regular pair of changes
    // leaves the note empty.
    EXPECT_EQ(zone, (PosixTimeZone{std::string(text), true, false, std::nullopt}));
  }
}

TEST(PosixZoneWriter, WritesAFixedRuleWithoutChanges) {
  // A fixed offset of zero gets the name UTC; the other fixed offsets are named by their digits.
  EXPECT_EQ(posixZoneFromOffsets(at(utc(2026, 5, 1)), steps(0, {})).rule, "UTC0");
  EXPECT_EQ(posixZoneFromOffsets(at(utc(2026, 5, 1)), steps(19800, {})).rule, "<+0530>-5:30");
  EXPECT_EQ(posixZoneFromOffsets(at(utc(2026, 5, 1)), steps(-18000, {})).rule, "<-05>5");
  // 20715 s is 5 h 45 min 15 s, and the seconds appear in both the name and the offset.
  EXPECT_EQ(posixZoneFromOffsets(at(utc(2026, 5, 1)), steps(20700 + 15, {})).rule, "<+054515>-5:45:15");
  EXPECT_FALSE(posixZoneFromOffsets(at(utc(2026, 5, 1)), steps(0, {})).hasDst);
}

TEST(PosixZoneWriter, MarksZonesThatChangedTheirRules) {
  // Lies after each change below, so the fallback rule has to carry the last offset.
  const SysClock::time_point now = at(utc(2026, 11, 1));
  // A single change has no way back within the year and can't be written as a standard and
  // daylight pair. The rule then fixes the offset at now, 14400, and irregular is set.
  const PosixTimeZone once = posixZoneFromOffsets(now, steps(10800, {{utc(2026, 3, 1, 0, 17, 3), 14400}}));
  EXPECT_EQ(once, (PosixTimeZone{"<+04>-4", false, true, "the zone changed its rules this year (1 transition)"}));

  const PosixTimeZone unmirrored =
      posixZoneFromOffsets(now, steps(0, {{utc(2026, 3, 1), 3600}, {utc(2026, 10, 1), 7200}}));
  // Two changes are not enough by themselves: the second must return to the first offset. Here
  // they run 0, 3600, 7200, which makes three offsets.
  EXPECT_EQ(unmirrored.note, "the zone changed its rules this year (2 transitions across 3 offsets)");
  EXPECT_EQ(unmirrored.rule, "<+02>-2");

  const PosixTimeZone three =
      posixZoneFromOffsets(now, steps(3600, {{utc(2026, 2, 1), 0}, {utc(2026, 3, 1), 3600}, {utc(2026, 10, 1), 7200}}));
  EXPECT_EQ(three.note, "the zone changed its rules this year (3 transitions)");
  EXPECT_TRUE(three.irregular);
}

TEST(PosixZoneWriter, FindsTheExactSecondOfAChange) {
  // A change at an odd second inside an hour step, into daylight saving and back.
  const PosixTimeZone zone = posixZoneFromOffsets(
      at(utc(2026, 1, 1)), steps(3600, {{utc(2026, 4, 12, 0, 29, 31), 7200}, {utc(2026, 9, 20, 0, 59, 59), 3600}}));
  // Each time is local to the offset before the change: 00:29:31 UTC plus 3600 is 01:29:31, and
  // 00:59:59 UTC plus 7200 is 02:59:59. 12 April 2026 is the second Sunday of its month and 20
  // September the third.
  EXPECT_EQ(zone.rule, "<+01>-1<+02>,M4.2.0/1:29:31,M9.3.0/2:59:59");
}

TEST(UtcOffsetLabel, SignHoursAndMinutes) {
  EXPECT_EQ(utcOffsetLabel(std::chrono::seconds(19800)), "+05:30");
  EXPECT_EQ(utcOffsetLabel(std::chrono::seconds(-10800)), "-03:00");
  EXPECT_EQ(utcOffsetLabel(std::chrono::seconds(0)), "+00:00");
  // Less than a minute counts as zero, and zero takes the plus sign even when the seconds are
  // negative.
  EXPECT_EQ(utcOffsetLabel(std::chrono::seconds(-59)), "+00:00");
  // Leftover seconds are dropped towards zero: -34259 is -09:30, where rounding down would give
  // -09:31.
  EXPECT_EQ(utcOffsetLabel(std::chrono::seconds(-34200 - 59)), "-09:30");
  EXPECT_EQ(twoDigits(7), "07");
  // Two is the least width, not a limit, so longer numbers keep their digits.
  EXPECT_EQ(twoDigits(123), "123");
}

}  // namespace
}  // namespace nv
