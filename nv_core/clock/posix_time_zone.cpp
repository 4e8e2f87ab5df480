#include "nv_core/clock/posix_time_zone.h"

#include "nv_core/clock/civil_time.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "nv_core/text/text.h"

namespace nv {
namespace {

using civil::kSecondsPerDay;

std::string_view trim(std::string_view s) { return nv::text::trim(s); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A cursor over the rule text; every reader leaves the position unchanged on failure only where it matters.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c || atEnd()) return false;
    ++pos_;
    return true;
  }

  bool name() {
    if (take('<')) {
      const std::size_t begin = pos_;
      while (!atEnd() && (isAlpha(peek()) || isDigit(peek()) || peek() == '+' || peek() == '-')) ++pos_;
      return pos_ - begin >= 3 && take('>');
    }
    const std::size_t begin = pos_;
    while (!atEnd() && isAlpha(peek())) ++pos_;
    return pos_ - begin >= 3;
  }

  // Up to `maxDigits` decimal digits, at least one; the value or none.
  std::optional<int> number(int maxDigits) {
    int value = 0;
    int count = 0;
    while (count < maxDigits && isDigit(peek())) {
      value = value * 10 + (peek() - '0');
      ++pos_;
      ++count;
    }
    if (count == 0) return std::nullopt;
    return value;
  }

