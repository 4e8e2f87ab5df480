/*
 * Asks a camera for its identity, its imaging and PTZ support and its MAC, and can restart it.
 * fetchCameraInfo puts its questions through one session: the device information has to succeed,
 * while failures of the later questions leave defaults. The capabilities it reads go on to
 * ptzCapability, which gets the service address from ptzService and then weighs several partial
 * answers against each other.
 */
#include "nv_core/onvif/camera_info.h"

#include "nv_core/logging.h"
#include "nv_core/onvif/media_streams.h"

namespace nv {
namespace {
namespace asio = boost::asio;
}

asio::awaitable<std::optional<std::string>> ptzService(OnvifSessionPtr s, std::optional<DeviceCapabilities> caps) {
  if (!s->services.ptz.empty()) co_return s->services.ptz;
  // Asks the camera itself only when the caller has no capabilities to pass in and the session
  // names no PTZ service.
  if (!caps) {
    std::optional<std::string> failure;
    try {
      const SoapAnswer answer = co_await s->callDeviceUnsignedFirst(getCapabilitiesBody());
      caps = readCapabilities(answer);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      coreLog("ptz: GetCapabilities fallback failed -> " + s->scrub(*failure));
      co_return std::nullopt;
    }
  }
  if (caps->ptz.empty()) co_return std::nullopt;
  co_return rebaseServiceUrl(caps->ptz, s->deviceAddress);
}

// Each question has its own try, so a failure leaves just its own optional empty. Empty means
// unanswered, which the decision at the end keeps apart from zero and false.
asio::awaitable<PtzAnswer> ptzCapability(OnvifSessionPtr s, std::optional<DeviceCapabilities> caps,
                                         std::optional<std::vector<TypedProfile>> profiles) {
  const auto service = co_await ptzService(s, caps);
  if (!service) {
    const auto none = Capability::unsupported(CapabilityReason::ptzNoService);
    co_return PtzAnswer{none, none};
  }
  std::optional<std::size_t> count;
  std::optional<std::string> firstToken;
  std::optional<bool> zoomLimits;
  std::optional<std::string> failure;
  try {
    const SoapAnswer answer = co_await s->call(*service, ptzGetConfigurationsBody());
    const auto configs = readPtzConfigurations(answer);
    count = configs.tokens.size();
    // With no configuration there is nothing to say about zoom, so zoomLimits stays open and does
    // not become false.
    if (!configs.tokens.empty()) {
      firstToken = configs.tokens.front();
      zoomLimits = configs.anyZoomLimits;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) coreLog("ptz: GetConfigurations failed -> " + s->scrub(*failure));

  std::optional<bool> binds;
  failure.reset();
  try {
    if (!profiles) profiles = co_await typedMediaProfiles(s);
    // An empty profile list shows nothing about PTZ, so binds stays open.
    if (!profiles->empty()) {
      binds = std::any_of(profiles->begin(), profiles->end(), profileBindsPtz);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) coreLog("ptz: could not read profiles -> " + s->scrub(*failure));

  std::optional<bool> zoomSpace;
  if (firstToken) {
    failure.reset();
    try {
      const SoapAnswer answer = co_await s->call(*service, ptzGetConfigurationOptionsBody(*firstToken));
      zoomSpace = readHasContinuousZoomSpace(answer);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) coreLog("ptz: GetConfigurationOptions failed -> " + s->scrub(*failure));
  }

  PtzAnswer a;
  // One positive sign is enough. With count unanswered, binds false gives unsupported and binds
  // unanswered gives unknown. A count of 0 gives unsupported unless a profile binds PTZ.
  if ((count && *count > 0) || binds == true) {
    a.motion = Capability::supported();
  } else if (!count && binds != false) {
    a.motion = Capability::unknown(CapabilityReason::ptzUnanswered);
  } else {
    a.motion = Capability::unsupported(CapabilityReason::ptzNoConfiguration);
  }
  if (a.motion.state == CapabilityState::supported) {
    // A yes from either source beats a no from the other: zoomSpace false with zoomLimits true is
    // supported. A single no with the other unanswered is unsupported.
    if (zoomSpace == true || zoomLimits == true)
      a.zoom = Capability::supported();
    else if (zoomSpace == false || zoomLimits == false)
      a.zoom = Capability::unsupported(CapabilityReason::ptzNoZoom);
    else
      a.zoom = Capability::unknown(CapabilityReason::ptzUnanswered);
  } else {
    // Without motion, zoom takes over its state and reason, so the two never contradict each
    // other.
    a.zoom = a.motion;
  }
  co_return a;
}

asio::awaitable<CameraInfo> fetchCameraInfo(CameraAccount account) {
  const auto s = co_await connectOnvif(account.host, account.username, account.password);
  std::optional<SoapAnswer> deviceAnswer;
  std::exception_ptr refused;
  try {
    deviceAnswer = co_await s->call(s->deviceAddress, getDeviceInformationBody());
  } catch (...) {
    refused = std::current_exception();
  }
  // This call must not return normally: deviceAnswer is empty whenever refused is set, and it is
  // dereferenced next.
  if (refused) rethrowSignInRefusal(*s, account.host, refused);
  const auto device = readDeviceInformation(*deviceAnswer);
  CameraInfo info;
  if (device.manufacturer) info.manufacturer = *device.manufacturer;
  if (device.model) info.model = *device.model;
  info.firmwareVersion = device.firmwareVersion;
  info.serialNumber = device.serialNumber;

  std::optional<DeviceCapabilities> caps;
  try {
    const SoapAnswer answer = co_await s->callDeviceUnsignedFirst(getCapabilitiesBody());
    caps = readCapabilities(answer);
  } catch (const std::exception&) {
    caps.reset();
  }
  // Either source is enough, so a failed capabilities request does not hide an imaging service the
  // session already lists.
  info.hasImaging = (caps && !caps->imaging.empty()) || !s->services.imaging.empty();

  const auto ptz = co_await ptzCapability(s, caps, std::nullopt);
  // An unknown answer becomes false here; a caller who needs the difference has to use
  // ptzCapability.
  info.hasPtz = ptz.motion.state == CapabilityState::supported;

  std::optional<std::string> failure;
  try {
    const auto answer = co_await s->call(s->deviceAddress, getNetworkInterfacesBody());
    info.mac = readMac(answer.body);
  } catch (const SoapFault&) {
    // A fault is an answer from the camera, so the MAC is left empty without a log line, unlike
    // the errors below.
    info.mac.reset();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) coreLog("GetNetworkInterfaces failed on " + s->scrub(account.host) + ": " + s->scrub(*failure));
  co_return info;
}

// Nothing is caught here, so a failed connection or a refused restart reaches the caller as an
// exception.
asio::awaitable<void> rebootCamera(CameraAccount account) {
  const auto s = co_await connectOnvif(account.host, account.username, account.password);
  co_await s->call(s->deviceAddress, systemRebootBody());
}

}  // namespace nv
