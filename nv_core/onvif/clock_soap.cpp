/*
 * Builds clock requests as XML text and turns raw replies into optional values, so unreadable
 * input comes back as an empty result rather than a guess. A reply goes through parseXml,
 * firstDescendant and CameraClockAnswer::parse, which hands the date elements to
 * ClockSoap::dateTime; the answer then describes itself in summary(). The free functions beside it
 * work out offsets, sort failures into reasons and read HTTP dates. clockReadingLine joins these
 * texts into one line and logClockReading writes it. No state is kept between calls.
 */
#include "nv_core/onvif/clock_soap.h"

#include "nv_core/clock/posix_time_zone.h"
#include "nv_core/errors/app_error.h"
#include "nv_core/logging.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/onvif_messages.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace nv {

namespace {

// The whole trimmed text must be one decimal number. from_chars stops at the first character it
// can't use, so the end check is what rejects "12abc"; it also takes no leading plus sign.
std::optional<long long> integer(std::string_view s) {
  s = text::trim(s);
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<long long> numberOf(const pugi::xml_node& parent, std::string_view lowerName) {
  const auto el = xml::child(parent, lowerName);
  if (!el) return std::nullopt;
  return integer(el.child_value());
}

std::optional<std::string> trimmedText(const pugi::xml_node& el) {
  if (!el) return std::nullopt;
  return xml::text(el);
}

// load_buffer copies the text, so the document doesn't depend on the caller's view. Nodes taken
// from the document are only handles into it and must not outlive it.
std::optional<pugi::xml_document> parseXml(std::string_view text) {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  if (!doc.document_element()) return std::nullopt;
  return doc;
}

// Depth first in document order: a match inside an earlier sibling wins over a later sibling, and
// the node itself is not tested. Names are compared without their prefix, so the namespace prefix
// a camera picks makes no difference. An empty node means no match.
pugi::xml_node firstDescendant(const pugi::xml_node& node, std::string_view lowerName) {
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (xml::localName(child) == lowerName) return child;
    if (auto found = firstDescendant(child, lowerName)) return found;
  }
  return {};
}

}  // namespace

// ---- messages ----

std::string ClockSoap::getSystemDateAndTime() { return getSystemDateAndTimeBody(); }

std::string ClockSoap::setSystemDateAndTime(std::string_view daylightSavings, const std::optional<std::string>& zone,
                                            ClockTime time) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day left after taking off the whole days is
  // never negative. A plain cast would round toward zero there and split the date wrongly.
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return xmlFragment([&](pugi::xml_node d) {
    auto e = addElement(d, "tds", "SetSystemDateAndTime", ns::device);
    // The tt prefix has to be declared here because the time, date and zone children below use it.
    // Their order follows the sequence in the ONVIF schema, which a strict camera may insist on.
    e.append_attribute("xmlns:tt") = ns::schema;
    addChild(e, "tds:DateTimeType", "Manual");
    addChild(e, "tds:DaylightSavings", daylightSavings);
    if (zone) addChild(addChild(e, "tds:TimeZone"), "tt:TZ", *zone);
    auto utc = addChild(e, "tds:UTCDateTime");
    auto t = addChild(utc, "tt:Time");
    addChild(t, "tt:Hour", std::to_string(hms.hours().count()));
    addChild(t, "tt:Minute", std::to_string(hms.minutes().count()));
    addChild(t, "tt:Second", std::to_string(hms.seconds().count()));
    auto dt = addChild(utc, "tt:Date");
    addChild(dt, "tt:Year", std::to_string(static_cast<int>(ymd.year())));
    addChild(dt, "tt:Month", std::to_string(static_cast<unsigned>(ymd.month())));
    addChild(dt, "tt:Day", std::to_string(static_cast<unsigned>(ymd.day())));
  });
}

std::string ClockSoap::envelope(std::string_view body) { return plainSoapEnvelope(body); }

std::string ClockSoap::signedEnvelope(std::string_view body, std::chrono::seconds offset, std::string_view username,
                                      std::string_view password) {
  // signedSoapEnvelope takes the password before the username, the reverse of this function. Both
  // are string views, so swapping them would still compile.
  return signedSoapEnvelope(body, offset, password, username);
}