  std::optional<int> exactTwoDigits() {
    if (pos_ + 2 > text_.size() || !isDigit(text_[pos_]) || !isDigit(text_[pos_ + 1])) return std::nullopt;
    const int v = (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
    pos_ += 2;
    return v;
  }

  // [+-]h[h][:mm[:ss]] with hours at most maxHours; the signed number of seconds as written.
  std::optional<std::int64_t> clock(int hourDigits, int maxHours) {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    const auto hours = number(hourDigits);
    if (!hours || *hours > maxHours) return std::nullopt;
    std::int64_t total = std::int64_t{*hours} * 3600;
    if (take(':')) {
      const auto minutes = exactTwoDigits();
      if (!minutes || *minutes > 59) return std::nullopt;
      total += *minutes * 60;
      if (take(':')) {
        const auto seconds = exactTwoDigits();
        if (!seconds || *seconds > 59) return std::nullopt;
        total += *seconds;
      }
    }
    return sign * total;
  }

  std::optional<PosixRuleDate> date() {
    if (!take('M')) return std::nullopt;
    PosixRuleDate d;
    const auto month = number(2);
    if (!month || *month < 1 || *month > 12 || !take('.')) return std::nullopt;
    const auto week = number(1);
    if (!week || *week < 1 || *week > 5 || !take('.')) return std::nullopt;
    const auto weekday = number(1);
    if (!weekday || *weekday > 6) return std::nullopt;
    d.month = *month;
    d.week = *week;
    d.weekday = *weekday;
    if (take('/')) {
      const auto time = clock(3, 167);
      if (!time) return std::nullopt;
      d.seconds = *time;
    }
    return d;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The UTC moment of a rule date in year `year`, its local time read at `offset` seconds east.
std::int64_t ruleMoment(const PosixRuleDate& d, std::int64_t year, std::int64_t offset) {
  const std::int64_t first = civil::daysFromCivil(year, d.month, 1);
  const int firstWeekday = civil::weekdayFromDays(first);
  std::int64_t day = 1 + (d.weekday - firstWeekday + 7) % 7 + std::int64_t{d.week - 1} * 7;
  const int length = civil::monthLength(year, d.month);
  while (day > length) day -= 7;
  return (first + day - 1) * kSecondsPerDay + d.seconds - offset;
}

std::int64_t floorSeconds(SysClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The clock text of a non-negative number of seconds: 1, 5:30, 3:00:15.
std::string clockText(std::int64_t seconds) {
  const std::int64_t h = seconds / 3600;
  const int m = static_cast<int>(seconds / 60 % 60);
  const int s = static_cast<int>(seconds % 60);
  std::string out = std::to_string(h);
  if (m != 0 || s != 0) out += ":" + twoDigits(m);
  if (s != 0) out += ":" + twoDigits(s);
  return out;
}

std::string offsetName(std::int64_t e) {
  const std::int64_t a = e < 0 ? -e : e;
  const int m = static_cast<int>(a / 60 % 60);
  const int s = static_cast<int>(a % 60);
  std::string out = e < 0 ? "<-" : "<+";
  out += twoDigits(static_cast<int>(a / 3600));
  if (m != 0 || s != 0) out += twoDigits(m);
  if (s != 0) out += twoDigits(s);
  return out + ">";
}

std::string posixOffset(std::int64_t e) { return (e > 0 ? "-" : "") + clockText(e < 0 ? -e : e); }

std::string fixedRule(std::int64_t e) { return e == 0 ? "UTC0" : offsetName(e) + posixOffset(e); }

// The date of a change at UTC moment m, written in the local time of offset o.
std::string changeDate(std::int64_t m, std::int64_t o) {
  const std::int64_t local = m + o;
  const std::int64_t days = civil::floorDiv(local, kSecondsPerDay);
  const std::int64_t timeOfDay = local - days * kSecondsPerDay;
  const civil::Date date = civil::civilFromDays(days);
  const int week = date.day > civil::monthLength(date.year, date.month) - 7 ? 5 : (date.day - 1) / 7 + 1;
  std::string out = "M" + std::to_string(date.month) + "." + std::to_string(week) + "." +
                    std::to_string(civil::weekdayFromDays(days));
  if (timeOfDay != 7200) out += "/" + clockText(timeOfDay);
  return out;
}

struct Change {
  std::int64_t at;
  std::int64_t before;
  std::int64_t after;
};

}  // namespace

std::optional<PosixRule> parsePosixRule(std::string_view text) {
  RuleReader r(trim(text));
  PosixRule rule;
  if (!r.name()) return std::nullopt;
  const auto standard = r.clock(2, 24);
  if (!standard) return std::nullopt;
  rule.standardOffset = -*standard;
  rule.dstOffset = rule.standardOffset;
  if (r.atEnd()) return rule;
  if (!r.name() || r.atEnd()) return std::nullopt;
  if (r.peek() == ',') {
    rule.dstOffset = rule.standardOffset + 3600;
  } else {
    const auto dst = r.clock(2, 24);
    if (!dst) return std::nullopt;
    rule.dstOffset = -*dst;
  }
  if (!r.take(',')) return std::nullopt;
  rule.start = r.date();
  if (!rule.start || !r.take(',')) return std::nullopt;
  rule.end = r.date();
  if (!rule.end || !r.atEnd()) return std::nullopt;
  return rule;
}

std::int64_t posixRuleOffsetAt(const PosixRule& rule, std::int64_t t) {
  if (!rule.start || !rule.end) return rule.standardOffset;
  const std::int64_t y = civil::yearOfSeconds(t);
  std::optional<std::int64_t> best;
  bool bestIsStart = false;
  for (std::int64_t year = y - 1; year <= y + 1; ++year) {
    const std::int64_t start = ruleMoment(*rule.start, year, rule.standardOffset);
    const std::int64_t end = ruleMoment(*rule.end, year, rule.dstOffset);
    // Strictly later only: of two equal moments the one met first wins.
    if (start <= t && (!best || start > *best)) {
      best = start;
      bestIsStart = true;
    }
    if (end <= t && (!best || end > *best)) {
      best = end;
      bestIsStart = false;
    }
  }
  return best && bestIsStart ? rule.dstOffset : rule.standardOffset;
}

std::optional<std::chrono::seconds> posixOffsetAt(std::string_view text, SysClock::time_point t) {
  const auto rule = parsePosixRule(text);
  if (!rule) return std::nullopt;
  return std::chrono::seconds(posixRuleOffsetAt(*rule, floorSeconds(t)));
}

PosixTimeZone posixZoneFromOffsets(SysClock::time_point now, const UtcOffsetFunction& offsetAt) {
  const std::int64_t nowSeconds = floorSeconds(now);
  const std::int64_t year = civil::yearOfSeconds(nowSeconds);
  const std::int64_t first = civil::daysFromCivil(year, 1, 1) * kSecondsPerDay;
  const std::int64_t last = civil::daysFromCivil(year + 1, 1, 1) * kSecondsPerDay - 1;

  std::vector<Change> changes;
  std::int64_t stepStart = first;
  std::int64_t startOffset = offsetAt(stepStart);
  while (stepStart < last) {
    const std::int64_t stepEnd = std::min(stepStart + 3600, last);
    const std::int64_t endOffset = offsetAt(stepEnd);
    if (endOffset != startOffset) {
      std::int64_t lo = stepStart;  // still the old offset
      std::int64_t hi = stepEnd;    // no longer the old offset
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (offsetAt(mid) == startOffset ? lo : hi) = mid;
      }
      changes.push_back({hi, startOffset, endOffset});
    }
    stepStart = stepEnd;
    startOffset = endOffset;
  }

  const std::int64_t e = offsetAt(nowSeconds);
  PosixTimeZone zone;
  if (changes.empty()) {
    zone.rule = fixedRule(e);
    return zone;
  }
  if (changes.size() == 2 && changes[0].before == changes[1].after && changes[0].after == changes[1].before) {
    const std::int64_t stdOffset = std::min(changes[0].before, changes[0].after);
    const std::int64_t dstOffset = std::max(changes[0].before, changes[0].after);
    const Change& intoDst = changes[0].after == dstOffset ? changes[0] : changes[1];
    const Change& intoStd = changes[0].after == dstOffset ? changes[1] : changes[0];
    zone.rule = offsetName(stdOffset) + posixOffset(stdOffset) + offsetName(dstOffset);
    if (dstOffset - stdOffset != 3600) zone.rule += posixOffset(dstOffset);
    zone.rule += "," + changeDate(intoDst.at, stdOffset) + "," + changeDate(intoStd.at, dstOffset);
    zone.hasDst = true;
    return zone;
  }
  zone.rule = fixedRule(e);
  zone.irregular = true;
  if (changes.size() == 2) {
    std::set<std::int64_t> offsets{changes[0].before};
    for (const Change& c : changes) offsets.insert(c.after);
    zone.note =
        "the zone changed its rules this year (2 transitions across " + std::to_string(offsets.size()) + " offsets)";
  } else {
    zone.note = "the zone changed its rules this year (" + std::to_string(changes.size()) +
                (changes.size() == 1 ? " transition)" : " transitions)");
  }
  return zone;
}

PosixTimeZone PosixTimeZone::fromHost(std::optional<SysClock::time_point> now) {
  return posixZoneFromOffsets(now.value_or(SysClock::now()), [](std::int64_t utc) -> std::int64_t {
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
  });
}

std::string twoDigits(int value) {
  std::string s = std::to_string(value);
  return s.size() < 2 ? std::string(2 - s.size(), '0') + s : s;
}

std::string utcOffsetLabel(std::chrono::seconds offset) {
  const std::int64_t minutes = offset.count() / 60;  // integer division cuts toward zero
  const std::int64_t a = minutes < 0 ? -minutes : minutes;
  return (minutes < 0 ? "-" : "+") + twoDigits(static_cast<int>(a / 60)) + ":" + twoDigits(static_cast<int>(a % 60));
}

}  // namespace nv
