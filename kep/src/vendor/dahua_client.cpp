/*
 * Reads and switches the white light and the microphone of a Dahua camera over HTTP GET requests
 * whose paths and field names come from a JSON profile. Replies are key=value lines, which
 * parseKeyValueLines turns into a list that the read and write methods search by exact key.
 * setSpotlight depends on readSpotlight, which leaves the lamp's indices, or the switch to coaxial
 * control, in members of the client. Refused sign-ins on the read paths go through
 * refuseWithLockout, which records a rest for the host in VendorLockout before it throws. Other
 * failed writes throw VendorControlRefused carrying the HTTP status.
 */
#include "cameras/vendor_lockout.h"
#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "vendor/vendor_clients.h"

namespace kep {

namespace asio = boost::asio;

namespace {

bool ok(int status) { return status >= 200 && status <= 299; }

// Accepts an optional minus sign and digits, after trimming, and gives nullopt for anything else.
// The limit of nine characters keeps std::stoi inside the range of a 32-bit int, so it can't throw
// here: "-12" gives -12, while "-", "+5" and "4294967296" give nullopt.
std::optional<int> integerOf(std::string_view t) {
  t = nv::text::trim(t);
  if (t.empty() || t.size() > 9) return std::nullopt;
  std::size_t i = t.front() == '-' ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  return std::stoi(std::string(t));
}

// The result points into entries, so it is valid only while that vector lives unchanged. Null
// means the key is absent; a key with an empty value still gives a pointer.
const std::string* valueOf(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view key) {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// table.Lighting_V2[c][p][l].Mode: the three indices.
std::optional<std::array<int, 3>> lightingModeKey(std::string_view key) {
  constexpr std::string_view head = "table.Lighting_V2";
  constexpr std::string_view tail = ".Mode";
  // The key must be strictly longer than head and tail together. This keeps the length computed
  // for rest below from wrapping around.
  if (!nv::text::startsWith(key, head) || key.size() <= head.size() + tail.size() ||
      key.substr(key.size() - tail.size()) != tail)
    return std::nullopt;
  // For "table.Lighting_V2[0][1][2].Mode" this leaves "[0][1][2]", and each pass of the loop
  // strips one bracket pair, giving {0, 1, 2}.
  std::string_view rest = key.substr(head.size(), key.size() - head.size() - tail.size());
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) {
    if (rest.empty() || rest.front() != '[') return std::nullopt;
    const auto close = rest.find(']');
    // The text starts with '[', so a closing bracket at position 1 means an empty index "[]".
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view digits = rest.substr(1, close - 1);
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    // Six digits at most, so std::stoi can't overflow.
    if (digits.size() > 6) return std::nullopt;
    out[i] = std::stoi(std::string(digits));
    rest.remove_prefix(close + 1);
  }
  // Text left after the third index means a deeper or different key, such as one with a fourth
  // index, and it is not a match.
  if (!rest.empty()) return std::nullopt;
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "<field>"\s*:\s*(\d+), the field taken literally.
std::optional<int> lockSeconds(std::string_view body, const std::string& field) {
  const std::string needle = "\"" + field + "\"";
  // An occurrence that isn't followed by a colon and a digit is skipped and the search goes on, so
  // the same quoted word used as a value earlier in the body does no harm. With field "left", the
  // body {"a":"left","left" : 30} gives 30.
  for (std::size_t at = body.find(needle); at != std::string_view::npos; at = body.find(needle, at + 1)) {
    std::size_t p = at + needle.size();
    while (p < body.size() && isBlank(body[p])) ++p;
    if (p >= body.size() || body[p] != ':') continue;
    ++p;
    while (p < body.size() && isBlank(body[p])) ++p;
    const std::size_t start = p;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p;
    // No digit after the colon, for example a quoted number or null: try the next occurrence.
    if (p == start) continue;
    // Ten or more digits could overflow std::stoi. The search ends here, and the caller then locks
    // without a stated duration.
    if (p - start > 9) return std::nullopt;
    return std::stoi(std::string(body.substr(start, p - start)));
  }
  return std::nullopt;
}

}  // namespace

// Splits at the first '=' of a line, so "a=b=c" gives key "a" and value "b=c". Lines without '='
// are dropped. Keys are unique in the result: a repeated key keeps its first position but takes
// the last value. Order matters to readSpotlight, which falls back on the first matching lamp.
std::vector<std::pair<std::string, std::string>> parseKeyValueLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // start may equal the size after a trailing line break; the last line is then empty and the loop
  // ends at the break below.
  while (start <= text.size()) {
    // Either character ends a line, so "\r\n" yields an extra empty line, which has no '=' and is
    // ignored.
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string key(nv::text::trim(line.substr(0, eq)));
      std::string value(nv::text::trim(line.substr(eq + 1)));
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
      if (it != out.end())
        it->second = std::move(value);
      else
        out.emplace_back(std::move(key), std::move(value));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

DahuaControlClient::DahuaControlClient(std::string host, int channel, VendorHttp exchange, nlohmann::json profile)
    : VendorControlClient(std::move(host)),
      channel_(channel),
      exchange_(std::move(exchange)),
      profile_(std::move(profile)) {}

// Looks up endpoints.<name> in the profile and fills in the values. A missing entry and a filled
// text that isCameraPath rejects are both reported as a gap in the profile, before a request is
// sent.
std::string DahuaControlClient::endpoint(const std::string& name,
                                         const std::vector<std::pair<std::string, std::string>>& values) const {
  const auto path = profile::text(profile_, "endpoints." + name);
  if (!path) throw VendorControlRefused(name, profileGapMessage(name));
  const std::string filled = fillTextTemplate(*path, values);
  if (!isCameraPath(filled)) throw VendorControlRefused(name, profileGapMessage(name));
  return filled;
}

// Does not look at the status; each caller decides what a refusal means. The path is held by
// reference, so it must outlive the awaited call.
asio::awaitable<VendorResponse> DahuaControlClient::get(const std::string& path) {
  VendorRequest r;
  r.url = urlFor(path);
  co_return co_await exchange_(r);
}

// Never returns: both branches end in a throw, so callers need no return after it. The lock is
// recorded first, because the throw would otherwise skip it. It is kept by host, not in this
// object, and audioInputCount consults it before sending a request.
void DahuaControlClient::refuseWithLockout(const std::string& what, const VendorResponse& answer) {
  std::optional<int> seconds;
  // The profile names the field that holds the remaining seconds. Without that name, or without a
  // readable number in the body, the host is locked with no explicit duration and the message
  // gives only the HTTP status.
  if (const auto field = profile::text(profile_, "lockout.remaining_lock_field"))
    seconds = lockSeconds(answer.body, *field);
  if (seconds)
    VendorLockout::lock(host_, std::chrono::seconds(*seconds));
  else
    VendorLockout::lock(host_);
  VendorRefusalDetails d;
  d.code = answer.status;
  if (seconds) {
    d.lockedFor = std::chrono::seconds(*seconds);
    d.signInRefused = true;
    throw VendorControlRefused(what,
                               "the camera has locked sign-ins for another " + std::to_string(*seconds) +
                                   " s after failed attempts; the password may be correct",
                               d);
  }
  throw VendorControlRefused(what, "the camera refused the sign-in (HTTP " + std::to_string(answer.status) + ")", d);
}

// A 2xx status alone counts as an answer; the body is not read. The request uses coaxial channel
// 1, not channel_, as does the write in setSpotlight.
asio::awaitable<bool> DahuaControlClient::coaxialLampAnswers() {
  const std::string path = endpoint("coaxial_status", {{"COAX_CHANNEL", "1"}});
  const VendorResponse r = co_await get(path);
  co_return ok(r.status);
}

// Nullopt means no lamp was found. Besides the state, it sets coaxial_, lightProfile_ and
// lightIndex_, which setSpotlight needs to build its request.
asio::awaitable<std::optional<SpotlightState>> DahuaControlClient::readSpotlight() {
  const std::string path = endpoint("lighting_read");
  const VendorResponse r = co_await get(path);
  // Must come before the general failure test, or a refused sign-in would be taken for a model
  // without this lighting table and trigger another request.
  if (r.status == 401 || r.status == 403) refuseWithLockout("Lighting_V2", r);
  if (!ok(r.status)) {
    // The lighting table isn't available, so later writes go through the coaxial command.
    coaxial_ = true;
    const bool lamp = co_await coaxialLampAnswers();
    // The lamp exists but its state was not parsed, so a default state is returned without mode or
    // brightness taken from the camera.
    if (lamp) co_return SpotlightState{};
    co_return std::nullopt;
  }
  const auto entries = parseKeyValueLines(r.body);
  const auto typeField = profile::text(profile_, "spotlight_states.light_type_field");
  const auto whiteValue = profile::text(profile_, "spotlight_states.white_light_value");
  // first is the first lamp of this channel, chosen the first one whose type field equals the
  // profile's white light value. The white one wins; first is used when no type matches or the
  // profile names no type.
  std::optional<std::pair<std::array<int, 3>, std::string>> first, chosen;
  for (const auto& [key, value] : entries) {
    const auto idx = lightingModeKey(key);
    if (!idx || (*idx)[0] != channel_) continue;
    if (!first) first = std::make_pair(*idx, value);
    if (typeField && whiteValue) {
      // Cuts the five characters of ".Mode", which lightingModeKey has already proved to be there.
      // The type is a sibling key: "table.Lighting_V2[0][0][1].Mode" leads to
      // "table.Lighting_V2[0][0][1]." plus the type field.
      const std::string prefix = key.substr(0, key.size() - 5);
      const std::string* type = valueOf(entries, prefix + "." + *typeField);
      if (type && *type == *whiteValue) {
        chosen = std::make_pair(*idx, value);
        break;
      }
    }
  }
  if (!chosen) chosen = first;
  if (!chosen) co_return std::nullopt;
  const auto [idx, mode] = *chosen;
  // Remember which entry was read, so that a write addresses the same lamp.
  lightProfile_ = idx[1];
  lightIndex_ = idx[2];
  SpotlightState s;
  s.on = lampIsOn(mode, profile::text(profile_, "spotlight_states.mode_auto"),
                  profile::text(profile_, "spotlight_states.mode_off").value_or("Off"));
  const std::string base = "table.Lighting_V2[" + std::to_string(idx[0]) + "][" + std::to_string(idx[1]) + "][" +
                           std::to_string(idx[2]) + "]";
  // A missing key leaves brightness untouched, and text that isn't a number gives nullopt.
  if (const std::string* b = valueOf(entries, base + ".MiddleLight[0].Light")) s.brightness = integerOf(*b);
  s.mode = mode;
  co_return s;
}

asio::awaitable<void> DahuaControlClient::setSpotlight(bool on) {
  // Reads first on each call, because this settles which of the two control paths applies and
  // which lamp is addressed.
  const auto state = co_await readSpotlight();
  if (!state) throw VendorControlRefused("Lighting_V2", "this model published no white light to switch");
  // Coaxial control sends one IO value for on or off and returns here, so mode and brightness
  // don't apply to it.
  if (coaxial_) {
    const auto* io = profile::at(profile_, on ? "spotlight_states.coaxial_io.on" : "spotlight_states.coaxial_io.off");
    if (!io)
      throw VendorControlRefused("coaxialControlIO",
                                 "the profile carries no coaxial IO values; see data/vendor-controls.json");
    const std::string path = endpoint("coaxial_control", {{"COAX_CHANNEL", "1"}, {"IO", profile::jsonText(*io)}});
    const VendorResponse r = co_await get(path);
    if (!ok(r.status)) {
      VendorRefusalDetails d;
      d.code = r.status;
      throw VendorControlRefused("coaxialControlIO",
                                 "the camera rejected the change (HTTP " + std::to_string(r.status) + ")", d);
    }
    co_return;
  }
  const auto mode = profile::text(profile_, on ? "spotlight_states.mode_on" : "spotlight_states.mode_off");
  const auto query = profile::text(profile_, "spotlight_states.set_query");
  // Checked before anything is sent: without both the mode and the query, no write is attempted.
  if (!mode || !query)
    throw VendorControlRefused(
        "Lighting_V2", "the profile carries no verified state values for this switch; see data/vendor-controls.json");
  std::vector<std::pair<std::string, std::string>> values{
      {"CHANNEL", std::to_string(channel_)},
      {"PROFILE", lightProfile_ ? std::to_string(*lightProfile_) : std::string()},
      {"LIGHT", lightIndex_ ? std::to_string(*lightIndex_) : std::string()},
      {"MODE", *mode}};
  std::string path = fillTextTemplate(*query, values);
  if (on) {
    int brightness = 100;
    const bool preserve = profile::boolean(profile_, "spotlight_states.brightness.preserve").value_or(false);
    // A stored brightness of 0 is not kept, since the lamp would be switched on without light.
    // With preserve set, 40 stays 40, while 0 or an unknown brightness takes the profile's
    // fallback, or 100 if it has none. Without preserve, the stored brightness is ignored.
    if (preserve && state->brightness && *state->brightness != 0)
      brightness = *state->brightness;
    else if (auto f = profile::number(profile_, "spotlight_states.brightness.fallback"))
      brightness = static_cast<int>(*f);
    if (const auto bq = profile::text(profile_, "spotlight_states.set_brightness_query")) {
      values.emplace_back("BRIGHT", std::to_string(brightness));
      // Appended to the same path, so mode and brightness reach the camera in one request.
      path += fillTextTemplate(*bq, values);
    }
  }
  const VendorResponse r = co_await get(path);
  if (!ok(r.status)) {
    VendorRefusalDetails d;
    d.code = r.status;
    throw VendorControlRefused("Lighting_V2",
                               r.status == 401 || r.status == 403
                                   ? std::string("the sign-in was refused")
                                   : "the camera rejected the change (HTTP " + std::to_string(r.status) + ")",
                               d);
  }
}

// Builds the key for one audio format on this channel. It has to equal the key in the camera's
// reply exactly, since valueOf compares whole strings.
std::string DahuaControlClient::audioField(const std::string& format) const {
  return fillTextTemplate(profile::text(profile_, "microphone.field_pattern").value_or(""),
                          {{"CHANNEL", std::to_string(channel_)}, {"FORMAT", format}});
}

std::vector<std::string> DahuaControlClient::audioFormats() const {
  return profile::texts(profile_, "microphone.formats").value_or(std::vector<std::string>{});
}

// Nullopt means the count is unknown, which differs from a count of 0: only 0 makes readMicrophone
// report no microphone. A profile without this endpoint or field gives nullopt without a request.
asio::awaitable<std::optional<int>> DahuaControlClient::audioInputCount() {
  const auto name = profile::text(profile_, "microphone.audio_input_count.endpoint");
  const auto field = profile::text(profile_, "microphone.audio_input_count.field");
  const auto path = name ? profile::text(profile_, "endpoints." + *name) : std::nullopt;
  if (!path || !field) co_return std::nullopt;
  // While the host is resting after a refused sign-in, no request is made from here.
  if (VendorLockout::remaining(host_)) co_return std::nullopt;
  const VendorResponse r = co_await get(*path);
  const auto lockField = profile::text(profile_, "lockout.remaining_lock_field");
  if (r.status == 401) refuseWithLockout("devAudioInput", r);
  if (r.status == 403) {
    // A 403 is treated as a lockout only if the body contains the quoted lock field; otherwise the
    // rest kept for this host is cleared and the count stays unknown.
    if (lockField && nv::text::contains(r.body, "\"" + *lockField + "\"")) refuseWithLockout("devAudioInput", r);
    // A plain 403 answers a permission, not a sign-in.
    if (VendorLockout::clear(host_)) nv::coreLog("vendor dahua: audio input count refused (403); no rest kept");
  }
  std::optional<int> count;
  if (ok(r.status)) {
    const auto entries = parseKeyValueLines(r.body);
    if (const std::string* v = valueOf(entries, *field)) count = integerOf(*v);
  }
  if (!count)
    nv::coreLog("vendor dahua: audio input count not given (HTTP " + std::to_string(r.status) +
                "); the encoder decides");
  co_return count;
}

asio::awaitable<std::optional<MicrophoneState>> DahuaControlClient::readMicrophone() {
  const auto formats = audioFormats();
  if (formats.empty()) co_return std::nullopt;
  const auto count = co_await audioInputCount();
  // An empty optional does not compare equal to 0, so an unknown count goes on to the encoder
  // read.
  if (count == 0) {
    nv::coreLog("vendor dahua: the camera counts no audio input; no microphone");
    co_return std::nullopt;
  }
  const std::string path = endpoint("encode_read");
  const VendorResponse r = co_await get(path);
  if (r.status == 401 || r.status == 403) refuseWithLockout("Encode", r);
  if (!ok(r.status)) co_return std::nullopt;
  const auto entries = parseKeyValueLines(r.body);
  // The first format in profile order that the camera lists decides the state; later ones are not
  // compared. A value other than the profile's "on" text, or "true" by default, reads as off.
  for (const auto& format : formats) {
    if (const std::string* v = valueOf(entries, audioField(format))) {
      co_return MicrophoneState{
          *v == profile::text(profile_, "microphone.values.on").value_or("true"),
          profile::text(profile_, "microphone.semantic").value_or("include_microphone_audio_in_encoded_stream")};
    }
  }
  co_return std::nullopt;
}

// Reads the encoder configuration first, so that only formats this camera lists are written.
asio::awaitable<void> DahuaControlClient::setMicrophone(bool on) {
  const std::string readPath = endpoint("encode_read");
  const VendorResponse r = co_await get(readPath);
  if (r.status == 401 || r.status == 403) refuseWithLockout("Encode", r);
  if (!ok(r.status)) {
    VendorRefusalDetails d;
    d.code = r.status;
    throw VendorControlRefused(
        "Encode", "the camera did not return its encoder configuration (HTTP " + std::to_string(r.status) + ")", d);
  }
  const auto entries = parseKeyValueLines(r.body);
  std::vector<std::string> present;
  for (const auto& format : audioFormats())
    if (valueOf(entries, audioField(format))) present.push_back(format);
  const auto writeParam = profile::text(profile_, "microphone.write_param");
  if (present.empty() || !writeParam)
    throw VendorControlRefused("Encode",
                               "this model published no audio format to switch; see data/vendor-controls.json");
  const std::string value = on ? profile::text(profile_, "microphone.values.on").value_or("true")
                               : profile::text(profile_, "microphone.values.off").value_or("false");
  std::string path = endpoint("encode_write");
  // Adds one parameter per format found, so two present formats give two parameters in a single
  // request and are switched together.
  for (const auto& format : present)
    path +=
        fillTextTemplate(*writeParam, {{"CHANNEL", std::to_string(channel_)}, {"FORMAT", format}, {"VALUE", value}});
  const VendorResponse w = co_await get(path);
  if (!ok(w.status)) {
    VendorRefusalDetails d;
    d.code = w.status;
    throw VendorControlRefused("Encode", "the camera rejected the change (HTTP " + std::to_string(w.status) + ")", d);
  }
}

}  // namespace kep