std::optional<ClockTime> ClockSoap::dateTime(const std::vector<pugi::xml_node>& elements) {
  if (elements.empty()) return std::nullopt;
  // Only the first element is looked at; a second one is not tried when the first can't be read. A
  // missing Date or Time gives an empty node, whose numbers then come back empty and end the
  // reading below.
  const auto date = xml::child(elements.front(), "date");
  const auto time = xml::child(elements.front(), "time");
  const auto y = numberOf(date, "year"), mo = numberOf(date, "month"), d = numberOf(date, "day");
  const auto h = numberOf(time, "hour"), mi = numberOf(time, "minute"), s = numberOf(time, "second");
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // The clock's nanosecond count spans about 1678 to 2262: a year outside a sane range is no reading.
  if (*y < kClockYearMin || *y > kClockYearMax) return std::nullopt;
  // Second 60 is let through for a leap second and simply added below, so 23:59:60 becomes
  // 00:00:00 of the next day. The day is only held to 1..31 here, whatever the month.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h < 0 || *h > 23 || *mi < 0 || *mi > 59 || *s < 0 || *s > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // sys_days normalises a day past the month's end (31 April is 1 May), as a camera's own clock would roll.
  const auto days =
      sys_days(year(static_cast<int>(*y)) / month(static_cast<unsigned>(*mo)) / 1) + std::chrono::days(*d - 1);
  return ClockTime(days) + hours(*h) + minutes(*mi) + seconds(*s);
}

// ---- the answer ----

std::optional<CameraClockAnswer> CameraClockAnswer::parse(std::string_view text) {
  const auto doc = parseXml(text);
  if (!doc) return std::nullopt;
  // Looking for the response by name at any depth steps over the envelope and body, and a fault
  // reply without this element gives no answer at all.
  const auto response = firstDescendant(*doc, "getsystemdateandtimeresponse");
  if (!response) return std::nullopt;
  // The values normally sit in an inner SystemDateAndTime element; when a camera leaves that
  // wrapper out, they are read straight from the response.
  auto root = firstDescendant(response, "systemdateandtime");
  if (!root) root = response;
  CameraClockAnswer a;
  std::vector<pugi::xml_node> utc, local;
  // Only direct children count. For the three texts the first one that isn't empty wins, since an
  // empty text leaves the field unset and a later element may still fill it.
  for (auto child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    const auto name = xml::localName(child);
    if (name == "utcdatetime")
      utc.push_back(child);
    else if (name == "localdatetime")
      local.push_back(child);
    else if (name == "datetimetype" && !a.timeType)
      a.timeType = trimmedText(child);
    else if (name == "daylightsavings" && !a.daylightSavings)
      a.daylightSavings = trimmedText(child);
    else if (name == "timezone" && !a.tz)
      a.tz = trimmedText(xml::child(child, "tz"));
  }
  a.utc = ClockSoap::dateTime(utc);
  a.local = ClockSoap::dateTime(local);
  // Camera words end up in log lines and stored records.
  for (auto* t : {&a.timeType, &a.daylightSavings, &a.tz}) {
    // Cut before the answer leaves this function, so whatever uses these fields later gets a
    // bounded length.
    if (*t) *t = text::cut(**t, kCameraWordsLimit);
  }
  return a;
}

// Positive when local time is ahead of UTC: local 14:00 with UTC 12:00 gives 7200 seconds. Needs
// both readings, as either one alone says nothing about the zone.
std::optional<std::chrono::seconds> CameraClockAnswer::localMinusUtc() const {
  if (!utc || !local) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*local - *utc);
}

