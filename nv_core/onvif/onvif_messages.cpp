#include "nv_core/onvif/onvif_messages.h"

#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/text/text.h"

#include <charconv>
#include <ctime>

namespace nv {
namespace {

std::string emptyElement(std::string_view prefix, std::string_view name, const char* uri) {
  return xmlFragment([&](pugi::xml_node d) { addElement(d, prefix, name, uri); });
}

std::optional<int> wholeNumber(std::string_view s) {
  s = text::trim(s);
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> positive(std::optional<int> v) { return v && *v >= 1 ? v : std::nullopt; }

[[noreturn]] void typeError(const std::string& what) { throw OnvifTypeError(what); }

// The payload element, which must be `name` in `uri`.
pugi::xml_node expectPayload(const SoapAnswer& answer, const char* uri, std::string_view name) {
  const auto p = answer.payload();
  if (!xml::is(p, uri, name)) {
    typeError("expected " + std::string(name) + " in " + uri + ", got <" +
              text::cut(p ? p.name() : "nothing", kCameraWordsLimit) + ">");
  }
  return p;
}

std::optional<std::string> strictText(const pugi::xml_node& parent, const char* uri, std::string_view name) {
  return xml::text(xml::strictChild(parent, uri, name));
}

// A text the camera chose that the hub keeps or shows (a name, a model): cut to a sane length.
std::optional<std::string> strictWords(const pugi::xml_node& parent, const char* uri, std::string_view name) {
  auto t = strictText(parent, uri, name);
  if (t) *t = text::cut(*t, kCameraWordsLimit);
  return t;
}

// A schema int: absent is fine, present must parse.
std::optional<int> strictInt(const pugi::xml_node& parent, const char* uri, std::string_view name) {
  const auto n = xml::strictChild(parent, uri, name);
  if (!n) return std::nullopt;
  const auto v = wholeNumber(n.text().get());
  if (!v) {
    typeError(std::string(name) + " is not an integer: \"" + text::cut(text::trim(n.text().get()), kCameraWordsLimit) +
              "\"");
  }
  return v;
}

TypedEncoder strictEncoder(const pugi::xml_node& enc, bool media2) {
  TypedEncoder e;
  e.encoding = strictText(enc, ns::schema, "Encoding");
  if (!media2 && e.encoding && *e.encoding != "JPEG" && *e.encoding != "MPEG4" && *e.encoding != "H264") {
    typeError("Encoding \"" + text::cut(*e.encoding, kCameraWordsLimit) + "\" is not a Media1 video encoding");
  }
  if (auto res = xml::strictChild(enc, ns::schema, "Resolution")) {
    e.width = strictInt(res, ns::schema, "Width");
    e.height = strictInt(res, ns::schema, "Height");
    if (!e.width || !e.height) typeError("Resolution without Width and Height");
  }
  return e;
}

TypedSource strictSource(const pugi::xml_node& src) {
  TypedSource s;
  if (auto a = src.attribute("token")) s.token = std::string(text::trim(a.value()));
  s.sourceToken = strictText(src, ns::schema, "SourceToken");
  return s;
}

}  // namespace

std::string getSystemDateAndTimeBody() { return emptyElement("tds", "GetSystemDateAndTime", ns::device); }
std::string getServicesBody() {
  return xmlFragment([](pugi::xml_node d) {
    auto e = addElement(d, "tds", "GetServices", ns::device);
    addChild(e, "tds:IncludeCapability", "false");
  });
}
std::string getCapabilitiesBody() {
  return xmlFragment([](pugi::xml_node d) {
    auto e = addElement(d, "tds", "GetCapabilities", ns::device);
    addChild(e, "tds:Category", "All");
  });
}
std::string getDeviceInformationBody() { return emptyElement("tds", "GetDeviceInformation", ns::device); }
std::string systemRebootBody() { return emptyElement("tds", "SystemReboot", ns::device); }
std::string getNetworkInterfacesBody() { return emptyElement("tds", "GetNetworkInterfaces", ns::device); }
std::string getProfilesBody() { return emptyElement("trt", "GetProfiles", ns::media); }

std::string getStreamUriBody(std::string_view profileToken) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = addElement(d, "trt", "GetStreamUri", ns::media);
    e.append_attribute("xmlns:tt") = ns::schema;
    auto setup = addChild(e, "trt:StreamSetup");
    addChild(setup, "tt:Stream", "RTP-Unicast");
    auto transport = addChild(setup, "tt:Transport");
    addChild(transport, "tt:Protocol", "RTSP");
    addChild(e, "trt:ProfileToken", profileToken);
  });
}

