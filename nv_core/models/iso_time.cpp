#include "nv_core/models/iso_time.h"

#include <cstdio>
#include <ctime>

namespace nv {

namespace {

using namespace std::chrono;

// Years beyond this are refused, before and after a zone offset is applied, so that every time read can be
// written and read again.
constexpr int kMaxYear = 32000;

bool inRange(local_time<microseconds> t) {
  const int y = static_cast<int>(year_month_day{floor<days>(t)}.year());
  return y >= -kMaxYear && y <= kMaxYear;
}

// The wall-clock fields of a time; `micros` is below one second.
struct Fields {
  int year = 1970;
  unsigned month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
};

std::string formatFields(local_time<microseconds> t, bool utc) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{t - day};
  const int y = static_cast<int>(ymd.year());
  const auto us = tod.subseconds().count();
  char buf[64];
  const char* yearFormat = (y >= 0 && y <= 9999) ? "%04d" : (y < 0 ? "-%06d" : "+%06d");
  int n = std::snprintf(buf, sizeof buf, yearFormat, y < 0 ? -y : y);
  n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02d:%02d:%02d.%03lld", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                     static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                     static_cast<long long>(us / 1000));
  if (us % 1000 != 0) n += std::snprintf(buf + n, sizeof buf - n, "%03lld", static_cast<long long>(us % 1000));
  std::string out(buf, n);
  if (utc) out += 'Z';
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool digitAhead() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  int digitsAhead() const {
    std::size_t k = i_;
    while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    return static_cast<int>(k - i_);
  }
  bool hyphenAfter(int count) const { return i_ + count < s_.size() && s_[i_ + count] == '-'; }
  // Exactly `count` digits.
  bool digits(int count, int& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      if (!digitAhead()) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }
  // A run of digits: how many, and the value of the first `keep` of them, padded to `keep` digits.
  int run(int keep, std::int64_t& value) {
    value = 0;
    int n = 0;
    while (digitAhead()) {
      if (n < keep) value = value * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    for (int k = n; k < keep; ++k) value *= 10;
    return n;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

struct Parsed {
  Fields fields;
  std::optional<minutes> offset;  // none: a wall-clock time without zone
};

std::optional<Parsed> parseText(std::string_view text) {
  Scanner sc(text);
  Parsed p;
  Fields& f = p.fields;
  bool negativeYear = false;
  if (sc.take('-')) {
    negativeYear = true;
  } else {
    sc.take('+');
  }
  // The year has 4 to 6 digits; in the compact form (no hyphens) the month and day follow it directly.
  const int run = sc.digitsAhead();
  const int yearDigits = sc.hyphenAfter(run) ? run : run - 4;
  if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
  int yearValue = 0;
  if (!sc.digits(yearDigits, yearValue) || yearValue > kMaxYear) return std::nullopt;
  f.year = static_cast<int>(negativeYear ? -yearValue : yearValue);
  int month = 0, day = 0;
  sc.take('-');
  if (!sc.digits(2, month)) return std::nullopt;
  sc.take('-');
  if (!sc.digits(2, day)) return std::nullopt;
  f.month = static_cast<unsigned>(month);
  f.day = static_cast<unsigned>(day);
  if (!year_month_day{year{f.year}, std::chrono::month{f.month}, std::chrono::day{f.day}}.ok()) return std::nullopt;
  if (sc.done()) return p;
  if (!sc.take('T') && !sc.take(' ')) return std::nullopt;
  if (!sc.digits(2, f.hour)) return std::nullopt;
  if (sc.take(':') || sc.digitAhead()) {
    if (!sc.digits(2, f.minute)) return std::nullopt;
    if (sc.take(':') || sc.digitAhead()) {
      if (!sc.digits(2, f.second)) return std::nullopt;
      if (sc.take('.') || sc.take(',')) {
        if (sc.run(6, f.micros) == 0) return std::nullopt;
      }
    }
  }
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  sc.take(' ');
  if (sc.take('Z') || sc.take('z')) {
    p.offset = minutes{0};
  } else if (sc.peek('+') || sc.peek('-')) {
    const int sign = sc.take('-') ? -1 : (sc.take('+'), 1);
    int oh = 0, om = 0;
    if (!sc.digits(2, oh)) return std::nullopt;
    if (sc.take(':') || sc.digitAhead()) {
      if (!sc.digits(2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    p.offset = minutes{sign * (oh * 60 + om)};
  }
  if (!sc.done()) return std::nullopt;
  return p;
}

local_time<microseconds> wallOf(const Fields& f) {
  const local_days day{year{f.year} / std::chrono::month{f.month} / std::chrono::day{f.day}};
  return day + hours{f.hour} + minutes{f.minute} + seconds{f.second} + microseconds{f.micros};
}

// A wall-clock time of the host's zone as an instant; a time skipped by a daylight-saving change is taken as if
// the change had not happened yet, as mktime does.
UtcTime hostInstant(local_time<microseconds> wall) {
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{floor<seconds>(wall - day)};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(tod.hours().count());
  tm.tm_min = static_cast<int>(tod.minutes().count());
  tm.tm_sec = static_cast<int>(tod.seconds().count());
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  const auto sub = wall - floor<seconds>(wall);
  if (t == static_cast<std::time_t>(-1)) return UtcTime{wall.time_since_epoch()};  // no zone data: as UTC
  return UtcTime{seconds{t}} + sub;
}

}  // namespace

std::string formatIsoUtc(UtcTime t) { return formatFields(local_time<microseconds>{t.time_since_epoch()}, true); }

std::optional<UtcTime> parseIsoTime(std::string_view text) {
  auto stamp = IsoStamp::parse(text);
  if (!stamp) return std::nullopt;
  const UtcTime t = stamp->instant();
  if (!inRange(local_time<microseconds>{t.time_since_epoch()})) return std::nullopt;
  return t;
}

IsoStamp IsoStamp::localNow() {
  const auto now = floor<microseconds>(system_clock::now());
  const std::time_t t = system_clock::to_time_t(floor<seconds>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  const local_days day{year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return local(day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} + (now - floor<seconds>(now)));
}

std::optional<IsoStamp> IsoStamp::parse(std::string_view text) {
  auto p = parseText(text);
  if (!p) return std::nullopt;
  const auto wall = wallOf(p->fields);
  if (!p->offset) return local(wall);
  const local_time<microseconds> shifted = wall - *p->offset;
  if (!inRange(shifted)) return std::nullopt;
  return utc(UtcTime{shifted.time_since_epoch()});
}

UtcTime IsoStamp::instant() const { return utc_ ? UtcTime{wall_.time_since_epoch()} : hostInstant(wall_); }

std::string IsoStamp::toText() const { return formatFields(wall_, utc_); }

}  // namespace nv