namespace {

// "GMT+1" and "UTC-3" have no agreed sign: some firmware means east, POSIX means west.
bool ambiguousGmtName(std::string_view tz) {
  // Matches a gmt or utc prefix in any case, then optional white space, then a sign. "GMT +1" is
  // ambiguous, while "GMT0" is not, because no sign follows the name.
  const std::string t = text::lower(text::trim(tz));
  if (!text::startsWith(t, "gmt") && !text::startsWith(t, "utc")) return false;
  std::size_t i = 3;
  while (i < t.size() &&
         (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f' || t[i] == '\v')) {
    ++i;
  }
  return i < t.size() && (t[i] == '+' || t[i] == '-');
}

}  // namespace

// Collects only what the answer holds, in a fixed order: local minus UTC, zone, daylight saving.
// clockReadingLine puts the result inside its brackets, so there is a stock phrase for when
// nothing was reported.
std::string CameraClockAnswer::summary() const {
  std::vector<std::string> parts;
  if (const auto d = localMinusUtc()) parts.push_back("its local time minus its UTC is " + hourOffsetText(*d));
  if (tz) {
    std::optional<std::chrono::seconds> named;
    // The offset of a zone with daylight saving depends on the moment, so the rule is worked out
    // at the camera's own UTC. Without that reading the zone is quoted but marked as not read.
    if (utc && !ambiguousGmtName(*tz)) named = posixOffsetAt(*tz, *utc);
    if (named) {
      parts.push_back("TZ \"" + *tz + "\" names UTC" + hourOffsetText(*named));
    } else {
      parts.push_back("TZ \"" + *tz + "\" (not read: ambiguous, or no fixed rule)");
    }
  }
  if (daylightSavings) parts.push_back("daylight saving " + *daylightSavings);
  if (parts.empty()) return "nothing more reported";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::optional<std::string> rawSoapFaultText(std::string_view text) {
  const auto doc = parseXml(text);
  if (!doc) return std::nullopt;
  const auto fault = firstDescendant(*doc, "fault");
  if (!fault) return std::nullopt;
  std::vector<std::string> parts;
  // Grouped by element name rather than document order: codes come before the readable text within
  // each SOAP form. All matches are taken, so nested subcode values are kept too.
  for (const char* name : {"value", "faultcode", "text", "faultstring"}) {
    for (const auto& el : xml::descendants(fault, name)) {
      if (auto t = xml::text(el)) parts.push_back(text::cut(*t, kCameraWordsLimit));
    }
  }
  if (parts.empty()) return std::string("SOAP fault");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " / ") + p;
  // Each part is already cut, but a fault may hold many parts, so the joined text needs its own
  // limit.
  return text::cut(out, kFaultTextLimit);
}

// ---- rules ----

std::chrono::seconds clockOffset(ClockTime camera, ClockTime sent, ClockTime received) {
  using namespace std::chrono;
  // Assumes the camera read its clock halfway through the exchange. Sent at 10.0 s, received at
  // 10.4 s, camera at 12.0 s: 2.0 minus 0.2 is 1.8 s, which rounds to 2.
  const auto mid = duration_cast<microseconds>(camera - sent) - duration_cast<microseconds>(received - sent) / 2;
  const long long us = mid.count();
  const long long whole = us / 1000000, rest = us % 1000000;
  // The remainder has the sign of the value, so each side needs its own test: 1.5 s gives 2 and
  // -1.5 s gives -2.
  if (rest >= 500000) return seconds(whole + 1);
  if (rest <= -500000) return seconds(whole - 1);
  return seconds(whole);
}

// Rethrows the stored exception to sort it by type, so the pointer must not be null. The specific
// handlers must stay ahead of the catch-all, which calls anything else unreachable.
CameraClockUnknown classifyClockFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ClockTimeout&) {
    return CameraClockUnknown::timedOut;
  } catch (const OnvifTransportError& e) {
    if (e.status) return CameraClockUnknown::noOnvif;  // an HTTP answer that broke the protocol
    const std::string m = text::lower(e.what());
    // A refused or reset connection means a host is there but doesn't serve ONVIF, which is a
    // different finding from silence. These words are tested before the time-out words, so they
    // win if a message holds both.
    if (text::contains(m, "refused") || text::contains(m, "reset")) return CameraClockUnknown::noOnvif;
    if (text::contains(m, "timed out") || text::contains(m, "timeout")) return CameraClockUnknown::timedOut;
    return CameraClockUnknown::unreachable;
  } catch (const FormatError&) {
    return CameraClockUnknown::noOnvif;
  } catch (...) {
    return CameraClockUnknown::unreachable;
  }
}

