#pragma once

// The bodies the hub sends to ONVIF services and the readers of their answers. Each typed reader is strict: it
// wants the elements in ONVIF's namespaces with values of the schema's types, and throws OnvifTypeError for an
// answer that breaks that. The lenient readers take what they can from any answer and never throw.

#include "nv_core/onvif/soap.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nv {

// ---- bodies (XML fragments) ----
std::string getSystemDateAndTimeBody();
std::string getServicesBody();
std::string getCapabilitiesBody();
std::string getDeviceInformationBody();
std::string systemRebootBody();
std::string getNetworkInterfacesBody();
std::string getProfilesBody();                                // Media1, prefix "trt"
std::string getStreamUriBody(std::string_view profileToken);  // Media1, "trt" and "tt"
std::string media2GetProfilesBody();
std::string media2GetStreamUriBody(std::string_view profileToken);
std::string ptzGetConfigurationsBody();
std::string ptzGetConfigurationOptionsBody(std::string_view configurationToken);

// ---- what the readers give ----

// One media profile as the hub keeps it.
struct ProfileSummary {
  std::string token;
  std::optional<std::string> encoding;  // upper case
  std::optional<int> width;
  std::optional<int> height;
  std::optional<std::string> sourceToken;
  std::optional<std::string> sourceConfigToken;
  bool operator==(const ProfileSummary&) const = default;
};

struct TypedEncoder {
  std::optional<std::string> encoding;
  std::optional<int> width;
  std::optional<int> height;
};
struct TypedSource {
  std::optional<std::string> token;
  std::optional<std::string> sourceToken;
};

// A profile as the typed reading gives it: a Media1 profile's own configurations, or a Media2 profile's
// configuration set.
struct TypedProfile {
  std::string token;
  std::optional<TypedEncoder> videoEncoder;
  std::optional<TypedEncoder> configurationSetEncoder;
  std::optional<TypedSource> videoSource;
  std::optional<TypedSource> configurationSetSource;
  bool ptzConfiguration = false;
  bool configurationSetPtz = false;
  bool audio = false;  // an audio encoder or source configuration, in either form
};

// The encoding of the profile's encoder (else its configuration set's), trimmed, upper case; none when empty.
std::optional<std::string> profileEncoding(const TypedProfile& profile);
bool profileBindsPtz(const TypedProfile& profile);
ProfileSummary summaryOf(const TypedProfile& profile);

struct DeviceInformation {
  std::optional<std::string> manufacturer, model, firmwareVersion, serialNumber, hardwareId;
};

// The device capabilities' service addresses (empty when not listed).
struct DeviceCapabilities {
  std::string device, media, imaging, ptz, events;
  bool analytics = false;
};

struct ServiceEntry {
  std::string namespaceUri;
  std::string address;
};

struct PtzConfigurationsAnswer {
  std::vector<std::string> tokens;
  bool anyZoomLimits = false;
};

// ---- typed readers (throw OnvifTypeError) ----
std::vector<TypedProfile> readTypedProfiles(const SoapAnswer& answer, bool media2);
std::string readTypedStreamUri(const SoapAnswer& answer, bool media2);
DeviceInformation readDeviceInformation(const SoapAnswer& answer);
DeviceCapabilities readCapabilities(const SoapAnswer& answer);
std::vector<ServiceEntry> readServices(const SoapAnswer& answer);
PtzConfigurationsAnswer readPtzConfigurations(const SoapAnswer& answer);
bool readHasContinuousZoomSpace(const SoapAnswer& answer);

// ---- lenient readers (never throw) ----
std::vector<ProfileSummary> profilesFromAnswer(const pugi::xml_node& answer);
std::optional<std::string> streamUriFromAnswer(const pugi::xml_node& answer);
// The enabled interface's MAC address, else the first one found.
std::optional<std::string> readMac(const pugi::xml_node& answer);
// The years a camera clock reading may name; a camera whose clock was never set says 1970 or 2000.
inline constexpr int kClockYearMin = 1970;
inline constexpr int kClockYearMax = 2200;
// The UTC time of a GetSystemDateAndTime answer (its UTCDateTime element), when complete and in range.
std::optional<std::chrono::system_clock::time_point> readClockTime(const pugi::xml_node& answer);

}  // namespace nv
