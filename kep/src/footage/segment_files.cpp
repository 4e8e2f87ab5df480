/*
 * Turns a stream into a folder and a UTC time into a file name, reads such names back, and learns
 * finer start times from ffmpeg's log. FfmpegLine::parse takes the level off a log line;
 * SegmentClock::observe takes message text, keeps the input start and adds each announced
 * segment's packet time to it. Order matters there: an announcement seen before the input start
 * only sets the current segment. segmentStart joins both sources, preferring the learned start to
 * the one in the name.
 */
#include "footage/segment_files.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "nv_core/logging.h"
#include "nv_core/models/camera_names.h"
#include "platform/host_platform.h"

namespace kep {

using namespace std::chrono;

namespace {

// Compares ASCII ranges directly, since std::isalnum depends on the locale and is undefined for
// negative char values, which UTF-8 bytes can be.
bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of s[pos, pos + n) as a number, or -1 when one is not a digit.
int fixedDigits(std::string_view s, std::size_t pos, std::size_t n) {
  // The caller must have made sure that s reaches pos + n, as there is no bounds test here. No
  // sign is read, so -1 cannot be mistaken for a value.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH-MM-SSZ" exactly; fields beyond their unit carry over into the next.
std::optional<UtcTime> readStamp(std::string_view s) {
  // The size is tested first, so every fixed position read after it exists.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != 'Z')
    return std::nullopt;
  const int y = fixedDigits(s, 0, 4), mo = fixedDigits(s, 5, 2), d = fixedDigits(s, 8, 2), h = fixedDigits(s, 11, 2),
            mi = fixedDigits(s, 14, 2), sec = fixedDigits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  // Months are counted from year 0 so that one outside 1 to 12 moves the year: 2024-13 gives
  // 24300, which is year 2025, month 1. Month 00 of year 0000 gives -1, which the second branch
  // floors to year -1, month 12.
  const int months = y * 12 + (mo - 1);
  const int carriedYear = months >= 0 ? months / 12 : (months - 11) / 12;
  const unsigned carriedMonth = static_cast<unsigned>(months - carriedYear * 12) + 1;
  const sys_days first{year{carriedYear} / month{carriedMonth} / day{1}};
  // Days and smaller fields are added as durations, so 2024-02-30 becomes March 1 and day 00 the
  // last day of the month before.
  return UtcTime{first} + days{d - 1} + hours{h} + minutes{mi} + seconds{sec};
}

std::string_view lastComponent(std::string_view path) {
  // Either kind of slash ends a folder, so paths logged on Windows and elsewhere give the same
  // name.
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The position of a name is the value of its FfmpegLevel: levelNamed and toString both cast
// between the two, so the order here must follow the enum.
constexpr std::array<std::string_view, 8> kLevelNames{"trace",   "debug", "verbose", "info",
                                                      "warning", "error", "fatal",   "panic"};

std::optional<FfmpegLevel> levelNamed(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (kLevelNames[i] == name) return static_cast<FfmpegLevel>(i);
  return std::nullopt;
}

// A context prefix's inside: some text, " @ ", some text (no brackets, checked by the caller).
bool isContext(std::string_view inside) {
  // The search begins at 1 so that some text stands before the mark, and the size test asks for
  // some after it: "mpegts @ 0x55" passes, " @ x" does not.
  for (std::size_t at = inside.find(" @ ", 1); at != std::string_view::npos; at = inside.find(" @ ", at + 1))
    if (at + 3 < inside.size()) return true;
  return false;
}

// Reads "-?\d+" at `pos`; advances past it.
std::optional<std::int64_t> readInteger(std::string_view s, std::size_t& pos) {
  std::size_t end = pos;
  if (end < s.size() && s[end] == '-') ++end;
  const std::size_t digitsAt = end;
  while (end < s.size() && isDigit(s[end])) ++end;
  if (end == digitsAt) return std::nullopt;
  // A number beyond 64 bits makes from_chars fail; the result is then empty and `pos` stays where
  // it was.
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + end, v);
  if (ec != std::errc{} || p != s.data() + end) return std::nullopt;
  pos = end;
  return v;
}

bool readDigitRun(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  return pos > start;
}

// "-?\d+\.\d+" at `pos` as whole microseconds, halves away from zero; none when the text is not of that form.
std::optional<std::int64_t> readSecondsAsMicros(std::string_view s, std::size_t pos) {
  bool negative = false;
  if (pos < s.size() && s[pos] == '-') {
    negative = true;
    ++pos;
  }
  const std::size_t whole = pos;
  if (!readDigitRun(s, pos) || pos >= s.size() || s[pos] != '.') return std::nullopt;
  const std::string_view wholeDigits = s.substr(whole, pos - whole);
  ++pos;
  const std::size_t frac = pos;
  if (!readDigitRun(s, pos)) return std::nullopt;
  const std::string_view fracDigits = s.substr(frac, pos - frac);
  if (wholeDigits.size() > 12) return std::nullopt;  // far outside any clock this could be compared with
  std::int64_t micros = 0;
  // At most 12 whole digits and 6 decimals are gathered, which stays below 10^18, so neither loop
  // can overflow.
  for (char c : wholeDigits) micros = micros * 10 + (c - '0');
  // Missing decimals count as zeros: "1.5" gives 1500000. The seventh decimal alone decides the
  // rounding, so "1.0000005" gives 1000001. The sign is applied last, which is what rounds halves
  // away from zero.
  for (std::size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < fracDigits.size() ? fracDigits[i] - '0' : 0);
  if (fracDigits.size() > 6 && fracDigits[6] >= '5') ++micros;
  return negative ? -micros : micros;
}

// The number of "^\s*Duration: .*, start: (-?\d+\.\d+)", the last ", start: " that reads taking precedence.
std::optional<std::int64_t> inputStartMicros(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() &&
         (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r' || line[pos] == '\f' || line[pos] == '\v'))
    ++pos;
  constexpr std::string_view head = "Duration: ", mark = ", start: ";
  if (line.substr(pos, head.size()) != head) return std::nullopt;
  const std::size_t from = pos + head.size();
  for (std::size_t at = line.rfind(mark); at != std::string_view::npos && at >= from;
       at = at == 0 ? std::string_view::npos : line.rfind(mark, at - 1)) {
    if (auto micros = readSecondsAsMicros(line, at + mark.size())) return micros;
  }
  return std::nullopt;
}

// What one announcement line says. `pts` is empty when its digits matched but do not fit 64 bits;
// `ptsTime` stays text until observe needs it as a number.
struct SegmentAnnouncement {
  std::string path;
  std::optional<std::int64_t> pts;
  std::string ptsTime;
};

// After "' starts with packet stream:": "\d+ pts:(-?\d+) pts_time:(-?[\d.]+(?:e[+-]?\d+)?)".
std::optional<SegmentAnnouncement> readPacketTail(std::string_view s, std::size_t pos) {
  if (!readDigitRun(s, pos)) return std::nullopt;
  constexpr std::string_view ptsMark = " pts:", timeMark = " pts_time:";
  if (s.substr(pos, ptsMark.size()) != ptsMark) return std::nullopt;
  pos += ptsMark.size();
  // The end of the digits is found apart from their value, so matching can go on past a number
  // that readInteger cannot hold.
  std::size_t ptsEnd = pos;
  if (ptsEnd < s.size() && s[ptsEnd] == '-') ++ptsEnd;
  if (!readDigitRun(s, ptsEnd)) return std::nullopt;
  SegmentAnnouncement a;
  std::size_t p = pos;
  a.pts = readInteger(s, p);  // may overflow: then matched but unread
  pos = ptsEnd;
  if (s.substr(pos, timeMark.size()) != timeMark) return std::nullopt;
  pos += timeMark.size();
  const std::size_t timeAt = pos;
  if (pos < s.size() && s[pos] == '-') ++pos;
  const std::size_t bodyAt = pos;
  while (pos < s.size() && (isDigit(s[pos]) || s[pos] == '.')) ++pos;
  if (pos == bodyAt) return std::nullopt;
  // An exponent counts only with digits behind it: "1.5e+06" is taken whole, while in "1.5e" the
  // number ends at the 5.
  if (pos < s.size() && s[pos] == 'e') {
    std::size_t e = pos + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    if (readDigitRun(s, e)) pos = e;
  }
  a.ptsTime = std::string(s.substr(timeAt, pos - timeAt));
  return a;
}

// The leftmost "segment:'(.+)' starts with packet stream:..." of the line, the path as long as the rest allows.
std::optional<SegmentAnnouncement> segmentAnnouncement(std::string_view line) {
  constexpr std::string_view open = "segment:'", close = "' starts with packet stream:";
  for (std::size_t at = line.find(open); at != std::string_view::npos; at = line.find(open, at + 1)) {
    const std::size_t pathAt = at + open.size();
    // Closing marks are tried from the right, so a path that itself contains the closing text is
    // still read in full. When no packet tail follows a mark, the next one to the left is tried;
    // `end > pathAt` refuses an empty path.
    for (std::size_t end = line.rfind(close); end != std::string_view::npos && end > pathAt;
         end = line.rfind(close, end - 1)) {
      if (auto a = readPacketTail(line, end + close.size())) {
        a->path = std::string(line.substr(pathAt, end - pathAt));
        return a;
      }
    }
  }
  return std::nullopt;
}

std::optional<double> readDecimal(const std::string& text) {
  double v = 0;
  // The text must be used up in full: readPacketTail lets "1.2.3" through, and from_chars alone
  // would stop after 1.2 and report success.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: -1500 by 1000 gives -2, not -1. b must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string cameraDirName(std::string_view cameraId) {
  std::string out;
  // Works byte by byte, so a two-byte UTF-8 letter yields one "-" after collapsing. Hyphens of the
  // id itself collapse too: "a--b" and "a-b" share the plain name "a-b", which is why
  // boundedIdName is also given the untouched id.
  for (char c : cameraId) {
    const char kept = (isAsciiAlnum(c) || c == '_' || c == '-') ? c : '-';
    if (kept == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(kept);
  }
  const auto first = out.find_first_not_of('-');
  const auto last = out.find_last_not_of('-');
  const std::string plain = first == std::string::npos ? "camera" : out.substr(first, last - first + 1);
  // Folders of existing cameras keep their plain names; ids the replacements would merge, and overlong ones, get
  // a hash, so two cameras never write into one folder.
  return nv::boundedIdName(cameraId, plain, nv::IdNameKind::folder);
}

std::string lensDirName(std::string_view lens) {
  std::string out;
  // Separators are replaced as well, so "wide/tele" becomes the single folder "wide_tele".
  for (char c : lens) out.push_back((isAsciiAlnum(c) || c == '_' || c == '.' || c == '-') ? c : '_');
  // ".", ".." (or any run of dots) would name the stream's own folder or climb above it.
  if (out.find_first_not_of('.') == std::string::npos) return "_";
  return out;
}

std::string streamFolder(std::string_view cameraId, const std::optional<std::string>& lens, std::string_view quality) {
  // Camera "yard", lens "wide" and quality "main" give "yard/wide/main"; with quality "sub" it is
  // "yard/wide". The quality is appended as it stands, so it must already be fit to be a folder
  // name.
  std::string folder = cameraDirName(cameraId);
  if (lens) folder += "/" + lensDirName(*lens);
  if (quality != "sub") folder += "/" + std::string(quality);
  return folder;
}

std::string segmentFileName(UtcTime t) {
  // floor rather than a cast, so that a time before 1970 also goes to the earlier second and the
  // time of day below is never negative.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{secs - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02dZ.mkv", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

std::optional<UtcTime> segmentNameTime(std::string_view pathOrName) {
  std::string name = baseName(pathOrName);
  // The search resumes at the point of removal, and each pass shortens the name, so the loop ends.
  for (auto at = name.find(".mkv"); at != std::string::npos; at = name.find(".mkv", at)) name.erase(at, 4);
  return readStamp(name);
}

std::optional<UtcTime> segmentFileTime(std::string_view fileName) {
  // 24 is the 20-character stamp plus ".mkv". As the stamp must begin at the first character, a
  // path in front of the name is refused.
  if (fileName.size() != 24 || !fileName.ends_with(".mkv")) return std::nullopt;
  return readStamp(fileName.substr(0, 20));
}

std::string_view toString(FfmpegLevel level) noexcept { return kLevelNames[static_cast<std::size_t>(level)]; }

// Steps over context prefixes until a level tag is found: "[mpegts @ 0x55] [error] lost" gives
// error and the text "[mpegts @ 0x55] lost". If the walk ends without a tag, the line is kept
// whole.
FfmpegLine FfmpegLine::parse(std::string_view line, std::optional<FfmpegLevel> previous) {
  std::size_t pos = 0;
  while (pos < line.size() && line[pos] == '[') {
    const auto close = line.find_first_of("[]", pos + 1);
    // An unclosed bracket, one opened inside another, or an empty pair belongs to the message, so
    // the search for a tag stops there.
    if (close == std::string_view::npos || line[close] != ']' || close == pos + 1) break;
    const std::string_view inside = line.substr(pos + 1, close - pos - 1);
    if (auto level = levelNamed(inside)) {
      std::size_t text = close + 1;
      if (text < line.size() && line[text] == ' ') ++text;
      return {*level, std::string(line.substr(0, pos)) + std::string(line.substr(text))};
    }
    if (!isContext(inside) || close + 1 >= line.size() || line[close + 1] != ' ') break;
    pos = close + 2;
  }
  return {previous.value_or(FfmpegLevel::warning), std::string(line)};
}

// Packet times of a new ffmpeg run count from a new input start, and observe accepts only the
// first one it sees, so an old value left here would shift every later start.
void SegmentClock::reset() {
  inputStart_.reset();
  currentSegment_.reset();
}

// The result is empty for an input start line too, and whenever a segment is announced but its
// start cannot be worked out.
std::optional<std::string> SegmentClock::observe(std::string_view text, UtcTime now) {
  if (auto micros = inputStartMicros(text)) {
    if (!inputStart_) {
      const UtcTime start{microseconds{*micros}};
      // The number is read as microseconds since the UTC epoch. A stream with its own clock,
      // starting near zero for instance, lies more than an hour from `now` and is ignored, so its
      // segments fall back to their names.
      if (abs(start - now) <= seconds{3600}) inputStart_ = start;
    }
    return std::nullopt;
  }
  auto announced = segmentAnnouncement(text);
  if (!announced) return std::nullopt;
  const std::string name(lastComponent(announced->path));
  // Set before the checks below, so the current segment is known even when its start is not.
  currentSegment_ = name;
  if (!inputStart_) return std::nullopt;
  const auto ptsTime = readDecimal(announced->ptsTime);
  if (!announced->pts || !ptsTime) return std::nullopt;
  // `pts` is trusted only if a thousandth of it agrees with pts_time: 180000 against 2 seconds is
  // a 90 kHz clock and is refused. The tolerance grows with the time because ffmpeg prints about
  // six significant digits, so 123456.789 appears as 123457.
  const std::int64_t pts = *announced->pts;
  if (pts > 1'000'000'000'000'000 || pts < -1'000'000'000'000'000) return std::nullopt;  // no overflow below
  // The packet's time base must be milliseconds, as the recorder's muxer options make it.
  if (std::abs(static_cast<double>(pts) / 1000.0 - *ptsTime) > 0.002 + 0.00001 * std::abs(*ptsTime))
    return std::nullopt;
  // Input start in microseconds plus pts in milliseconds, rounded to the nearest millisecond by
  // adding 500 and flooring: a start ending in 123600 with pts 2000 gives 2123600, then 2124.
  const std::int64_t ms = floorDiv(inputStart_->time_since_epoch().count() + pts * 1000 + 500, 1000);
  const UtcTime start{milliseconds{ms}};
  // A file announced again takes the new start but keeps its place in the list, so it is dropped
  // no later than before once kCapacity is passed.
  auto it = std::find_if(starts_.begin(), starts_.end(), [&](const auto& e) { return e.first == name; });
  if (it != starts_.end()) {
    it->second = start;
  } else {
    starts_.emplace_back(name, start);
    while (starts_.size() > kCapacity) starts_.erase(starts_.begin());
  }
  return name;
}

std::optional<UtcTime> SegmentClock::startOf(std::string_view pathOrName) const {
  const std::string_view name = lastComponent(pathOrName);
  for (const auto& [file, start] : starts_)
    if (file == name) return start;
  return std::nullopt;
}

std::optional<UtcTime> segmentStart(const SegmentClock& clock, std::string_view cameraId, std::string_view name,
                                    bool& namedOnce) {
  const auto named = segmentNameTime(name);
  if (!named) return std::nullopt;
  // With a name reading 03:04:05, a learned 03:04:04.870 is used; one of 03:04:15 is exactly 10 s
  // away and is not, as it may belong to another file start.
  if (const auto learned = clock.startOf(name); learned && abs(*learned - *named) < seconds{10}) return learned;
  if (!namedOnce) {
    namedOnce = true;
    nv::coreLog("segment start for " + std::string(cameraId) + "/" + std::string(name) +
                " is read from its name, to the second: ffmpeg did not announce it (a file from before this run, "
                "or an ffmpeg that does not log segment starts)");
  }
  return named;
}

}  // namespace kep
