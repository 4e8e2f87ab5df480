#include "nv_core/models/camera_identity.h"

#include "nv_core/library/camera_db.h"
#include "nv_core/models/camera.h"
#include "nv_core/models/hash_combine.h"
#include "nv_core/models/json_fields.h"
#include "nv_core/models/rtsp_templates.h"
#include "nv_core/text/text.h"

namespace nv {

using detail::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(nv::text::trim(s)); }

}  // namespace

DiscoveredCamera DiscoveredCamera::withBrand(const OptText& newManufacturer, const OptText& newModel) const {
  DiscoveredCamera d = *this;
  if (newManufacturer) {
    if (auto t = trimmed(*newManufacturer); !t.empty()) d.manufacturer = std::move(t);
  }
  if (newModel) {
    if (auto t = trimmed(*newModel); !t.empty()) d.model = std::move(t);
  }
  return d;
}

std::optional<CameraId> CameraId::fromJson(const Json& j) {
  const Json* value = detail::member(j, "value");
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return CameraId{value->get<std::string>(), detail::optEnum<CameraIdSource>(j, "source").value_or(CameraIdSource::ip)};
}

Json CameraId::toJson() const {
  Json j = Json::object();
  j["value"] = value;
  j["source"] = wireName(source);
  return j;
}

CameraId CameraId::pick(const DiscoveredCamera& discovered, const std::optional<CameraInfo>& info,
                        std::string_view address) {
  if (discovered.endpointReference && !discovered.endpointReference->empty()) {
    return {*discovered.endpointReference, CameraIdSource::endpointReference};
  }
  if (info && info->mac && !info->mac->empty()) return {*info->mac, CameraIdSource::mac};
  return {std::string(address), CameraIdSource::ip};
}

std::string CameraId::toString() const { return value + " (" + std::string(wireName(source)) + ")"; }

CameraProfile CameraProfile::fromJson(const Json& j) {
  if (!j.is_object()) throw JsonTypeError("", "expected an object");
  CameraProfile p;
  p.id = detail::optText(j, "id").value_or("plain-onvif");
  p.source = detail::optText(j, "source").value_or("resolver");
  p.brand = detail::optText(j, "brand");
  p.controlApi = detail::optText(j, "controlApi");
  if (const Json* paths = detail::member(j, "paths")) {
    if (!paths->is_array()) detail::typeError("paths", "expected a list");
    for (std::size_t i = 0; i < paths->size(); ++i) {
      const Json& path = (*paths)[i];
      if (!path.is_string()) detail::typeError("paths[" + std::to_string(i) + "]", "expected a string");
      p.paths.push_back(path.get<std::string>());
    }
  }
  p.rtspPort = detail::optInteger(j, "rtspPort");
  return p;
}

Json CameraProfile::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["source"] = source;
  if (brand) j["brand"] = *brand;
  if (controlApi) j["controlApi"] = *controlApi;
  if (!paths.empty()) j["paths"] = paths;
  if (rtspPort) j["rtspPort"] = *rtspPort;
  return j;
}

CameraProfile CameraProfile::forResolved(const OptText& manufacturer, const OptText& model, StreamSource source,
                                         const ControlApiLookup& controlApiFor) {
  CameraProfile p;
  const RtspTemplate* found = templateFor(manufacturer, model);
  switch (source) {
    case StreamSource::manual:
      p.id = "manual";
      p.source = "manual";
      break;
    case StreamSource::verifiedTemplate:
      p.id = found ? std::string(found->id) : "template";
      if (found) p.paths.assign(found->paths.begin(), found->paths.end());
      break;
    case StreamSource::onvif:
    case StreamSource::none: break;
  }
  p.brand = manufacturer;
  if (controlApiFor) p.controlApi = controlApiFor(manufacturer, model);
  return p;
}

CameraProfile CameraProfile::fromCatalog(const StreamProfile& profile, const OptText& manufacturer,
                                         const OptText& model, const ControlApiLookup& controlApiFor) {
  CameraProfile p;
  p.id = profile.id;
  p.source = "harness";
  if (!profile.evidence.brands.empty()) {
    p.brand = profile.evidence.brands.front();
  } else if (profile.builtin) {
    p.brand = profile.label;
  } else {
    p.brand = manufacturer;
  }
  if (controlApiFor) p.controlApi = controlApiFor(p.brand, model);
  p.paths = profile.paths;
  if (profile.port != 554) p.rtspPort = static_cast<int>(profile.port);
  return p;
}

ConnectionOverrides ConnectionOverrides::of(const Camera& camera) {
  return {camera.mainStreamPath, camera.subStreamPath, camera.rtspPort, camera.onvifPort};
}

}  // namespace nv

std::size_t std::hash<nv::CameraId>::operator()(const nv::CameraId& id) const noexcept {
  return nv::detail::hashAll(id.value, id.source);
}

std::size_t std::hash<nv::CameraProfile>::operator()(const nv::CameraProfile& p) const noexcept {
  std::size_t paths = 0;
  for (const auto& path : p.paths) nv::detail::hashCombine(paths, path);
  return nv::detail::hashAll(p.id, p.source, p.brand, p.controlApi, paths, p.rtspPort);
}

std::size_t std::hash<nv::DiscoveredCamera>::operator()(const nv::DiscoveredCamera& d) const noexcept {
  return nv::detail::hashAll(d.ip, d.serviceUrl, d.verified, d.manufacturer, d.model, d.endpointReference);
}

std::size_t std::hash<nv::CameraInfo>::operator()(const nv::CameraInfo& i) const noexcept {
  return nv::detail::hashAll(i.manufacturer, i.model, i.firmwareVersion, i.serialNumber, i.hasPtz, i.hasImaging, i.mac);
}
