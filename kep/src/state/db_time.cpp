/*
 * Converts between time points and the text stored in the database. Writing cuts to the
 * millisecond and fills a fixed pattern; reading checks each position and the calendar before it
 * builds a time. The row reader remembers the last day it parsed and falls back to the full parser
 * whenever its short path does not fit.
 */
#include "state/db_time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kep {

using namespace std::chrono;

std::string formatDbTime(UtcTime t) {
  // Rounds down, also before 1970: one microsecond before the epoch becomes
  // 1969-12-31T23:59:59.999Z.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> tod{ms - day};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    // Written digit by digit: pages of events and timelines write thousands of these, and printf's parsing of its
    // format was most of the cost.
    std::string out = "0000-00-00T00:00:00.000Z";
    // Fills from the right and pads with zeros, so 7 at width 3 gives "007".
    auto put = [&out](std::size_t at, int width, long long value) {
      for (int i = width - 1; i >= 0; --i, value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, year);
    put(5, 2, static_cast<unsigned>(ymd.month()));
    put(8, 2, static_cast<unsigned>(ymd.day()));
    put(11, 2, tod.hours().count());
    put(14, 2, tod.minutes().count());
    put(17, 2, tod.seconds().count());
    put(20, 3, tod.subseconds().count());
    return out;
  }
  // Years outside 0 to 9999 do not fit the fixed pattern.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return buf;
}

namespace {

// Accepts plain digits only, with no sign or blank, and leaves out untouched on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<UtcTime> parseDbTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before the fixed positions are indexed. Twenty characters is the
  // shortest form, the one without a fraction.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100000 microseconds: ".25" gives 200000 + 50000. After six digits
    // the scale is 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
  // A leap second written as 60 is refused, and the calendar check below refuses dates such as 30
  // February.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return UtcTime{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
}

std::optional<UtcTime> DbTimeReader::read(std::string_view s) {
  // Each digit's value, or more than 9 when it is none: every read of a window's rows passes here.
  const auto d = [&s](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(s[at]) - '0'); };
  // Taken only for the 24-character stored form with the same leading date and "T" as the last
  // parse. Whatever fails here, such as hour 24, goes to parseDbTime, so both paths agree.
  if (haveDay_ && s.size() == 24 && std::memcmp(s.data(), dayText_, sizeof dayText_) == 0 && s[13] == ':' &&
      s[16] == ':' && s[19] == '.' && s[23] == 'Z') {
    const unsigned all[] = {d(11), d(12), d(14), d(15), d(17), d(18), d(20), d(21), d(22)};
    if (std::all_of(std::begin(all), std::end(all), [](unsigned v) { return v <= 9; })) {
      const unsigned h = all[0] * 10 + all[1], mi = all[2] * 10 + all[3], sec = all[4] * 10 + all[5];
      if (h <= 23 && mi <= 59 && sec <= 59)
        return UtcTime{day_} + hours{h} + minutes{mi} + seconds{sec} +
               milliseconds{all[6] * 100 + all[7] * 10 + all[8]};
    }
  }
  const auto t = parseDbTime(s);
  // Only a successful parse replaces the kept day. It also proves the text is long enough for the
  // copy.
  if (t) {
    std::memcpy(dayText_, s.data(), sizeof dayText_);
    day_ = floor<days>(*t);
    haveDay_ = true;
  }
  return t;
}

UtcTime dbNow() { return floor<milliseconds>(time_point_cast<microseconds>(system_clock::now())); }

}  // namespace kep
