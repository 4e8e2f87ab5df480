#include "nv_core/models/camera_capabilities.h"

#include "nv_core/models/json_fields.h"

namespace nv {

using detail::Json;

Capability Capability::supported(std::optional<std::string> detail) {
  return {CapabilityState::supported, std::nullopt, std::move(detail)};
}
Capability Capability::unsupported(CapabilityReason reason, std::optional<std::string> detail) {
  return {CapabilityState::unsupported, reason, std::move(detail)};
}
Capability Capability::unknown(CapabilityReason reason, std::optional<std::string> detail) {
  return {CapabilityState::unknown, reason, std::move(detail)};
}

Capability Capability::fromJson(const Json& j) {
  if (!j.is_object()) return unknown();
  Capability c;
  c.state = detail::optEnum<CapabilityState>(j, "state").value_or(CapabilityState::unknown);
  c.reason = detail::optEnum<CapabilityReason>(j, "reason");
  if (c.state == CapabilityState::supported) {
    c.reason.reset();
  } else if (!c.reason) {
    c.reason =
        c.state == CapabilityState::unsupported ? CapabilityReason::notSupported : CapabilityReason::couldNotCheck;
  }
  c.detail = detail::optText(j, "detail");
  return c;
}

Json Capability::toJson() const {
  Json j = Json::object();
  j["state"] = wireName(state);
  if (reason) j["reason"] = wireName(*reason);
  if (detail) j["detail"] = *detail;
  return j;
}

std::string Capability::toString() const {
  std::string out(wireName(state));
  if (reason) out += "(" + std::string(wireName(*reason)) + ")";
  return out;
}

namespace {

// The eight capabilities in their written order.
template <class Caps>
auto capabilityMembers(Caps& c) {
  return std::array<std::pair<std::string_view, decltype(&c.ptz)>, 8>{{
      {"encoderConfigurable", &c.encoderConfigurable},
      {"h265", &c.h265},
      {"imaging", &c.imaging},
      {"ptz", &c.ptz},
      {"ptzZoom", &c.ptzZoom},
      {"events", &c.events},
      {"audio", &c.audio},
      {"recordings", &c.recordings},
  }};
}

}  // namespace

CameraCapabilities CameraCapabilities::fromJson(const Json& j) {
  if (!j.is_object()) throw JsonTypeError("", "expected an object");
  CameraCapabilities c;
  if (const Json* at = detail::member(j, "probedAt")) {
    if (!at->is_string()) detail::typeError("probedAt", "expected a string");
    c.probedAt = IsoStamp::parse(at->get_ref<const std::string&>()).value_or(IsoStamp());
  }
  c.probeVersion = detail::optInteger(j, "probeVersion").value_or(1);
  c.firmware = detail::optText(j, "firmware");
  c.mediaVersion = detail::optEnum<MediaServiceVersion>(j, "mediaVersion").value_or(MediaServiceVersion::unknown);
  for (auto [key, field] : capabilityMembers(c)) {
    const Json* v = detail::member(j, key);
    *field = v ? detail::within(key, [&] { return Capability::fromJson(*v); }) : Capability::unknown();
  }
  if (const Json* list = detail::member(j, "resolutions")) {
    if (!list->is_array()) detail::typeError("resolutions", "expected a list");
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      const Json* w = detail::member(entry, "w");
      const Json* h = detail::member(entry, "h");
      if (!w || !h || !w->is_number_integer() || !h->is_number_integer()) continue;
      auto width = detail::intOf(*w);
      auto height = detail::intOf(*h);
      if (width && height) c.resolutions.push_back({*width, *height});
    }
  }
  if (const Json* clock = detail::member(j, "clock")) {
    c.clock = detail::within("clock", [&] { return CameraClock::fromJson(*clock); });
  }
  return c;
}

Json CameraCapabilities::toJson() const {
  Json j = Json::object();
  j["probedAt"] = probedAt.toText();
  j["probeVersion"] = probeVersion;
  if (firmware) j["firmware"] = *firmware;
  j["mediaVersion"] = wireName(mediaVersion);
  for (auto [key, field] : capabilityMembers(*this)) j[std::string(key)] = field->toJson();
  Json list = Json::array();
  for (const auto& r : resolutions) list.push_back(Json{{"w", r.width}, {"h", r.height}});
  j["resolutions"] = std::move(list);
  if (clock) j["clock"] = clock->toJson();
  return j;
}

CameraCapabilities CameraCapabilities::copyWith(const CapabilitiesChanges& c) const {
  CameraCapabilities out = *this;
  if (c.audio) out.audio = *c.audio;
  if (c.clock) out.clock = c.clock;
  if (c.events) out.events = *c.events;
  if (c.h265) out.h265 = *c.h265;
  if (c.imaging) out.imaging = *c.imaging;
  if (c.ptz) out.ptz = *c.ptz;
  if (c.ptzZoom) out.ptzZoom = *c.ptzZoom;
  if (c.recordings) out.recordings = *c.recordings;
  if (c.resolutions) out.resolutions = *c.resolutions;
  return out;
}

}  // namespace nv
