/*
 * Reads and switches the supplement light and the audio capture of a Hikvision camera through
 * ISAPI, with paths and field names taken from a JSON profile. Reads first ask for the
 * capabilities and then for the state, both through read, which separates a feature that is not
 * offered from a camera that fails to answer. Writes fetch the current document, change one
 * setting in it and PUT it back to the same path. The light's document is edited as XML text, the
 * audio one as JSON. The only answer kept between calls is that ISAPI was confirmed.
 */
#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "vendor/vendor_clients.h"

namespace kep {

namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;

namespace {

bool ok(int status) { return status >= 200 && status <= 299; }

// The text of the first <field>...</field> holding no "<", the field taken literally.
std::optional<std::string> elementText(std::string_view body, const std::string& field) {
  const std::string open = "<" + field + ">", close = "</" + field + ">";
  for (std::size_t at = body.find(open); at != std::string_view::npos; at = body.find(open, at + 1)) {
    const std::size_t start = at + open.size();
    const std::size_t end = body.find('<', start);
    if (end == std::string_view::npos) return std::nullopt;
    // substr shortens itself at the end of the body, so a cut-off closing tag simply doesn't
    // match.
    if (body.substr(end, close.size()) == close) return std::string(body.substr(start, end - start));
  }
  return std::nullopt;
}

// Every <field>text-without-markup</field> replaced by the element holding `value`.
std::string replaceElements(std::string_view body, const std::string& field, const std::string& value) {
  const std::string open = "<" + field + ">", close = "</" + field + ">";
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = body.find(open, from);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + open.size();
    const std::size_t end = body.find('<', start);
    if (end != std::string_view::npos && body.substr(end, close.size()) == close) {
      out.append(body.substr(from, at - from));
      out += open + value + close;
      from = end + close.size();
    } else {
      out.append(body.substr(from, start - from));
      // This element holds markup or is not closed. Only its opening tag is passed, so a matching
      // element nested inside it is still found.
      from = start;
    }
  }
  out.append(body.substr(from));
  return out;
}

std::optional<int> brightnessOf(std::string_view body) {
  const auto t = elementText(body, "whiteLightBrightness");
  // Only plain digits count, without sign or spaces, and at most nine of them so that std::stoi
  // stays in range. "50" gives 50, " 50" gives nullopt.
  if (!t || t->empty() || t->size() > 9) return std::nullopt;
  for (char c : *t)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoi(*t);
}

}  // namespace

// Looks for a boolean "enabled" one level down first, in document order, and then at the top:
// {"X":{"enabled":true}} and {"enabled":true} both give true. Deeper levels are not searched.
// Nullopt means valid JSON without such a flag; text that isn't JSON makes parse throw.
std::optional<bool> findAudioEnabled(std::string_view text) {
  const OJson doc = OJson::parse(text);
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_object()) {
      auto it = value.find("enabled");
      if (it != value.end() && it->is_boolean()) return it->get<bool>();
    }
  }
  auto it = doc.find("enabled");
  if (it != doc.end() && it->is_boolean()) return it->get<bool>();
  return std::nullopt;
}

HikvisionControlClient::HikvisionControlClient(std::string host, int channel, VendorHttp exchange,
                                               nlohmann::json profile)
    : VendorControlClient(std::move(host)),
      channel_(channel),
      exchange_(std::move(exchange)),
      profile_(std::move(profile)) {}

// Fills the channel into the profile's path. A missing entry or a result that isCameraPath rejects
// throws before a request is made.
std::string HikvisionControlClient::endpoint(const std::string& name) const {
  const auto path = profile::text(profile_, "endpoints." + name);
  if (!path) throw VendorControlRefused(name, profileGapMessage(name));
  const std::string filled = fillTextTemplate(*path, {{"CHANNEL", std::to_string(channel_)}});
  if (!isCameraPath(filled)) throw VendorControlRefused(name, profileGapMessage(name));
  return filled;
}

// Returns the response whatever its status. The path is held by reference and must outlive the
// awaited call.
asio::awaitable<VendorResponse> HikvisionControlClient::get(const std::string& path) {
  VendorRequest r;
  r.url = urlFor(path);
  co_return co_await exchange_(r);
}

