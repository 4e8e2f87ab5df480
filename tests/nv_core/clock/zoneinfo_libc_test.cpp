// The zone reader and the rule writer against the C library, which reads the same zone database: for each
// zone and each of two years, the offsets of our TZif reader, of the rule we write, and of that rule read by
// the C library itself must all equal the C library's offsets for the zone.

#include "nv_core/clock/civil_time.h"
#include "nv_core/clock/tzif_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace nv {
namespace {

class ScopedTz {
 public:
  ScopedTz() {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  void set(const std::string& tz) {
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::int64_t libcOffset(std::int64_t utc) {
  const std::time_t t = static_cast<std::time_t>(utc);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) ADD_FAILURE() << "localtime_r failed at " << utc;
  return local.tm_gmtoff;
}

const std::vector<std::string>& zones() {
  static const std::vector<std::string> list = {
      // Fixed offsets.
      "UTC",
      "Etc/GMT+5",
      "Etc/GMT-14",
      "Asia/Kathmandu",
      "Asia/Kolkata",
      "Asia/Tehran",
      "Asia/Tokyo",
      "America/Sao_Paulo",
      "Africa/Johannesburg",
      "Asia/Shanghai",
      "Pacific/Marquesas",
      "Pacific/Kiritimati",
      // Northern daylight saving.
      "Europe/Berlin",
      "Europe/London",
      "Europe/Lisbon",
      "Europe/Moscow",
      "Europe/Helsinki",
      "America/New_York",
      "America/Chicago",
      "America/Denver",
      "America/Los_Angeles",
      "America/Phoenix",
      "America/Havana",
      "America/St_Johns",
      "America/Godthab",
      "Asia/Jerusalem",
      "Asia/Beirut",
      "Atlantic/Azores",
      "Pacific/Honolulu",
      "America/Anchorage",
      // Southern daylight saving, mirrored across the new year.
      "Australia/Sydney",
      "Australia/Adelaide",
      "Pacific/Auckland",
      "Pacific/Chatham",
      "America/Santiago",
      "America/Asuncion",
      "Pacific/Easter",
      // Irregular ones: half-hour daylight saving, negative daylight saving, Ramadan breaks.
      "Australia/Lord_Howe",
      "Europe/Dublin",
      "Africa/Casablanca",
      "Africa/El_Aaiun",
      "Africa/Cairo",
      "America/Nuuk",
  };
  return list;
}

TEST(ZoneinfoAgainstLibc, OffsetsMatchOverThisYearAndTheNext) {
  ScopedTz tz;
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count();
  const std::int64_t thisYear = civil::yearOfSeconds(nowSeconds);
  int compared = 0;
  for (const std::string& name : zones()) {
    const auto zone = TzifZone::read("/usr/share/zoneinfo/" + name);
    ASSERT_TRUE(zone) << name;
    for (std::int64_t year = thisYear; year <= thisYear + 1; ++year) {
      const std::int64_t first = civil::daysFromCivil(year, 1, 1) * 86400;
      const std::int64_t last = civil::daysFromCivil(year + 1, 1, 1) * 86400 - 1;
      // The rule is written from the year it is used in: zones whose dates move from year to year (Ramadan
      // breaks, rules changed by law) are right for the year they were written for, which is how the hub
      // uses them (it writes the rule again at every clock check).
      const SysClock::time_point now{std::chrono::seconds(first + (last - first) / 2)};
      const auto written = posixZoneFromZoneinfo(name, now);
      ASSERT_TRUE(written) << name;

      std::vector<std::int64_t> instants;
      for (int i = 0; i < 250; ++i) {
        // Spread over the year, with an odd stride so that the instants fall at varied times of day.
        instants.push_back(first + (last - first) / 250 * i + (i * 7919) % 86400);
      }
      for (const std::int64_t t : zone->transitionTimes()) {
        if (t >= first && t <= last) instants.insert(instants.end(), {t - 1, t, t + 1});
      }
      tz.set(name);
      std::vector<std::int64_t> expected;
      for (const std::int64_t t : instants) expected.push_back(libcOffset(t));
      tz.set(written->rule);
      for (std::size_t i = 0; i < instants.size(); ++i) {
        const std::int64_t t = instants[i];
        const SysClock::time_point when{std::chrono::seconds(t)};
        EXPECT_EQ(zone->offsetAtSeconds(t), expected[i]) << name << " TZif at " << t;
        if (written->irregular) {
          // Not expressible as one standard/daylight pair: the rule only fixes the offset of `now`.
          continue;
        }
        EXPECT_EQ(posixOffsetAt(written->rule, when)->count(), expected[i])
            << name << " rule " << written->rule << " at " << t;
        EXPECT_EQ(libcOffset(t), expected[i]) << name << " rule " << written->rule << " read by libc at " << t;
        ++compared;
      }
      if (written->irregular) {
        EXPECT_EQ(posixOffsetAt(written->rule, now)->count(), zone->offsetAt(now).count()) << name;
        std::cout << name << " " << year << ": " << *written->note << "\n";
      }
    }
  }
  EXPECT_GT(compared, 30 * 500);
}

TEST(ZoneinfoAgainstLibc, HostRuleIsWrittenFromTheHostsLocalTime) {
  ScopedTz tz;
  const SysClock::time_point now{std::chrono::seconds(1781000000)};  // June 2026
  for (const std::string name : {"Europe/Berlin", "Australia/Sydney", "Asia/Kathmandu", "Africa/Casablanca"}) {
    tz.set(name);
    EXPECT_EQ(PosixTimeZone::fromHost(now), posixZoneFromZoneinfo(name, now)) << name;
  }
  tz.set("<+01>-1<+02>,M3.5.0,M10.5.0/3");
  EXPECT_EQ(PosixTimeZone::fromHost(now).rule, "<+01>-1<+02>,M3.5.0,M10.5.0/3");
}

}  // namespace
}  // namespace nv