std::string media2GetProfilesBody() {
  return xmlFragment([](pugi::xml_node d) {
    auto e = addElement(d, "tr2", "GetProfiles", ns::media2);
    addChild(e, "tr2:Type", "All");
  });
}

std::string media2GetStreamUriBody(std::string_view profileToken) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = addElement(d, "tr2", "GetStreamUri", ns::media2);
    addChild(e, "tr2:Protocol", "RTSP");
    addChild(e, "tr2:ProfileToken", profileToken);
  });
}

std::string ptzGetConfigurationsBody() { return emptyElement("tptz", "GetConfigurations", ns::ptz); }
std::string ptzGetConfigurationOptionsBody(std::string_view configurationToken) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = addElement(d, "tptz", "GetConfigurationOptions", ns::ptz);
    addChild(e, "tptz:ConfigurationToken", configurationToken);
  });
}

std::optional<std::string> profileEncoding(const TypedProfile& p) {
  for (const auto* enc : {p.videoEncoder ? &*p.videoEncoder : nullptr,
                          p.configurationSetEncoder ? &*p.configurationSetEncoder : nullptr}) {
    if (!enc || !enc->encoding) continue;
    const auto t = text::trim(*enc->encoding);
    if (!t.empty()) return text::upper(t);
  }
  return std::nullopt;
}

bool profileBindsPtz(const TypedProfile& p) { return p.ptzConfiguration || p.configurationSetPtz; }

ProfileSummary summaryOf(const TypedProfile& p) {
  ProfileSummary s;
  s.token = p.token;
  s.encoding = profileEncoding(p);
  const TypedEncoder* enc = p.videoEncoder              ? &*p.videoEncoder
                            : p.configurationSetEncoder ? &*p.configurationSetEncoder
                                                        : nullptr;
  if (enc && enc->width && enc->height && *enc->width >= 1 && *enc->height >= 1) {
    s.width = enc->width;
    s.height = enc->height;
  }
  const TypedSource* src = p.videoSource              ? &*p.videoSource
                           : p.configurationSetSource ? &*p.configurationSetSource
                                                      : nullptr;
  if (src) {
    if (src->sourceToken && !src->sourceToken->empty()) s.sourceToken = src->sourceToken;
    if (src->token && !src->token->empty()) s.sourceConfigToken = src->token;
  }
  return s;
}

