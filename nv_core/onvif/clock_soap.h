#pragma once

// The two clock requests of the ONVIF device service (GetSystemDateAndTime, SetSystemDateAndTime), the reader
// of their answers, and the rules the camera clock service applies to an exchange: the midpoint offset, how a
// failure is classed, how a zone rule is spelled for a camera, which refusals mean what, and the texts of a
// reading. No I/O here.

#include "nv_core/models/camera_clock.h"
#include "nv_core/onvif/soap.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

using ClockTime = std::chrono::system_clock::time_point;

// How a camera wants the names of a zone rule spelled: as written (<+01>) or replaced by letters (STD, DST).
enum class PosixZoneNames { quoted, letters };
template <>
struct EnumNames<PosixZoneNames> {
  static constexpr std::string_view type = "PosixZoneNames";
  static constexpr std::array<std::string_view, 2> names{"quoted", "letters"};
};

enum class ClockAction { read, correct, sync };
template <>
struct EnumNames<ClockAction> {
  static constexpr std::string_view type = "ClockAction";
  static constexpr std::array<std::string_view, 3> names{"read", "correct", "sync"};
};

namespace ClockSoap {
std::string getSystemDateAndTime();
// `zone` none: no TimeZone element (the camera keeps its own).
std::string setSystemDateAndTime(std::string_view daylightSavings, const std::optional<std::string>& zone,
                                 ClockTime time);
std::string envelope(std::string_view body);
std::string signedEnvelope(std::string_view body, std::chrono::seconds offset, std::string_view username,
                           std::string_view password);
// The first of the elements (UTCDateTime or LocalDateTime) read as a UTC time; none when any part is missing or
// out of range.
std::optional<ClockTime> dateTime(const std::vector<pugi::xml_node>& elements);
}  // namespace ClockSoap

// A GetSystemDateAndTime answer; texts trimmed, an empty text counts as absent.
struct CameraClockAnswer {
  std::optional<ClockTime> utc;
  std::optional<ClockTime> local;
  std::optional<std::string> timeType;
  std::optional<std::string> daylightSavings;
  std::optional<std::string> tz;

  // None when the text is not XML or holds no GetSystemDateAndTimeResponse.
  static std::optional<CameraClockAnswer> parse(std::string_view text);
  std::optional<std::chrono::seconds> localMinusUtc() const;
  std::string summary() const;
};

// The fault text of a raw answer (SOAP 1.2 and 1.1 forms, joined by " / "; "SOAP fault" for a bare one); none
// when the text is not XML or holds no Fault.
std::optional<std::string> rawSoapFaultText(std::string_view text);

// The camera's time minus the midpoint of the exchange, rounded to whole seconds (halves away from zero).
std::chrono::seconds clockOffset(ClockTime camera, ClockTime sent, ClockTime received);

// A time-out or a failure of the exchange's socket: its message (lower-cased) decides.
class ClockTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
CameraClockUnknown classifyClockFailure(const std::exception_ptr& error);

// An HTTP Date header (IMF-fixdate, and the obsolete RFC 850 and asctime forms); none when it does not parse.
std::optional<ClockTime> httpDateOf(std::string_view value);

std::string zoneText(std::string_view rule, PosixZoneNames names);
bool isNotSupportedFault(std::string_view text);
bool isZoneFault(std::string_view text);
// Now in UTC, rounded to the nearest whole second (a half rounds up).
ClockTime writeTime(ClockTime now);
bool reportsDaylightSaving(const CameraClockAnswer& answer);

// "+1 h", "-5 h 30 min": whole minutes, cut toward zero.
std::string hourOffsetText(std::chrono::seconds offset);
// "exact", "2 min 5 s fast", "1 h slow": the largest two units of the whole seconds.
std::string driftText(std::chrono::seconds offset);
std::string driftText(std::chrono::microseconds offset);

// The reading's log line ("[clock] " label ...) as the clock service writes it.
std::string clockReadingLine(std::string_view label, const CameraClock& clock,
                             const std::optional<CameraClockAnswer>& answer);
void logClockReading(std::string_view label, const CameraClock& clock, const std::optional<CameraClockAnswer>& answer);

}  // namespace nv