// Tells whether the camera speaks ISAPI at all, which read needs to interpret a 404. True means it
// does, false means the identity path is also a 404, and an int is another status that settles
// nothing.
asio::awaitable<std::variant<bool, int>> HikvisionControlClient::confirmIsapi() {
  if (isapiConfirmed_) co_return true;
  const std::string path = endpoint("identity");
  const VendorResponse r = co_await get(path);
  // A 401 or 403 counts as well: the path exists even though access to it is refused.
  if (ok(r.status) || r.status == 401 || r.status == 403) {
    // Only a positive answer is remembered, so an unclear or negative one is asked again next
    // time.
    isapiConfirmed_ = true;
    co_return true;
  }
  if (r.status == 404) co_return false;
  co_return r.status;
}

// Nullopt means the feature is not offered; a failure to answer throws. Both strings are taken by
// value, so they live in the coroutine for as long as it is suspended.
asio::awaitable<std::optional<VendorResponse>> HikvisionControlClient::read(std::string what, std::string path) {
  const VendorResponse r = co_await get(path);
  if (ok(r.status)) co_return r;
  if (r.status == 403) {
    nv::coreLog("vendor hikvision: " + what + " answered 403; not offered");
    co_return std::nullopt;
  }
  if (r.status == 404) {
    const auto isapi = co_await confirmIsapi();
    // The camera answers ISAPI in general, so a 404 here means that it lacks this one feature.
    if (std::holds_alternative<bool>(isapi) && std::get<bool>(isapi)) {
      nv::coreLog("vendor hikvision: " + what + " answered 404 where ISAPI answers; not offered");
      co_return std::nullopt;
    }
    // The identity request failed in another way, so the refusal carries that status instead of
    // the 404. If identity was also a 404, control falls through to the general refusal below with
    // the 404.
    if (std::holds_alternative<int>(isapi)) {
      const int status = std::get<int>(isapi);
      nv::coreLog("vendor hikvision: " + what + " 404, deviceInfo HTTP " + std::to_string(status));
      VendorRefusalDetails d;
      d.code = status;
      throw VendorControlRefused(what, "the camera did not answer this read (HTTP " + std::to_string(status) + ")", d);
    }
  }
  nv::coreLog("vendor hikvision: " + what + " answered HTTP " + std::to_string(r.status));
  VendorRefusalDetails d;
  d.code = r.status;
  throw VendorControlRefused(what,
                             r.status == 401
                                 ? std::string("the camera refused the sign-in (HTTP 401)")
                                 : "the camera did not answer this read (HTTP " + std::to_string(r.status) + ")",
                             d);
}

asio::awaitable<std::optional<SpotlightState>> HikvisionControlClient::readSpotlight() {
  const std::string field = profile::text(profile_, "spotlight.field").value_or("supplementLightMode");
  const std::string capsPath = endpoint("spotlight_capabilities");
  const auto caps = co_await read("supplementLight capabilities", capsPath);
  if (!caps) co_return std::nullopt;
  // The field name is searched for as plain text in the capabilities, without parsing them. If it
  // is absent, the state is not requested.
  if (!nv::text::contains(caps->body, field)) {
    nv::coreLog("vendor hikvision: the capabilities list no " + field + "; no lamp");
    co_return std::nullopt;
  }
  const std::string statePath = endpoint("spotlight_state");
  const auto state = co_await read("supplementLight", statePath);
  if (!state) co_return std::nullopt;
  const auto mode = elementText(state->body, field);
  // A state document without the field is treated as having no lamp, not as a light that is off.
  if (!mode) co_return std::nullopt;
  SpotlightState s;
  s.on = lampIsOn(*mode, profile::text(profile_, "spotlight.auto_mode"),
                  profile::text(profile_, "spotlight.off_mode").value_or("close"));
  s.brightness = brightnessOf(state->body);
  s.mode = *mode;
  co_return s;
}

