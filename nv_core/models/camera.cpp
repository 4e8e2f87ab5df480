#include "nv_core/models/camera.h"

#include "nv_core/models/json_fields.h"
#include "nv_core/net/url_credentials.h"

#include <algorithm>

namespace nv {

using detail::Json;

std::optional<StreamTransport> streamTransportFromName(std::string_view n) { return enumFromName<StreamTransport>(n); }
std::optional<MotionSource> motionSourceFromName(std::string_view n) { return enumFromName<MotionSource>(n); }
std::optional<MotionSensitivity> motionSensitivityFromName(std::string_view n) {
  return enumFromName<MotionSensitivity>(n);
}
std::optional<OsdCorner> osdCornerFromName(std::string_view n) { return enumFromName<OsdCorner>(n); }
std::optional<IrCutMode> irCutModeFromName(std::string_view n) { return enumFromName<IrCutMode>(n); }
VideoFit videoFitFromName(std::string_view n) { return enumFromName<VideoFit>(n).value_or(VideoFit::stretch); }

std::string_view onvifIrCutValue(IrCutMode mode) {
  switch (mode) {
    case IrCutMode::auto_: return "AUTO";
    case IrCutMode::day: return "ON";
    case IrCutMode::night: return "OFF";
  }
  return "AUTO";
}

std::optional<IrCutMode> irCutModeFromOnvif(std::string_view value) {
  for (IrCutMode m : {IrCutMode::auto_, IrCutMode::day, IrCutMode::night}) {
    if (onvifIrCutValue(m) == value) return m;
  }
  return std::nullopt;
}

Camera Camera::fromJson(const Json& j) {
  if (!j.is_object()) throw JsonTypeError("", "expected an object");
  Camera c;
  c.cameraId = [&]() -> std::optional<CameraId> {
    auto it = j.find("cameraId");
    return it == j.end() ? std::nullopt : CameraId::fromJson(*it);
  }();
  c.ip = detail::requiredText(j, "ip");
  c.name = detail::requiredText(j, "name");
  {
    const Json* streams = detail::member(j, "streams");
    if (!streams || !streams->is_array()) detail::typeError("streams", streams ? "expected a list" : "missing");
    c.streams.reserve(streams->size());
    for (std::size_t i = 0; i < streams->size(); ++i) {
      const Json& s = (*streams)[i];
      const std::string where = "streams[" + std::to_string(i) + "]";
      if (!s.is_object()) detail::typeError(where, "expected an object");
      c.streams.push_back(detail::within(where, [&] { return CameraStream::fromJson(s); }));
    }
  }
  c.locationId = detail::optText(j, "locationId").value_or("home");
  c.preferredStreamUrl = detail::optText(j, "preferredStreamUrl");
  c.transport = detail::optEnum<StreamTransport>(j, "transport");
  c.manufacturer = detail::optText(j, "manufacturer");
  c.model = detail::optText(j, "model");
  c.firmware = detail::optText(j, "firmware");
  c.hardwareDecoding = detail::optBool(j, "hardwareDecoding");
  c.motionSource = detail::optEnum<MotionSource>(j, "motionSource");
  c.motionSensitivity = detail::optEnum<MotionSensitivity>(j, "motionSensitivity");
  {
    auto it = j.find("detectMotion");
    c.detectMotion = !(it != j.end() && it->is_boolean() && !it->get<bool>());
  }
  c.videoFit = detail::optEnum<VideoFit>(j, "videoFit").value_or(VideoFit::stretch);
  c.mainStreamPath = detail::optText(j, "mainStreamPath");
  c.subStreamPath = detail::optText(j, "subStreamPath");
  c.rtspPort = detail::optInteger(j, "rtspPort");
  c.onvifPort = detail::optInteger(j, "onvifPort");
  if (const Json* p = detail::member(j, "profile")) {
    if (!p->is_object()) detail::typeError("profile", "expected an object");
    c.profile = detail::within("profile", [&] { return CameraProfile::fromJson(*p); });
  }
  if (const Json* caps = detail::member(j, "capabilities")) {
    if (!caps->is_object()) detail::typeError("capabilities", "expected an object");
    c.capabilities = detail::within("capabilities", [&] { return CameraCapabilities::fromJson(*caps); });
  }
  c.osdCorner = detail::optEnum<OsdCorner>(j, "osdCorner");
  c.streams = assignStreamRoles(std::move(c.streams));
  return c;
}

Json Camera::toJson() const {
  Json j = Json::object();
  j["ip"] = ip;
  if (cameraId) j["cameraId"] = cameraId->toJson();
  j["name"] = name;
  j["locationId"] = locationId;
  if (preferredStreamUrl) j["preferredStreamUrl"] = *preferredStreamUrl;
  if (transport) j["transport"] = wireName(*transport);
  if (manufacturer) j["manufacturer"] = *manufacturer;
  if (model) j["model"] = *model;
  if (firmware) j["firmware"] = *firmware;
  if (hardwareDecoding) j["hardwareDecoding"] = *hardwareDecoding;
  if (motionSource) j["motionSource"] = wireName(*motionSource);
  if (motionSensitivity) j["motionSensitivity"] = wireName(*motionSensitivity);
  if (!detectMotion) j["detectMotion"] = false;
  if (videoFit != VideoFit::stretch) j["videoFit"] = wireName(videoFit);
  if (mainStreamPath) j["mainStreamPath"] = *mainStreamPath;
  if (subStreamPath) j["subStreamPath"] = *subStreamPath;
  if (rtspPort) j["rtspPort"] = *rtspPort;
  if (profile) j["profile"] = profile->toJson();
  if (capabilities) j["capabilities"] = capabilities->toJson();
  if (osdCorner) j["osdCorner"] = wireName(*osdCorner);
  if (onvifPort) j["onvifPort"] = *onvifPort;
  Json list = Json::array();
  for (const auto& s : streams) list.push_back(s.toJson());
  j["streams"] = std::move(list);
  return j;
}

std::string Camera::onvifAddress() const {
  if (!onvifPort || *onvifPort == 80) return ip;
  return joinHostPort(ip, *onvifPort);
}

std::vector<Credentials> Camera::credentials() const {
  std::vector<Credentials> out;
  auto collect = [&](std::string_view url) {
    auto c = credentialsFromUrl(url);
    if (c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(std::move(*c));
  };
  for (const auto& s : streams) collect(s.url);
  if (preferredStreamUrl) collect(*preferredStreamUrl);
  return out;
}

Camera Camera::copyWith(const CameraChanges& ch) const {
  Camera c = *this;
  if (ch.name) c.name = *ch.name;
  if (ch.streams) c.streams = *ch.streams;
  if (ch.transport) c.transport = ch.transport;
  if (ch.motionSource) c.motionSource = ch.motionSource;
  if (ch.motionSensitivity) c.motionSensitivity = ch.motionSensitivity;
  if (ch.detectMotion) c.detectMotion = *ch.detectMotion;
  if (ch.videoFit) c.videoFit = *ch.videoFit;
  if (ch.capabilities) c.capabilities = ch.capabilities;
  if (ch.osdCorner) c.osdCorner = ch.osdCorner;
  if (ch.overrides) {
    c.mainStreamPath = ch.overrides->mainStreamPath;
    c.subStreamPath = ch.overrides->subStreamPath;
    c.rtspPort = ch.overrides->rtspPort;
    c.onvifPort = ch.overrides->onvifPort;
  }
  if (ch.clearTransport) c.transport.reset();
  if (ch.clearMotionSource) c.motionSource.reset();
  if (ch.clearMotionSensitivity) c.motionSensitivity.reset();
  if (ch.clearOsdCorner) c.osdCorner.reset();
  return c;
}

}  // namespace nv
