/*
 * Switches and reads a camera's light and microphone over HTTP, with paths, method names and
 * parameter words taken from a profile. The light goes through `lightControl`, which posts JSON;
 * the microphone uses a parameter list answered in plain `key=value` lines. Reading gives none for
 * a status outside 2xx or a missing value, while a refused switch throws `VendorControlRefused`; a
 * missing endpoint throws in both. `lightId_` is carried between calls: `readSpotlight` fills it
 * and `setSpotlight` needs it.
 */
#include "nv_core/text/text.h"
#include "vendor/vendor_clients.h"

namespace kep {

namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;

namespace {

bool ok(int status) { return status >= 200 && status <= 299; }

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The word after "<key>=" on the first line that begins with the key, taken literally.
std::optional<std::string> parameterWord(std::string_view body, const std::string& key) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    // The "=" must follow at once, so a longer name that begins with the key does not match; the
    // length test comes first and keeps the index in range.
    if (line.size() > key.size() && nv::text::startsWith(line, key) && line[key.size()] == '=') {
      std::size_t p = key.size() + 1;
      const std::size_t wordStart = p;
      while (p < line.size() && isWordChar(line[p])) ++p;
      // The word ends at the first other character, so a carriage return after "yes" is left out.
      // With nothing after the "=" the search goes on to later lines.
      if (p > wordStart) return std::string(line.substr(wordStart, p - wordStart));
    }
    if (end == body.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

AxisControlClient::AxisControlClient(std::string host, VendorHttp exchange, nlohmann::json profile)
    : VendorControlClient(std::move(host)), exchange_(std::move(exchange)), profile_(std::move(profile)) {}

std::string AxisControlClient::url(const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& query) const {
  std::string out = urlFor(path);
  if (!query.empty()) out += "?" + formQuery(query);
  return out;
}

std::string AxisControlClient::endpoint(const std::string& name) const {
  const auto path = profile::text(profile_, "endpoints." + name);
  // A path that fails `isCameraPath` counts as a gap like an absent one, and no request is sent to
  // it.
  if (!path || !isCameraPath(*path)) throw VendorControlRefused(name, profileGapMessage(name));
  return *path;
}

std::string AxisControlClient::lightMethod(const std::string& name) const {
  const auto method = profile::text(profile_, "light_methods." + name);
  // An absent method name has no default, unlike the API version, and throws before its request is
  // sent.
  if (!method) throw VendorControlRefused("lightcontrol", profileGapMessage(name, "light method"));
  return *method;
}

asio::awaitable<std::optional<OJson>> AxisControlClient::lightControl(const OJson& request) {
  VendorRequest r;
  r.method = "POST";
  r.url = url(endpoint("light_control"), {});
  r.body = request.dump();
  r.contentType = "application/json";
  const VendorResponse answer = co_await exchange_(r);
  if (!ok(answer.status)) co_return std::nullopt;
  OJson doc = OJson::parse(answer.body, nullptr, false);
  // An answer that is not JSON gives none; JSON of another shape throws below. An object may still
  // hold an "error", which is the caller's to check.
  if (doc.is_discarded()) co_return std::nullopt;
  if (!doc.is_object()) throw VendorControlRefused("lightcontrol", "the light service's answer is no JSON object");
  co_return doc;
}

asio::awaitable<std::optional<SpotlightState>> AxisControlClient::readSpotlight() {
  OJson request = {{"apiVersion", profile::text(profile_, "light_methods.api_version").value_or("1.0")},
                   {"method", lightMethod("discover")},
                   {"params", OJson::object()}};
  const auto answer = co_await lightControl(request);
  if (!answer) co_return std::nullopt;
  const OJson* items = nullptr;
  // The list may lie under "data" or at the top level; the pointer stays valid because `answer`
  // lives to the end of the coroutine.
  if (auto d = answer->find("data"); d != answer->end() && d->is_object() && d->contains("items"))
    items = &(*d)["items"];
  else if (auto i = answer->find("items"); i != answer->end())
    items = &*i;
  if (!items || !items->is_array() || items->empty() || !items->front().is_object()) co_return std::nullopt;
  const OJson& light = items->front();
  auto id = light.find("lightID");
  if (id == light.end() || id->is_null()) co_return std::nullopt;
  // A number is kept as its JSON text, 3 as "3", and later sent as a string. Only the first light
  // listed is used.
  lightId_ = id->is_string() ? id->get<std::string>() : id->dump();
  SpotlightState s;
  if (auto st = light.find("lightState"); st != light.end() && st->is_boolean()) s.on = st->get<bool>();
  // Truncated, not rounded: 74.9 gives 74.
  if (auto in = light.find("intensity"); in != light.end() && in->is_number())
    s.brightness = static_cast<int>(in->get<double>());
  co_return s;
}

asio::awaitable<void> AxisControlClient::setSpotlight(bool on) {
  // Asks the camera only while no id is known; later calls reuse it.
  if (!lightId_) co_await readSpotlight();
  if (!lightId_) throw VendorControlRefused("lightcontrol", "the camera listed no light to switch");
  OJson request = {{"apiVersion", profile::text(profile_, "light_methods.api_version").value_or("1.0")},
                   {"method", lightMethod(on ? "on" : "off")},
                   {"params", {{"lightID", *lightId_}}}};
  const auto answer = co_await lightControl(request);
  // A 2xx answer can still carry a refusal in its "error" member.
  if (answer && !answer->contains("error")) co_return;
  std::string message = "the camera rejected the change";
  if (answer) {
    // An answer that gets this far has "error", which indexing a const object requires.
    const auto& e = (*answer)["error"];
    if (e.is_object() && e.contains("message") && !e["message"].is_null())
      message = e["message"].is_string() ? e["message"].get<std::string>() : e["message"].dump();
  }
  throw VendorControlRefused("lightcontrol", message);
}

asio::awaitable<std::optional<MicrophoneState>> AxisControlClient::readMicrophone() {
  VendorRequest r;
  r.url = url(endpoint("parameters"),
              {{"action", "list"}, {"group", profile::text(profile_, "microphone_params.group").value_or("Audio")}});
  const VendorResponse answer = co_await exchange_(r);
  if (!ok(answer.status)) co_return std::nullopt;
  const std::string key = profile::text(profile_, "microphone_params.enabled_key").value_or("root.Audio.A0.Enabled");
  const auto word = parameterWord(answer.body, key);
  if (!word) co_return std::nullopt;
  // Compared exactly, case included; any other word reads as off.
  co_return MicrophoneState{*word == profile::text(profile_, "microphone_params.on").value_or("yes"),
                            "audio_input_enabled"};
}

asio::awaitable<void> AxisControlClient::setMicrophone(bool on) {
  const std::string key = profile::text(profile_, "microphone_params.enabled_key").value_or("root.Audio.A0.Enabled");
  const std::string value = on ? profile::text(profile_, "microphone_params.on").value_or("yes")
                               : profile::text(profile_, "microphone_params.off").value_or("no");
  VendorRequest r;
  r.url = url(endpoint("parameters"), {{"action", "update"}, {key, value}});
  const VendorResponse answer = co_await exchange_(r);
  // The status alone is not enough: a 200 whose body lacks "OK" is treated as a refusal, and its
  // status still goes into the details.
  if (ok(answer.status) && nv::text::contains(nv::text::upper(answer.body), "OK")) co_return;
  VendorRefusalDetails d;
  d.code = answer.status;
  throw VendorControlRefused(
      "param.cgi",
      answer.status == 401 || answer.status == 403 ? "the sign-in was refused" : "the camera rejected the change", d);
}

}  // namespace kep
