#include "state/db_time.h"

#include <gtest/gtest.h>

namespace kep {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return UtcTime{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(DbTime, WritesExactlyMillisecondsSoTextOrderIsTimeOrder) {
  EXPECT_EQ(formatDbTime(at(2026, 12, 15, 4, 0, 0)), "2026-12-15T04:00:00.000Z");
  EXPECT_EQ(formatDbTime(at(2026, 12, 15, 4, 0, 0, 123987)), "2026-12-15T04:00:00.123Z");
  EXPECT_EQ(formatDbTime(at(1999, 1, 2, 23, 59, 59, 999999)), "1999-01-02T23:59:59.999Z");
  // Four digits of year and beyond them.
  EXPECT_EQ(formatDbTime(at(7, 3, 4, 5, 6, 7, 8000)), "0007-03-04T05:06:07.008Z");
  EXPECT_EQ(formatDbTime(at(9999, 12, 31, 23, 59, 59, 999999)), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(formatDbTime(at(10000, 1, 1, 0, 0, 0)), "10000-01-01T00:00:00.000Z");
  // With a variable width, "…:00Z" would sort after "…:00.5Z" although it is earlier.
  const UtcTime times[] = {at(2026, 1, 1, 9, 59, 59, 999000), at(2026, 1, 1, 10, 0, 0), at(2026, 1, 1, 10, 0, 0, 500),
                           at(2026, 1, 1, 10, 0, 0, 1000), at(2026, 1, 1, 10, 0, 0, 100000)};
  for (std::size_t i = 1; i < std::size(times); ++i) {
    EXPECT_LE(formatDbTime(times[i - 1]), formatDbTime(times[i])) << i;
  }
}

TEST(DbTime, ReadsWhatItWritesAndLongerFractions) {
  const UtcTime t = at(2026, 2, 28, 13, 14, 15, 678000);
  EXPECT_EQ(parseDbTime(formatDbTime(t)), t);
  EXPECT_EQ(parseDbTime("2026-02-28T13:14:15.678901Z"), at(2026, 2, 28, 13, 14, 15, 678901));
  EXPECT_EQ(parseDbTime("2026-02-28T13:14:15Z"), at(2026, 2, 28, 13, 14, 15));
  EXPECT_EQ(parseDbTime("2026-02-28T13:14:15.5Z"), at(2026, 2, 28, 13, 14, 15, 500000));
}

TEST(DbTime, RefusesAnythingElse) {
  for (const char* bad : {"", "2026-02-28", "2026-02-28T13:14:15", "2026-02-28T13:14:15.000+01:00",
                          "2026-02-30T00:00:00.000Z", "2026-02-28T24:00:00.000Z", "2026-02-28T13:14:15.Z",
                          "2026-02-28 13:14:15.000Z", "2026-02-28T13:14:15.000Zx", "2026-2-28T13:14:15.000Z"}) {
    EXPECT_FALSE(parseDbTime(bad)) << bad;
  }
}

TEST(DbTime, AReaderOfRowsReadsEachAsParseDoes) {
  // Neighbours on one day, a day's change, texts of another form and broken ones among them: the kept day never
  // leaks into a text it does not fit.
  DbTimeReader reader;
  for (const char* text :
       {"2026-02-28T13:14:15.678Z", "2026-02-28T23:59:59.999Z", "2026-02-28T00:00:00.000Z", "2026-02-28T24:00:00.000Z",
        "2026-02-28T13:1x:15.678Z", "2026-02-28T13:14:15.678+0", "2026-02-28T13:14:15.678901Z", "2026-02-28T13:14:15Z",
        "2026-03-01T00:00:00.001Z", "2026-02-28T13:14:15.678Z", "2026-02-30T00:00:00.000Z", "2026-02-30T00:00:01.000Z",
        "", "2026-03-01T01:02:03.004Z"}) {
    EXPECT_EQ(reader.read(text), parseDbTime(text)) << text;
  }
}

TEST(DbTime, NowIsAtStoredPrecision) {
  const UtcTime now = dbNow();
  EXPECT_EQ(parseDbTime(formatDbTime(now)), now);
}

}  // namespace
}  // namespace kep
