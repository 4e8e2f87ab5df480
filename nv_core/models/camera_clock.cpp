#include "nv_core/models/camera_clock.h"

#include "nv_core/models/json_fields.h"

#include <cmath>

namespace nv {

using detail::Json;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Stored offsets far beyond any real clock are held here so that they stay representable.
constexpr double kMaxStoredSeconds = 1e12;

std::int64_t wholeSeconds(microseconds d) { return duration_cast<seconds>(d).count(); }  // cut toward zero

std::optional<microseconds> storedSeconds(const Json& object, std::string_view key) {
  const Json* v = detail::member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return seconds{static_cast<std::int64_t>(detail::clampedTrunc(*v, -kMaxStoredSeconds, kMaxStoredSeconds))};
}

// The member as text (a non-text value by its JSON form), parsed as an ISO-8601 time.
std::optional<UtcTime> storedTime(const Json& object, std::string_view key) {
  const Json* v = detail::member(object, key);
  if (!v || v->is_structured()) return std::nullopt;  // a list or object never reads as a time
  return parseIsoTime(v->is_string() ? v->get_ref<const std::string&>() : v->dump());
}

}  // namespace

std::optional<ClockFix> ClockFix::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto result = detail::optEnum<ClockFixResult>(j, "result");
  auto at = storedTime(j, "at");
  auto before = storedSeconds(j, "beforeSeconds");
  if (!result || !at || !before) return std::nullopt;
  ClockFix f;
  f.result = *result;
  f.reason = detail::optEnum<ClockFixReason>(j, "reason");
  f.detail = detail::optText(j, "detail");
  f.at = *at;
  f.before = *before;
  f.by = detail::optEnum<ClockSetter>(j, "by").value_or(ClockSetter::hub);
  f.zone = detail::optText(j, "zone");
  f.typeBefore = detail::optText(j, "typeBefore");
  return f;
}

Json ClockFix::toJson() const {
  Json j = Json::object();
  j["result"] = wireName(result);
  if (reason) j["reason"] = wireName(*reason);
  if (detail) j["detail"] = *detail;
  j["at"] = formatIsoUtc(at);
  j["beforeSeconds"] = wholeSeconds(before);
  j["by"] = wireName(by);
  if (zone) j["zone"] = *zone;
  if (typeBefore) j["typeBefore"] = *typeBefore;
  return j;
}

std::string ClockFix::toString() const {
  std::string out = "ClockFix(" + std::string(wireName(result));
  if (reason) out += " " + std::string(wireName(*reason));
  out += ", before " + std::to_string(wholeSeconds(before)) + "s, by " + std::string(wireName(by)) + ")";
  return out;
}

CameraClockState CameraClock::stateForOffset(microseconds offset) {
  const double s = std::abs(static_cast<double>(duration_cast<milliseconds>(offset).count()) / 1000.0);
  if (s < 30.0) return CameraClockState::inStep;
  const double h = std::round(s / 3600.0);  // halves away from zero
  if (h < 1.0 || h > 26.0) return CameraClockState::off;
  return std::abs(s - 3600.0 * h) < 30.0 ? CameraClockState::zoneMismatch : CameraClockState::off;
}

CameraClock CameraClock::measured(UtcTime checkedAt, microseconds offset, std::optional<std::string> timeType,
                                  std::optional<ClockFix> fix) {
  CameraClock c;
  c.state = stateForOffset(offset);
  c.offset = offset;
  c.checkedAt = checkedAt;
  c.timeType = std::move(timeType);
  c.fix = std::move(fix);
  return c;
}

CameraClock CameraClock::unknownReading(CameraClockUnknown reason, UtcTime checkedAt, std::optional<std::string> detail,
                                        std::optional<ClockFix> fix) {
  CameraClock c;
  c.state = CameraClockState::unknown;
  c.reason = reason;
  c.detail = std::move(detail);
  c.checkedAt = checkedAt;
  c.fix = std::move(fix);
  return c;
}

CameraClock CameraClock::withFix(ClockFix f) const {
  CameraClock c = *this;
  c.fix = std::move(f);
  return c;
}

CameraClock CameraClock::keepFix(const std::optional<CameraClock>& previous) const {
  if (fix) return *this;
  if (previous && previous->fix && previous->fix->result == ClockFixResult::corrected) return withFix(*previous->fix);
  return *this;
}

bool CameraClock::sameReading(const std::optional<CameraClock>& previous) const {
  if (!previous) return false;
  if (state != previous->state || reason != previous->reason || fix != previous->fix) return false;
  if (state == CameraClockState::off || state == CameraClockState::zoneMismatch) return offset == previous->offset;
  return true;
}

std::optional<std::int64_t> CameraClock::zoneHours() const {
  if (state != CameraClockState::zoneMismatch || !offset) return std::nullopt;
  return static_cast<std::int64_t>(std::round(static_cast<double>(wholeSeconds(*offset)) / 3600.0));
}

std::optional<CameraClock> CameraClock::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto checkedAt = storedTime(j, "checkedAt");
  if (!checkedAt) return std::nullopt;
  auto fix = detail::within("fix", [&] {
    const Json* f = detail::member(j, "fix");
    return f ? ClockFix::fromJson(*f) : std::nullopt;
  });
  auto state = detail::optEnum<CameraClockState>(j, "state");
  auto offset = storedSeconds(j, "offsetSeconds");
  if (state && *state != CameraClockState::unknown && offset) {
    return measured(*checkedAt, *offset, detail::optText(j, "timeType"), std::move(fix));
  }
  return unknownReading(detail::optEnum<CameraClockUnknown>(j, "reason").value_or(CameraClockUnknown::refused),
                        *checkedAt, detail::optText(j, "detail"), std::move(fix));
}

Json CameraClock::toJson() const {
  Json j = Json::object();
  j["state"] = wireName(state);
  if (offset) j["offsetSeconds"] = wholeSeconds(*offset);
  if (auto h = zoneHours()) j["zoneHours"] = *h;
  if (reason) j["reason"] = wireName(*reason);
  if (detail) j["detail"] = *detail;
  j["checkedAt"] = formatIsoUtc(checkedAt);
  if (timeType) j["timeType"] = *timeType;
  if (fix) j["fix"] = fix->toJson();
  return j;
}

std::string CameraClock::toString() const {
  if (state == CameraClockState::unknown) {
    return "unknown (" + std::string(reason ? wireName(*reason) : "refused") + ")";
  }
  if (auto h = zoneHours()) return "zoneMismatch (" + std::to_string(*h) + "h)";
  return std::string(wireName(state)) + " (" + std::to_string(offset ? wholeSeconds(*offset) : 0) + "s)";
}

}  // namespace nv