std::vector<TypedProfile> readTypedProfiles(const SoapAnswer& answer, bool media2) {
  const char* svc = media2 ? ns::media2 : ns::media;
  const auto payload = expectPayload(answer, svc, "GetProfilesResponse");
  std::vector<TypedProfile> out;
  // Profiles in another namespace (a Media1 camera writing tt:Profiles) are not the schema's: the typed reading
  // fails, so that the lenient one can read them.
  for (auto c = payload.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && xml::localName(c) == "profiles" && !xml::is(c, svc, "Profiles")) {
      typeError("profiles in namespace \"" + text::cut(xml::namespaceOf(c), kCameraWordsLimit) + "\", not " + svc);
    }
  }
  for (const auto& node : xml::strictChildren(payload, svc, "Profiles")) {
    TypedProfile p;
    const auto token = node.attribute("token");
    if (!token || text::trim(token.value()).empty()) typeError("a profile without its token attribute");
    p.token = std::string(text::trim(token.value()));
    if (!media2) {
      if (auto enc = xml::strictChild(node, ns::schema, "VideoEncoderConfiguration"))
        p.videoEncoder = strictEncoder(enc, false);
      if (auto src = xml::strictChild(node, ns::schema, "VideoSourceConfiguration")) p.videoSource = strictSource(src);
      p.ptzConfiguration = bool(xml::strictChild(node, ns::schema, "PTZConfiguration"));
      p.audio = xml::strictChild(node, ns::schema, "AudioEncoderConfiguration") ||
                xml::strictChild(node, ns::schema, "AudioSourceConfiguration");
    } else if (auto set = xml::strictChild(node, ns::media2, "Configurations")) {
      if (auto enc = xml::strictChild(set, ns::media2, "VideoEncoder"))
        p.configurationSetEncoder = strictEncoder(enc, true);
      if (auto src = xml::strictChild(set, ns::media2, "VideoSource")) p.configurationSetSource = strictSource(src);
      p.configurationSetPtz = bool(xml::strictChild(set, ns::media2, "PTZ"));
      p.audio = xml::strictChild(set, ns::media2, "AudioEncoder") || xml::strictChild(set, ns::media2, "AudioSource");
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string readTypedStreamUri(const SoapAnswer& answer, bool media2) {
  if (media2) {
    const auto payload = expectPayload(answer, ns::media2, "GetStreamUriResponse");
    auto uri = strictText(payload, ns::media2, "Uri");
    if (!uri) typeError("GetStreamUriResponse without Uri");
    return *uri;
  }
  const auto payload = expectPayload(answer, ns::media, "GetStreamUriResponse");
  const auto media = xml::strictChild(payload, ns::media, "MediaUri");
  auto uri = strictText(media, ns::schema, "Uri");
  if (!uri) typeError("GetStreamUriResponse without MediaUri/Uri");
  return *uri;
}

DeviceInformation readDeviceInformation(const SoapAnswer& answer) {
  const auto p = expectPayload(answer, ns::device, "GetDeviceInformationResponse");
  DeviceInformation d;
  d.manufacturer = strictWords(p, ns::device, "Manufacturer");
  d.model = strictWords(p, ns::device, "Model");
  d.firmwareVersion = strictWords(p, ns::device, "FirmwareVersion");
  d.serialNumber = strictWords(p, ns::device, "SerialNumber");
  d.hardwareId = strictWords(p, ns::device, "HardwareId");
  return d;
}

DeviceCapabilities readCapabilities(const SoapAnswer& answer) {
  const auto p = expectPayload(answer, ns::device, "GetCapabilitiesResponse");
  const auto caps = xml::strictChild(p, ns::device, "Capabilities");
  if (!caps) typeError("GetCapabilitiesResponse without Capabilities");
  DeviceCapabilities c;
  const auto addr = [&](std::string_view name) {
    return strictText(xml::strictChild(caps, ns::schema, name), ns::schema, "XAddr").value_or("");
  };
  c.device = addr("Device");
  c.media = addr("Media");
  c.imaging = addr("Imaging");
  c.ptz = addr("PTZ");
  c.events = addr("Events");
  c.analytics = bool(xml::strictChild(caps, ns::schema, "Analytics"));
  return c;
}

std::vector<ServiceEntry> readServices(const SoapAnswer& answer) {
  const auto p = expectPayload(answer, ns::device, "GetServicesResponse");
  std::vector<ServiceEntry> out;
  for (const auto& s : xml::strictChildren(p, ns::device, "Service")) {
    auto nsUri = strictText(s, ns::device, "Namespace");
    auto address = strictText(s, ns::device, "XAddr");
    if (!nsUri || !address) typeError("a Service without Namespace or XAddr");
    out.push_back({*nsUri, *address});
  }
  return out;
}

PtzConfigurationsAnswer readPtzConfigurations(const SoapAnswer& answer) {
  const auto p = expectPayload(answer, ns::ptz, "GetConfigurationsResponse");
  PtzConfigurationsAnswer a;
  for (const auto& c : xml::strictChildren(p, ns::ptz, "PTZConfiguration")) {
    const auto token = c.attribute("token");
    if (!token) typeError("a PTZ configuration without its token attribute");
    a.tokens.emplace_back(text::trim(token.value()));
    if (xml::strictChild(c, ns::schema, "ZoomLimits")) a.anyZoomLimits = true;
  }
  return a;
}

bool readHasContinuousZoomSpace(const SoapAnswer& answer) {
  const auto p = expectPayload(answer, ns::ptz, "GetConfigurationOptionsResponse");
  const auto options = xml::strictChild(p, ns::ptz, "PTZConfigurationOptions");
  const auto spaces = xml::strictChild(options, ns::schema, "Spaces");
  const auto zoom = xml::strictChild(spaces, ns::schema, "ContinuousZoomVelocitySpace");
  return zoom && zoom.first_child();
}

// ---- lenient ----

std::vector<ProfileSummary> profilesFromAnswer(const pugi::xml_node& answer) {
  std::vector<ProfileSummary> out;
  std::vector<pugi::xml_node> stack{answer};
  // Depth-first in document order; a "profiles" element is read and not searched further.
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (n != answer && n.type() == pugi::node_element && xml::localName(n) == "profiles") {
      const auto token = xml::tokenAttribute(n);
      if (!token) continue;
      ProfileSummary p;
      p.token = *token;
      const auto enc = xml::child(n, "videoencoderconfiguration");
      const auto res = xml::child(enc, "resolution");
      p.width = positive(wholeNumber(xml::text(xml::child(res, "width")).value_or("")));
      p.height = positive(wholeNumber(xml::text(xml::child(res, "height")).value_or("")));
      if (auto e = xml::text(xml::child(enc, "encoding"))) p.encoding = text::upper(*e);
      const auto src = xml::child(n, "videosourceconfiguration");
      p.sourceToken = xml::text(xml::child(src, "sourcetoken"));
      if (src) p.sourceConfigToken = xml::tokenAttribute(src);
      out.push_back(std::move(p));
      continue;
    }
    for (auto c = n.last_child(); c; c = c.previous_sibling()) {
      if (c.type() == pugi::node_element) stack.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> streamUriFromAnswer(const pugi::xml_node& answer) {
  // A node's own children are looked at before anything below them.
  std::vector<pugi::xml_node> stack{answer};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && xml::localName(c) == "uri") {
        if (auto t = xml::text(c)) return t;
      }
    }
    for (auto c = n.last_child(); c; c = c.previous_sibling()) {
      if (c.type() == pugi::node_element) stack.push_back(c);
    }
  }
  return std::nullopt;
}

std::optional<std::string> readMac(const pugi::xml_node& answer) {
  std::optional<std::string> first;
  for (const auto& iface : xml::descendants(answer, "networkinterfaces")) {
    const auto hw = xml::descendants(iface, "hwaddress");
    if (hw.empty()) continue;
    auto mac = xml::text(hw.front());
    if (!mac) continue;
    *mac = text::cut(*mac, kCameraWordsLimit);
    const auto enabled = xml::descendants(iface, "enabled");
    const auto flag = enabled.empty() ? std::nullopt : xml::text(enabled.front());
    const std::string f = text::lower(flag.value_or(""));
    if (f == "true" || f == "1") return mac;
    if (!first) first = mac;
  }
  return first;
}

std::optional<std::chrono::system_clock::time_point> readClockTime(const pugi::xml_node& answer) {
  const auto utc = xml::descendants(answer, "utcdatetime");
  if (utc.empty()) return std::nullopt;
  const auto date = xml::child(utc.front(), "date");
  const auto time = xml::child(utc.front(), "time");
  const auto num = [](const pugi::xml_node& parent, std::string_view name) {
    return wholeNumber(xml::text(xml::child(parent, name)).value_or(""));
  };
  const auto y = num(date, "year"), mo = num(date, "month"), d = num(date, "day");
  const auto h = num(time, "hour"), mi = num(time, "minute"), s = num(time, "second");
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // The clock's nanosecond count spans about 1678 to 2262: a year outside a sane range is no reading.
  if (*y < kClockYearMin || *y > kClockYearMax) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h < 0 || *h > 23 || *mi < 0 || *mi > 59 || *s < 0 || *s > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const auto days = sys_days(year(*y) / month(static_cast<unsigned>(*mo)) / day(static_cast<unsigned>(*d)));
  return system_clock::time_point(days) + hours(*h) + minutes(*mi) + seconds(*s);
}

}  // namespace nv
