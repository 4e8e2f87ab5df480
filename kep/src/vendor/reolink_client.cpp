#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "nv_core/logging.h"
#include "vendor/label_pattern.h"
#include "nv_core/onvif/text_util.h"
#include "vendor/vendor_clients.h"

namespace kep {

namespace asio = boost::asio;
using OJson = nlohmann::ordered_json;

namespace {

const OJson* member(const OJson& o, std::string_view dotted) {
  const OJson* node = &o;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    const std::string part(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end() || it->is_null()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

std::optional<std::string> textOf(const OJson* v) {
  if (!v) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : v->dump();
}

std::optional<long long> intOf(const OJson* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<long long>();
  if (v->is_number_float()) return static_cast<long long>(v->get<double>());
  if (v->is_string()) {
    try {
      std::size_t used = 0;
      const long long n = std::stoll(v->get<std::string>(), &used);
      if (used == v->get<std::string>().size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

OJson toOrdered(const nlohmann::json& j) { return OJson::parse(j.dump()); }

bool listHolds(const std::optional<std::vector<std::string>>& list, const std::string& whole) {
  return list && std::find(list->begin(), list->end(), whole) != list->end();
}

std::string_view positionKey(nv::OsdCorner c) {
  switch (c) {
    case nv::OsdCorner::topLeft: return "UpperLeft";
    case nv::OsdCorner::topRight: return "UpperRight";
    case nv::OsdCorner::bottomLeft: return "LowerLeft";
    case nv::OsdCorner::bottomRight: return "LowerRight";
  }
  return "LowerRight";
}

// The profile's pattern, searched in the camera's label without a backtracking engine; a pattern the hub cannot
// read matches nothing.
bool patternFinds(const std::string& pattern, const std::string& label) {
  const auto found = patternSearch(pattern, label);
  if (!found) nv::coreLog("osd reolink: the profile's factory label pattern is not one the hub reads; the channel label form");
  return found.value_or(false);
}

std::optional<std::string> deviceInfoText(const OJson* v) {
  auto t = textOf(v);
  if (!t) return std::nullopt;
  std::string trimmed(nv::text::trim(*t));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

OJson fillJsonTemplate(const OJson& value, const std::vector<std::pair<std::string, OJson>>& values) {
  if (value.is_object()) {
    OJson out = OJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = fillJsonTemplate(it.value(), values);
    return out;
  }
  if (value.is_array()) {
    OJson out = OJson::array();
    for (const auto& e : value) out.push_back(fillJsonTemplate(e, values));
    return out;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
      const std::string key = s.substr(1, s.size() - 2);
      for (const auto& [k, v] : values)
        if (k == key) return v;
    }
  }
  return value;
}

bool looksUnsupported(const VendorControlRefused& r) {
  const std::string low = nv::text::lower(r.message());
  return nv::text::contains(low, "ability") || nv::text::contains(low, "not support");
}

ReolinkControlClient::ReolinkControlClient(asio::any_io_executor executor, std::string host,
                                           std::optional<std::string> username, std::optional<std::string> password,
                                           int channel, VendorPost post, nlohmann::json profile)
    : VendorControlClient(std::move(host)),
      executor_(std::move(executor)),
      username_(std::move(username)),
      password_(std::move(password)),
      channel_(channel),
      post_(std::move(post)),
      profile_(std::move(profile)) {}

std::string ReolinkControlClient::commandUrl(const std::string& name, const std::string& path) const {
  std::vector<std::pair<std::string, std::string>> q{{"cmd", name}};
  if (token_) q.emplace_back("token", *token_);
  if (queryCredentials_) {
    q.emplace_back("user", username_.value_or(""));
    q.emplace_back("password", password_.value_or(""));
  }
  return urlFor(path) + "?" + formQuery(q);
}

bool ReolinkControlClient::isLockedAnswer(const std::string& message) const {
  const auto locked = profile::texts(profile_, "answers.sign_in_locked");
  if (!locked) return false;
  return std::any_of(locked->begin(), locked->end(),
                     [&](const std::string& t) { return !t.empty() && nv::text::contains(message, t); });
}

VendorControlRefused ReolinkControlClient::refusalFor(const std::string& name, const std::string& message,
                                                      std::optional<int> code) {
  const bool locked = isLockedAnswer(message);
  const bool ended =
      name != "Login" && name != "Logout" && listHolds(profile::texts(profile_, "answers.session_expired"), message);
  if (ended) {
    endpoint_.reset();
    token_.reset();
    queryCredentials_ = false;
  }
  const bool refused = locked || listHolds(profile::texts(profile_, "answers.sign_in_refused"), message);
  VendorRefusalDetails d;
  d.code = code;
  d.sessionEnded = ended;
  d.signInRefused = refused;
  return VendorControlRefused(name, message, d);
}

asio::awaitable<OJson> ReolinkControlClient::post(std::string path, std::string name, const OJson& list,
                                                  std::optional<std::string> endpointOverride) {
  const std::string url = commandUrl(name, endpointOverride.value_or(path));
  const std::string body = list.dump();
  const std::string text = co_await post_(url, body);
  const OJson answer = OJson::parse(text, nullptr, false);
  if (answer.is_discarded()) throw VendorControlRefused(name, "not this endpoint (" + path + ")");
  if (answer.is_array() && !answer.empty() && answer.front().is_object()) {
    const OJson& entry = answer.front();
    const long long code = intOf(member(entry, "code")).value_or(0);
    if (code == 0) co_return entry;
    const std::string message = textOf(member(entry, "error.detail")).value_or("refused");
    std::optional<int> rsp;
    if (const auto* r = member(entry, "error.rspCode"); r && r->is_number_integer()) rsp = r->get<int>();
    throw refusalFor(name, message, rsp);
  }
  throw VendorControlRefused(name, "unreadable answer");
}

asio::awaitable<OJson> ReolinkControlClient::postValue(std::string path, std::string name,
                                                       const OJson& list, std::optional<std::string> endpointOverride) {
  const OJson entry = co_await post(path, name, list, std::move(endpointOverride));
  const OJson* v = member(entry, "value");
  co_return v && v->is_object() ? *v : OJson::object();
}

asio::awaitable<void> ReolinkControlClient::signIn(Call& call, const std::string& name) {
  if (call.generation != generation_) throw VendorClientClosed(name, call.afterWrite);
  if (endpoint_) co_return;
  std::optional<VendorControlRefused> withCode, withoutCode;
  std::exception_ptr other;
  auto failedWith = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const VendorControlRefused& r) {
      if (r.code())
        withCode = r;
      else
        withoutCode = r;
    } catch (...) {
      other = std::current_exception();
    }
  };
  auto stopping = [](const VendorControlRefused& r) {
    nv::coreLog("reolink: the camera refused the sign-in (" + r.message() + "); no other way in is tried");
  };
  const auto paths = profile::texts(profile_, "endpoints").value_or(std::vector<std::string>{"/cgi-bin/api.cgi"});
  for (const auto& path : paths) {
    OJson login = OJson::array();
    login.push_back({{"cmd", "Login"},
                     {"action", 0},
                     {"param", {{"User", {{"Version", "0"},
                                          {"userName", username_.value_or("")},
                                          {"password", password_.value_or("")}}}}}});
    std::optional<std::string> token;
    std::optional<VendorControlRefused> loginRefusal;
    std::exception_ptr failed;
    try {
      const OJson value = co_await postValue(path, "Login", login);
      if (const auto* t = member(value, "Token.name"); t && t->is_string() && !t->get<std::string>().empty())
        token = t->get<std::string>();
    } catch (const VendorControlRefused& r) {
      failed = std::current_exception();
      if (r.code() && (r.signInRefused() || r.code() == 401)) loginRefusal = r;
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) failedWith(failed);
    if (token) {
      if (call.generation == generation_) {
        endpoint_ = path;
        token_ = token;
        co_return;
      }
      co_await logoutIfMapped(path, *token);
      throw VendorClientClosed(name, call.afterWrite);
    }
    if (loginRefusal && isLockedAnswer(loginRefusal->message())) {
      stopping(*loginRefusal);
      break;
    }
    if (profile::text(profile_, "authentication_fallback") == std::optional<std::string>("query_credentials")) {
      queryCredentials_ = true;
      OJson devInfo = OJson::array();
      devInfo.push_back({{"cmd", "GetDevInfo"}, {"action", 0}, {"param", OJson::object()}});
      std::exception_ptr fallbackFailed;
      try {
        co_await postValue(path, "GetDevInfo", devInfo, path);
      } catch (...) {
        fallbackFailed = std::current_exception();
      }
      if (!fallbackFailed) {
        if (call.generation == generation_) {
          endpoint_ = path;
          co_return;
        }
        queryCredentials_ = false;
        throw VendorClientClosed(name, call.afterWrite);
      }
      queryCredentials_ = false;
      failedWith(fallbackFailed);
      const std::optional<VendorControlRefused> decisive = loginRefusal ? loginRefusal : withCode;
      if (decisive && (decisive->signInRefused() || decisive->code() == 401)) {
        stopping(*decisive);
        break;
      }
      continue;
    }
    if (loginRefusal) {
      stopping(*loginRefusal);
      break;
    }
  }
  if (withCode) throw *withCode;
  if (other) std::rethrow_exception(other);
  if (withoutCode) throw *withoutCode;
  throw VendorControlRefused("Login", "no answer");
}

asio::awaitable<OJson> ReolinkControlClient::command(std::string name, OJson list, Call& call) {
  co_await signIn(call, name);
  if (call.generation != generation_ || !endpoint_) throw VendorClientClosed(name, call.afterWrite);
  if (nv::text::startsWith(name, "Set")) call.afterWrite = true;
  const std::string path = *endpoint_;
  co_return co_await postValue(path, name, list);
}

asio::awaitable<OJson> ReolinkControlClient::commandEntry(std::string name, OJson list, Call& call) {
  co_await signIn(call, name);
  if (call.generation != generation_ || !endpoint_) throw VendorClientClosed(name, call.afterWrite);
  const std::string path = *endpoint_;
  co_return co_await post(path, name, list);
}

void ReolinkControlClient::close() {
  ++generation_;
  const auto path = std::move(endpoint_);
  const auto token = std::move(token_);
  endpoint_.reset();
  token_.reset();
  queryCredentials_ = false;
  if (path && token) {
    auto self = std::static_pointer_cast<ReolinkControlClient>(shared_from_this());
    asio::co_spawn(
        executor_,
        [self, p = *path, t = *token]() -> asio::awaitable<void> { co_await self->logoutIfMapped(p, t); },
        asio::detached);
  }
}

asio::awaitable<void> ReolinkControlClient::logoutIfMapped(std::string path, std::string token) {
  const auto* body = profile::at(profile_, "logout.body");
  if (body && body->is_array()) {
    co_await logout(std::move(path), std::move(token));
    co_return;
  }
  nv::coreLog("reolink: closing with no Logout in the mapping; the camera ends the session when its lease runs out");
}

asio::awaitable<void> ReolinkControlClient::logout(std::string path, std::string token) {
  std::optional<std::string> failedType;
  std::optional<std::string> unconfirmed;
  try {
    if (!isCameraPath(path)) throw VendorControlRefused("Logout", profileGapMessage("endpoints"));
    const std::string url = urlFor(path) + "?" + formQuery({{"cmd", "Logout"}, {"token", token}});
    const std::string body = profile::at(profile_, "logout.body")->dump();
    const std::string text = co_await post_(url, body);
    const OJson answer = OJson::parse(text, nullptr, false);
    if (!answer.is_discarded() && answer.is_array() && !answer.empty() && answer.front().is_object() &&
        intOf(member(answer.front(), "code")).value_or(-1) == 0) {
      nv::coreLog("reolink: logged out on close");
    } else {
      std::optional<std::string> detail;
      if (!answer.is_discarded() && answer.is_array() && !answer.empty() && answer.front().is_object())
        detail = textOf(member(answer.front(), "error.detail"));
      unconfirmed = nv::text::replaceAll(detail.value_or("no answer the API documents"), token, "<token>");
    }
  } catch (const VendorTransportError&) {
    failedType = "VendorTransportError";
  } catch (const VendorControlRefused&) {
    failedType = "VendorControlRefused";
  } catch (const std::exception&) {
    failedType = "std::exception";
  }
  if (unconfirmed)
    nv::coreLog("reolink: the Logout on close was not confirmed (" + *unconfirmed +
                "); the camera ends the session when its lease runs out");
  if (failedType)
    nv::coreLog("reolink: the Logout on close did not reach the camera (" + *failedType +
                "); the camera ends the session when its lease runs out");
}

// ---- the white light ----

asio::awaitable<std::optional<SpotlightState>> ReolinkControlClient::readSpotlightOn(Call& call) {
  OJson list = OJson::array();
  list.push_back({{"cmd", "GetWhiteLed"}, {"action", 0}, {"param", {{"channel", channel_}}}});
  std::optional<OJson> value;
  std::exception_ptr failed;
  try {
    value = co_await command("GetWhiteLed", list, call);
  } catch (const VendorControlRefused& r) {
    if (!looksUnsupported(r)) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  if (!value) co_return std::nullopt;
  const OJson* led = member(*value, "WhiteLed");
  if (!led) co_return std::nullopt;
  SpotlightState s;
  s.on = intOf(member(*led, "state")).value_or(0) != 0;
  if (auto b = intOf(member(*led, "bright"))) s.brightness = static_cast<int>(*b);
  s.mode = textOf(member(*led, "mode"));
  co_return s;
}

asio::awaitable<std::optional<SpotlightState>> ReolinkControlClient::readSpotlight() {
  Call call = begin();
  co_return co_await readSpotlightOn(call);
}

asio::awaitable<void> ReolinkControlClient::setSpotlight(bool on) {
  Call call = begin();
  const auto* stateBody = profile::at(profile_, on ? "spotlight.states.on" : "spotlight.states.off");
  if (!stateBody)
    throw VendorControlRefused(
        "SetWhiteLed", "the profile carries no verified state body for this switch; see data/vendor-controls.json");
  const OJson body = toOrdered(*stateBody);
  std::optional<int> current;
  if (nv::text::contains(body.dump(), "\"[BRIGHT]\"") &&
      profile::boolean(profile_, "spotlight.brightness.preserve").value_or(false)) {
    std::optional<SpotlightState> state;
    try {
      state = co_await readSpotlightOn(call);
    } catch (const VendorClientClosed&) {
      throw;
    } catch (const std::exception&) {
      state.reset();
    }
    if (state) current = state->brightness;
  }
  int brightness = 100;
  if (current && *current != 0)
    brightness = *current;
  else if (auto f = profile::number(profile_, "spotlight.brightness.fallback"))
    brightness = static_cast<int>(*f);
  OJson list = OJson::array();
  list.push_back({{"cmd", "SetWhiteLed"},
                  {"param", fillJsonTemplate(body, {{"CHANNEL", OJson(channel_)}, {"BRIGHT", OJson(brightness)}})}});
  co_await command("SetWhiteLed", list, call);
}

// ---- the microphone ----

asio::awaitable<std::optional<OJson>> ReolinkControlClient::readEncoder(Call& call) {
  OJson list = OJson::array();
  list.push_back({{"cmd", "GetEnc"}, {"action", 1}, {"param", {{"channel", channel_}}}});
  std::optional<OJson> value;
  std::exception_ptr failed;
  try {
    value = co_await command("GetEnc", list, call);
  } catch (const VendorControlRefused& r) {
    if (!looksUnsupported(r)) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  if (!value) co_return std::nullopt;
  const OJson* enc = member(*value, "Enc");
  if (!enc || !enc->is_object()) co_return std::nullopt;
  co_return *enc;
}

asio::awaitable<std::optional<MicrophoneState>> ReolinkControlClient::readMicrophone() {
  Call call = begin();
  const auto enc = co_await readEncoder(call);
  if (!enc) co_return std::nullopt;
  co_return MicrophoneState{intOf(member(*enc, "audio")).value_or(0) != 0,
                            "include_microphone_audio_in_encoded_stream"};
}

asio::awaitable<void> ReolinkControlClient::setMicrophone(bool on) {
  Call call = begin();
  auto enc = co_await readEncoder(call);
  if (!enc)
    throw VendorControlRefused("SetEnc",
                               "the camera did not return its encoder configuration, and writing without it would "
                               "overwrite the picture settings");
  (*enc)["audio"] = on ? 1 : 0;
  OJson list = OJson::array();
  list.push_back({{"cmd", "SetEnc"}, {"param", {{"Enc", *enc}}}});
  co_await command("SetEnc", list, call);
}

// ---- device information ----

asio::awaitable<std::optional<VendorDeviceInfo>> ReolinkControlClient::readDeviceInfoOn(Call& call) {
  OJson list = OJson::array();
  list.push_back({{"cmd", "GetDevInfo"}, {"action", 0}, {"param", OJson::object()}});
  const OJson value = co_await command("GetDevInfo", list, call);
  const OJson* info = member(value, "DevInfo");
  if (!info) co_return std::nullopt;
  VendorDeviceInfo out;
  out.model = deviceInfoText(member(*info, "model"));
  out.firmware = deviceInfoText(member(*info, "firmVer"));
  out.hardware = deviceInfoText(member(*info, "hardVer"));
  out.serial = deviceInfoText(member(*info, "serial"));
  if (auto n = intOf(member(*info, "channelNum"))) out.channelCount = static_cast<int>(*n);
  co_return out;
}

asio::awaitable<std::optional<VendorDeviceInfo>> ReolinkControlClient::readDeviceInfo() {
  Call call = begin();
  co_return co_await readDeviceInfoOn(call);
}

// ---- the on-screen name ----

asio::awaitable<std::optional<ReolinkControlClient::OsdPair>> ReolinkControlClient::readOsd(Call& call) {
  OJson list = OJson::array();
  list.push_back({{"cmd", "GetOsd"}, {"action", 1}, {"param", {{"channel", channel_}}}});
  std::optional<OJson> entry;
  std::exception_ptr failed;
  try {
    entry = co_await commandEntry("GetOsd", list, call);
  } catch (const VendorControlRefused& r) {
    if (!looksUnsupported(r)) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  if (!entry) co_return std::nullopt;
  const OJson* now = member(*entry, "value.Osd");
  if (!now) co_return std::nullopt;
  OsdPair pair;
  pair.now = *now;
  if (const OJson* factory = member(*entry, "initial.Osd")) pair.factory = *factory;
  co_return pair;
}

asio::awaitable<std::optional<std::string>> ReolinkControlClient::deviceNameLabel(const std::optional<OJson>& factory,
                                                                                 Call& call) {
  const auto* deviceName = profile::at(profile_, "osd_name.device_name");
  if (!deviceName || !profile::at(profile_, "osd_name.device_name.set_body")) co_return std::nullopt;
  const auto pattern = profile::asText(profile_, "osd_name.device_name.applies_when_factory_channel_name_matches");
  const std::optional<std::string> label = factory ? textOf(member(*factory, "osdChannel.name")) : std::nullopt;
  if (pattern && label && patternFinds(*pattern, *label)) {
    const auto deviceLine = [&] {
      nv::coreLog("osd reolink: the device name form (factory label \"" + *label + "\")");
    };
    if (profile::boolean(profile_, "osd_name.device_name.single_channel_only") != std::optional<bool>(true)) {
      deviceLine();
      co_return label;
    }
    std::optional<int> count;
    std::optional<std::string> refusal;
    try {
      const auto info = co_await readDeviceInfoOn(call);
      if (info) count = info->channelCount;
    } catch (const VendorControlRefused& r) {
      refusal = r.message();
    }
    if (refusal) nv::coreLog("osd reolink: channel count not given (" + *refusal + ")");
    if (count == 1) {
      deviceLine();
      co_return label;
    }
    nv::coreLog("osd reolink: the channel label form (" + (count ? std::to_string(*count) : std::string("unknown")) +
                " channels share the device name)");
    co_return std::nullopt;
  }
  nv::coreLog("osd reolink: the channel label form (factory label " + (label ? "\"" + *label + "\"" : "not reported") +
              ")");
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> ReolinkControlClient::readDeviceName(Call& call) {
  const auto* readBody = profile::at(profile_, "osd_name.device_name.read_body");
  if (!readBody) co_return std::nullopt;
  const OJson list = fillJsonTemplate(toOrdered(*readBody), {{"CHANNEL", OJson(channel_)}});
  if (!list.is_array()) co_return std::nullopt;
  std::optional<OJson> value;
  std::exception_ptr failed;
  try {
    value = co_await command("GetDevName", list, call);
  } catch (const VendorControlRefused& r) {
    if (!looksUnsupported(r)) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  if (!value) co_return std::nullopt;
  co_return textOf(member(*value, "DevName.name"));
}

asio::awaitable<std::optional<OsdNameState>> ReolinkControlClient::readOsdName() {
  Call call = begin();
  if (!profile::at(profile_, "osd_name")) co_return std::nullopt;
  const auto osd = co_await readOsd(call);
  if (!osd) co_return std::nullopt;
  const OJson* channel = member(osd->now, "osdChannel");
  const auto name = channel ? textOf(member(*channel, "name")) : std::nullopt;
  if (!name) co_return std::nullopt;
  std::string shown = *name;
  const auto label = co_await deviceNameLabel(osd->factory, call);
  if (label) {
    const auto device = co_await readDeviceName(call);
    if (device) shown = *name == *label ? *device : *device + "-" + *name;
  }
  std::optional<std::string> timePos;
  if (const OJson* t = member(osd->now, "osdTime")) {
    if (intOf(member(*t, "enable")) != std::optional<long long>(0)) timePos = textOf(member(*t, "pos"));
  }
  OsdNameState state;
  state.text = shown;
  const auto channelPos = textOf(member(*channel, "pos"));
  for (const auto corner : {nv::OsdCorner::topLeft, nv::OsdCorner::topRight, nv::OsdCorner::bottomLeft,
                            nv::OsdCorner::bottomRight}) {
    const auto value = profile::asText(profile_, "osd_name.positions." + std::string(positionKey(corner)));
    if (!value || value == timePos) continue;
    state.corners.push_back(corner);
    if (!state.corner && channelPos == value) state.corner = corner;
  }
  co_return state;
}

asio::awaitable<void> ReolinkControlClient::writeOsdName(std::string text, std::optional<nv::OsdCorner> corner) {
  Call call = begin();
  const auto* setBody = profile::at(profile_, "osd_name.set_body");
  if (!setBody)
    throw VendorControlRefused("SetOsd", "the profile carries no OSD body for this family; see data/vendor-controls.json");
  const auto osd = co_await readOsd(call);
  const OJson* osdTime = osd ? member(osd->now, "osdTime") : nullptr;
  if (!osd || !osdTime)
    throw VendorControlRefused("SetOsd",
                               "the camera did not return its current overlay configuration, and writing without it "
                               "could move or disable the timestamp");
  std::optional<std::string> position;
  if (corner) position = profile::asText(profile_, "osd_name.positions." + std::string(positionKey(*corner)));
  if (!position) position = textOf(member(osd->now, "osdChannel.pos"));
  if (!position)
    throw VendorControlRefused("SetOsd",
                               "no position to write: the corner is not in the profile vocabulary and the camera did "
                               "not report its current one");
  const OJson timeAsRead = *osdTime;
  const auto label = co_await deviceNameLabel(osd->factory, call);
  if (label) {
    const auto* deviceBody = profile::at(profile_, "osd_name.device_name.set_body");
    OJson list = OJson::array();
    list.push_back({{"cmd", "SetDevName"},
                    {"param", fillJsonTemplate(toOrdered(*deviceBody), {{"CHANNEL", OJson(channel_)}, {"NAME", OJson(text)}})}});
    co_await command("SetDevName", list, call);
  }
  OJson list = OJson::array();
  list.push_back({{"cmd", "SetOsd"},
                  {"param", fillJsonTemplate(toOrdered(*setBody), {{"CHANNEL", OJson(channel_)},
                                                                   {"NAME", OJson(label ? *label : text)},
                                                                   {"POSITION", OJson(*position)},
                                                                   {"OSD_TIME", timeAsRead}})}});
  co_await command("SetOsd", list, call);
}

}  // namespace kep