// Picks the mode for switching on: the first entry of the profile's on_modes that also occurs in
// the camera's capabilities. The order in the profile is therefore the order of preference. If the
// profile lists A then B and the camera names only B, B is used.
asio::awaitable<std::string> HikvisionControlClient::onMode() {
  const std::string capsPath = endpoint("spotlight_capabilities");
  const VendorResponse caps = co_await get(capsPath);
  const auto modes = profile::texts(profile_, "spotlight.on_modes").value_or(std::vector<std::string>{});
  if (modes.empty())
    throw VendorControlRefused("supplementLight",
                               "the profile carries no on-mode vocabulary; see data/vendor-controls.json");
  for (const auto& m : modes)
    if (nv::text::contains(caps.body, m)) co_return m;
  throw VendorControlRefused("supplementLight", "the camera listed no mode that switches the light on");
}

asio::awaitable<void> HikvisionControlClient::setSpotlight(bool on) {
  const std::string statePath = endpoint("spotlight_state");
  const VendorResponse current = co_await get(statePath);
  // The write sends the whole document back, so without a current copy there is nothing to base it
  // on.
  if (!ok(current.status))
    throw VendorControlRefused("supplementLight", "the camera would not describe its light before a change");
  const std::string field = profile::text(profile_, "spotlight.field").value_or("supplementLightMode");
  std::string mode;
  if (on)
    mode = co_await onMode();
  else
    mode = profile::text(profile_, "spotlight.off_mode").value_or("close");
  VendorRequest put;
  put.method = "PUT";
  put.url = urlFor(statePath);
  // Settings beside the mode go back exactly as they were read.
  put.body = replaceElements(current.body, field, mode);
  put.contentType = "application/xml";
  const VendorResponse r = co_await exchange_(put);
  if (!ok(r.status)) {
    VendorRefusalDetails d;
    d.code = r.status;
    throw VendorControlRefused("supplementLight",
                               r.status == 401 || r.status == 403
                                   ? std::string("the sign-in was refused")
                                   : "the camera rejected the change (HTTP " + std::to_string(r.status) + ")",
                               d);
  }
}

asio::awaitable<std::optional<MicrophoneState>> HikvisionControlClient::readMicrophone() {
  const std::string capsPath = endpoint("audio_capabilities");
  const auto caps = co_await read("System capabilities", capsPath);
  const std::string flag =
      profile::text(profile_, "microphone.capability_flag").value_or("isSupportDeviceAudioCapture");
  // The audio state is requested only if the capabilities contain the flag; otherwise the camera
  // is reported as having no microphone control.
  if (!caps || !nv::text::contains(caps->body, flag)) co_return std::nullopt;
  const std::string statePath = endpoint("audio_state");
  const auto state = co_await read("DeviceAudioCapture", statePath);
  if (!state) co_return std::nullopt;
  const auto enabled = findAudioEnabled(state->body);
  if (!enabled) co_return std::nullopt;
  co_return MicrophoneState{*enabled, "device_audio_capture"};
}

asio::awaitable<void> HikvisionControlClient::setMicrophone(bool on) {
  const std::string statePath = endpoint("audio_state");
  const VendorResponse current = co_await get(statePath);
  if (!ok(current.status))
    throw VendorControlRefused("DeviceAudioCapture",
                               "the camera would not describe its audio settings before a change");
  // The ordered JSON type keeps members in the order in which the camera sent them. begin() below
  // is then the first member of the document, not the alphabetically first.
  OJson doc = OJson::parse(current.body);
  if (!doc.is_object()) throw VendorControlRefused("DeviceAudioCapture", "unreadable audio settings");
  // Must come before begin() is dereferenced, as an empty object has no first member.
  if (doc.empty()) throw VendorControlRefused("DeviceAudioCapture", "unreadable audio settings");
  auto first = doc.begin();
  // With a wrapper object, {"W":{"enabled":false,"v":1}} becomes {"W":{"enabled":true,"v":1}} when
  // switching on. In a flat document the first member is no object, and "enabled" is set at the
  // top. In both cases the key is added if it was missing.
  if (first->is_object())
    (*first)["enabled"] = on;
  else
    doc["enabled"] = on;
  VendorRequest put;
  put.method = "PUT";
  put.url = urlFor(statePath);
  put.body = doc.dump();
  put.contentType = "application/json";
  const VendorResponse r = co_await exchange_(put);
  if (!ok(r.status)) {
    VendorRefusalDetails d;
    d.code = r.status;
    throw VendorControlRefused("DeviceAudioCapture",
                               "the camera rejected the change (HTTP " + std::to_string(r.status) + ")", d);
  }
}

}  // namespace kep