namespace {

// Gives 1 to 12 for a three-letter English month in any case, and 0 for anything else. civil
// rejects month 0, so callers need no check of their own.
int monthIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string l = text::lower(m);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (l == names[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Runs of separators count as one and no field is ever empty, which lets the padded day of an
// asctime date split like the rest. The views point into the input and are valid only as long as
// it is.
std::vector<std::string_view> fields(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && separators.find(s[i]) != std::string_view::npos) ++i;
    const std::size_t start = i;
    while (i < s.size() && separators.find(s[i]) == std::string_view::npos) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<ClockTime> civil(long long y, int mo, long long d, long long h, long long mi, long long s) {
  if (y < kClockYearMin || y > kClockYearMax || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
      mi > 59 || s < 0 || s > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Stricter than ClockSoap::dateTime: a day the month doesn't have, such as 31 April, is refused
  // here instead of rolling into the next month.
  if (!ymd.ok()) return std::nullopt;
  return ClockTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s);
}

}  // namespace

std::optional<ClockTime> httpDateOf(std::string_view value) {
  value = text::trim(value);
  if (value.size() > 64) return std::nullopt;
  // Splitting on colons too breaks the time into three fields, so the count tells the forms apart:
  // 8 for IMF-fixdate, 6 for RFC 850, 7 for asctime. The weekday is never compared with the date.
  const auto f = fields(value, " ,:");
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (f.size() == 8 && f[7] == "GMT") {
    const auto d = integer(f[1]), y = integer(f[3]), h = integer(f[4]), mi = integer(f[5]), s = integer(f[6]);
    if (d && y && h && mi && s) return civil(*y, monthIndex(f[2]), *d, *h, *mi, *s);
    return std::nullopt;
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  if (f.size() == 6 && f[5] == "GMT") {
    const auto dmy = fields(f[1], "-");
    if (dmy.size() != 3) return std::nullopt;
    const auto d = integer(dmy[0]), yy = integer(dmy[2]), h = integer(f[2]), mi = integer(f[3]), s = integer(f[4]);
    if (!d || !yy || !h || !mi || !s || dmy[2].size() != 2) return std::nullopt;
    // A two-digit year below 70 belongs to the 2000s, the rest to the 1900s: 94 is 1994 and 24 is
    // 2024.
    return civil(*yy < 70 ? 2000 + *yy : 1900 + *yy, monthIndex(dmy[1]), *d, *h, *mi, *s);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  if (f.size() == 7) {
    const auto d = integer(f[2]), h = integer(f[3]), mi = integer(f[4]), s = integer(f[5]), y = integer(f[6]);
    if (d && y && h && mi && s) return civil(*y, monthIndex(f[1]), *d, *h, *mi, *s);
  }
  return std::nullopt;
}

// In letters form the first bracketed name becomes STD and the second DST, with the rest
// untouched: "<+01>-1<+02>,M3.5.0,M10.5.0/3" turns into "STD-1DST,M3.5.0,M10.5.0/3". A rule with
// no bracketed name, or more than two, is returned as it came.
std::string zoneText(std::string_view rule, PosixZoneNames names) {
  if (names == PosixZoneNames::quoted) return std::string(rule);
  std::vector<std::pair<std::size_t, std::size_t>> quoted;  // [start, end) of each <...>
  for (std::size_t i = 0; i < rule.size(); ++i) {
    if (rule[i] != '<') continue;
    std::size_t j = i + 1;
    while (j < rule.size() && rule[j] != '<' && rule[j] != '>') ++j;
    // A name counts only if its closing bracket comes before another opening one. Otherwise the
    // scan moves on by one character, so the later bracket gets its own chance.
    if (j < rule.size() && rule[j] == '>') {
      quoted.emplace_back(i, j + 1);
      i = j;
    }
  }
  if (quoted.empty() || quoted.size() > 2) return std::string(rule);
  std::string out;
  std::size_t at = 0;
  for (std::size_t k = 0; k < quoted.size(); ++k) {
    out.append(rule.substr(at, quoted[k].first - at));
    out += k == 0 ? "STD" : "DST";
    at = quoted[k].second;
  }
  out.append(rule.substr(at));
  return out;
}

// Cameras word this refusal in many ways, as a fault code or as free text, so it looks for known
// phrases anywhere in the lower-cased text.
bool isNotSupportedFault(std::string_view text) {
  const std::string t = text::lower(text);
  for (const char* w : {"actionnotsupported", "not supported", "notsupported", "not implemented", "unknown action",
                        "no such operation"}) {
    if (text::contains(t, w)) return true;
  }
  return false;
}

bool isZoneFault(std::string_view text) {
  const std::string t = text::lower(text);
  return text::contains(t, "invalidtimezone") || text::contains(t, "time zone") || text::contains(t, "timezone");
}

ClockTime writeTime(ClockTime now) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(now.time_since_epoch());
  // Adding half a second and then flooring rounds to nearest: .499999 stays in the same second and
  // .5 moves to the next. The request carries whole seconds only, so a plain cut would leave the
  // camera up to a second behind.
  return ClockTime(duration_cast<ClockTime::duration>(floor<seconds>(us + microseconds(500000))));
}

// Asks whether the camera gave a usable boolean, not whether daylight saving is on, so "false" and
// "0" also give true. The spellings are the four XML Schema allows, matched with case.
bool reportsDaylightSaving(const CameraClockAnswer& answer) {
  if (!answer.daylightSavings) return false;
  const auto t = text::trim(*answer.daylightSavings);
  return t == "true" || t == "false" || t == "1" || t == "0";
}

std::string hourOffsetText(std::chrono::seconds offset) {
  // The sign comes from the whole minutes, so -30 seconds shows as "+0 h". For -19800 seconds the
  // minutes are -330, giving "-5 h 30 min".
  const long long minutes = offset.count() / 60;
  const long long mag = std::llabs(minutes);
  std::string out = minutes < 0 ? "-" : "+";
  out += std::to_string(mag / 60) + " h";
  if (mag % 60 != 0) out += " " + std::to_string(mag % 60) + " min";
  return out;
}

std::string driftText(std::chrono::seconds offset) {
  const long long s = offset.count();
  // Negating in unsigned arithmetic keeps the most negative count from overflowing, which a plain
  // minus on the signed value would not.
  const unsigned long long m = s < 0 ? 0ULL - static_cast<unsigned long long>(s) : static_cast<unsigned long long>(s);
  if (m == 0) return "exact";
  const unsigned long long d = m / 86400, h = m % 86400 / 3600, mi = m % 3600 / 60, sec = m % 60;
  std::string out;
  // Prints the largest unit and the one right below it, dropping the second when it is zero. 90061
  // seconds reads "1 d 1 h", and 3605 seconds reads "1 h" because the minutes are zero.
  const auto two = [&](unsigned long long a, const char* ua, unsigned long long b, const char* ub) {
    out = std::to_string(a) + ua;
    if (b != 0) out += " " + std::to_string(b) + ub;
  };
  if (d > 0)
    two(d, " d", h, " h");
  else if (h > 0)
    two(h, " h", mi, " min");
  else if (mi > 0)
    two(mi, " min", sec, " s");
  else
    out = std::to_string(sec) + " s";
  return out + (s < 0 ? " slow" : " fast");
}

std::string driftText(std::chrono::microseconds offset) {
  // The cast cuts toward zero, so anything under one second either way reads "exact".
  return driftText(std::chrono::duration_cast<std::chrono::seconds>(offset));
}

std::string clockReadingLine(std::string_view label, const CameraClock& clock,
                             const std::optional<CameraClockAnswer>& answer) {
  std::string line = "[clock] " + std::string(label);
  const std::string typePart = clock.timeType ? ", time type " + *clock.timeType : "";
  // A clock without an offset is worded as if it were zero, which driftText writes as "exact".
  const auto offset = clock.offset.value_or(std::chrono::microseconds(0));
  switch (clock.state) {
    case CameraClockState::inStep: return line + ": in step, " + driftText(offset) + typePart;
    case CameraClockState::off: return line + ": off, " + driftText(offset) + typePart;
    case CameraClockState::zoneMismatch: {
      const auto hours = clock.zoneHours().value_or(0);
      return line + ": its UTC is " + driftText(offset) + ", a whole " + std::to_string(hours < 0 ? -hours : hours) +
             " h: a time zone or daylight saving mismatch, not drift (" +
             (answer ? answer->summary() : std::string("nothing more reported")) + ")" + typePart;
    }
    // Leaves the switch for the wording below; the other states have returned by then. A missing
    // reason reads as unreachable, and the time type is left out of this line.
    case CameraClockState::unknown: break;
  }
  std::string phrase = "it could not be reached";
  switch (clock.reason.value_or(CameraClockUnknown::unreachable)) {
    case CameraClockUnknown::noOnvif: phrase = "nothing answered ONVIF there"; break;
    case CameraClockUnknown::refused: phrase = "it refused to say its time"; break;
    case CameraClockUnknown::noUtcTime: phrase = "its answer carried no UTC time"; break;
    case CameraClockUnknown::timedOut: phrase = "it did not answer in time"; break;
    case CameraClockUnknown::unreachable: break;
  }
  line += ": unknown, " + phrase;
  if (clock.detail) line += " (" + *clock.detail + ")";
  return line;
}

void logClockReading(std::string_view label, const CameraClock& clock, const std::optional<CameraClockAnswer>& answer) {
  coreLog(clockReadingLine(label, clock, answer));
}

}  // namespace nv
