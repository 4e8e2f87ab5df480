/*
 * Drives a camera's white light and microphone through JSON commands sent by HTTP POST, with
 * paths, refusal texts and switch bodies taken from the profile. Each public operation starts a
 * Call and passes it down through command, which signs in if needed and then posts. The sign-in
 * lives in endpoint_, token_ and queryCredentials_, which later commands share until close or a
 * session-expired answer clears them. close also raises generation_, so a Call begun earlier ends
 * with VendorClientClosed at its next check. Refusals travel as VendorControlRefused, and the
 * readers turn those that look like a missing feature into an empty result.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "vendor/reolink_detail.h"
#include "vendor/vendor_clients.h"

namespace kep {

namespace asio = boost::asio;

using namespace reolink;  // NOLINT: the client's own JSON helpers

// Rebuilds the value with its placeholders filled in. Only a string that is a placeholder from end
// to end is replaced, and the replacement keeps its own JSON type: with CHANNEL set to 0,
// "[CHANNEL]" becomes the number 0, while "ch [CHANNEL]" stays as it is. An unknown key is also
// left as it stands.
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

// Judged by the wording alone, in any letter case. The readers use it to tell a camera without the
// feature from a real failure.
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

// Reads the sign-in state at the moment of the call, so token_ or queryCredentials_ must be set
// before a request that depends on them is posted.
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
  // Looks for the text anywhere in the message, unlike the whole-message comparison used for the
  // other answer lists. Empty entries are skipped because an empty string is found in any message.
  return std::any_of(locked->begin(), locked->end(),
                     [&](const std::string& t) { return !t.empty() && nv::text::contains(message, t); });
}

// Builds the exception and, for an expired session, also forgets the sign-in, so that the next
// command signs in afresh. The refused command itself is not repeated here.
VendorControlRefused ReolinkControlClient::refusalFor(const std::string& name, const std::string& message,
                                                      std::optional<int> code) {
  const bool locked = isLockedAnswer(message);
  // Login and Logout are left out because neither runs on an established session whose end would
  // need to be recorded.
  const bool ended =
      name != "Login" && name != "Logout" && listHolds(profile::texts(profile_, "answers.session_expired"), message);
  if (ended) {
    endpoint_.reset();
    token_.reset();
    queryCredentials_ = false;
  }
  // A locked answer also counts as a refused sign-in, so callers need to test just one flag to
  // stop.
  const bool refused = locked || listHolds(profile::texts(profile_, "answers.sign_in_refused"), message);
  VendorRefusalDetails d;
  d.code = code;
  d.sessionEnded = ended;
  d.signInRefused = refused;
  return VendorControlRefused(name, message, d);
}

// Sends one command list and returns the first entry of the answer, or throws. The list is held by
// reference across the await, so the caller must keep it alive until this finishes. The override
// changes the URL only; the error text still names path.
asio::awaitable<OJson> ReolinkControlClient::post(std::string path, std::string name, const OJson& list,
                                                  std::optional<std::string> endpointOverride) {
  const std::string url = commandUrl(name, endpointOverride.value_or(path));
  const std::string body = list.dump();
  const std::string text = co_await post_(url, body);
  // Parsing without exceptions turns a page that is not JSON into a discarded value, which is
  // reported as the wrong endpoint and carries no code.
  const OJson answer = OJson::parse(text, nullptr, false);
  if (answer.is_discarded()) throw VendorControlRefused(name, "not this endpoint (" + path + ")");
  if (answer.is_array() && !answer.empty() && answer.front().is_object()) {
    const OJson& entry = answer.front();
    // An entry without a readable code counts as success here. Any other number is a failure: code
    // 1 with error.rspCode -7 throws a refusal whose code() is -7.
    const long long code = intOf(member(entry, "code")).value_or(0);
    if (code == 0) co_return entry;
    const std::string message = textOf(member(entry, "error.detail")).value_or("refused");
    std::optional<int> rsp;
    if (const auto* r = member(entry, "error.rspCode"); r && r->is_number_integer()) rsp = r->get<int>();
    throw refusalFor(name, message, rsp);
  }
  throw VendorControlRefused(name, "unreadable answer");
}

asio::awaitable<OJson> ReolinkControlClient::postValue(std::string path, std::string name, const OJson& list,
                                                       std::optional<std::string> endpointOverride) {
  const OJson entry = co_await post(path, name, list, std::move(endpointOverride));
  const OJson* v = member(entry, "value");
  // A missing value becomes an empty object, so callers can look up members without a separate
  // check.
  co_return v && v->is_object() ? *v : OJson::object();
}

// Tries the profile's endpoints in turn until one accepts a Login or, where the profile allows it,
// credentials in the query. Returns at once when an endpoint is already known. It stops early on a
// decisive refusal, so that wrong credentials are not sent to the remaining paths.
asio::awaitable<void> ReolinkControlClient::signIn(Call& call, const std::string& name) {
  if (call.generation != generation_) throw VendorClientClosed(name, call.afterWrite);
  if (endpoint_) co_return;
  // The latest failure of each sort is kept, because the one worth reporting is chosen only after
  // the loop.
  std::optional<VendorControlRefused> withCode, withoutCode;
  std::exception_ptr other;
  // Rethrows to learn the type: refusals with a code, refusals without one, and everything else
  // are kept apart.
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
    login.push_back(
        {{"cmd", "Login"},
         {"action", 0},
         {"param",
          {{"User", {{"Version", "0"}, {"userName", username_.value_or("")}, {"password", password_.value_or("")}}}}}});
    std::optional<std::string> token;
    std::optional<VendorControlRefused> loginRefusal;
    // The failure is stored and handled after the try block, since a coroutine may not co_await
    // inside a catch handler.
    std::exception_ptr failed;
    try {
      const OJson value = co_await postValue(path, "Login", login);
      if (const auto* t = member(value, "Token.name"); t && t->is_string() && !t->get<std::string>().empty())
        token = t->get<std::string>();
    } catch (const VendorControlRefused& r) {
      failed = std::current_exception();
      // Only a coded refusal that the profile lists, or a 401, speaks about the credentials. Other
      // failures may just mean the wrong path.
      if (r.code() && (r.signInRefused() || r.code() == 401)) loginRefusal = r;
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) failedWith(failed);
    if (token) {
      // close may have run while the Login was under way. It could not know this token, so the new
      // session is logged out here instead of being stored.
      if (call.generation == generation_) {
        endpoint_ = path;
        token_ = token;
        co_return;
      }
      co_await logoutIfMapped(path, *token);
      throw VendorClientClosed(name, call.afterWrite);
    }
    // Comes before the fallback, because a locked sign-in should not be followed by another
    // attempt with the same credentials.
    if (loginRefusal && isLockedAnswer(loginRefusal->message())) {
      stopping(*loginRefusal);
      break;
    }
    if (profile::text(profile_, "authentication_fallback") == std::optional<std::string>("query_credentials")) {
      // Set before the request because commandUrl reads it. Each way out of this block other than
      // success puts it back to false.
      queryCredentials_ = true;
      OJson devInfo = OJson::array();
      devInfo.push_back({{"cmd", "GetDevInfo"}, {"action", 0}, {"param", OJson::object()}});
      std::exception_ptr fallbackFailed;
      try {
        // A harmless read serves as the test: if it is answered, the credentials in the query work
        // on this path.
        co_await postValue(path, "GetDevInfo", devInfo, path);
      } catch (...) {
        fallbackFailed = std::current_exception();
      }
      if (!fallbackFailed) {
        if (call.generation == generation_) {
          // token_ stays empty in this mode, so close has no session to log out.
          endpoint_ = path;
          co_return;
        }
        queryCredentials_ = false;
        throw VendorClientClosed(name, call.afterWrite);
      }
      queryCredentials_ = false;
      failedWith(fallbackFailed);
      // The Login refusal takes precedence. Without one, the latest refusal with a code decides,
      // which may have come from the fallback request.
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
  // The most telling failure wins: a coded answer from the camera, then another error such as a
  // transport one, then an answer without a code.
  if (withCode) throw *withCode;
  if (other) std::rethrow_exception(other);
  if (withoutCode) throw *withoutCode;
  throw VendorControlRefused("Login", "no answer");
}

// Signs in if needed, posts, and returns the value object of the answer. Taking the list by value
// keeps it alive in this frame while post refers to it.
asio::awaitable<OJson> ReolinkControlClient::command(std::string name, OJson list, Call& call) {
  co_await signIn(call, name);
  // Checked again after the await, so that nothing is posted for a Call that close has overtaken.
  if (call.generation != generation_ || !endpoint_) throw VendorClientClosed(name, call.afterWrite);
  // Set before the post, so that a VendorClientClosed raised later on the same Call reports that a
  // write may already have reached the camera.
  if (nv::text::startsWith(name, "Set")) call.afterWrite = true;
  // Copied because close or an expired session can clear endpoint_ while the request is under way.
  const std::string path = *endpoint_;
  co_return co_await postValue(path, name, list);
}

// Like command, but hands back the whole entry and leaves afterWrite alone.
asio::awaitable<OJson> ReolinkControlClient::commandEntry(std::string name, OJson list, Call& call) {
  co_await signIn(call, name);
  if (call.generation != generation_ || !endpoint_) throw VendorClientClosed(name, call.afterWrite);
  const std::string path = *endpoint_;
  co_return co_await post(path, name, list);
}

// Forgets the sign-in at once and leaves the Logout to a detached coroutine, so the caller does
// not wait for the camera.
void ReolinkControlClient::close() {
  ++generation_;
  const auto path = std::move(endpoint_);
  const auto token = std::move(token_);
  // Moving from an optional leaves it holding a moved-from string, so without the resets the
  // client would still look signed in.
  endpoint_.reset();
  token_.reset();
  queryCredentials_ = false;
  if (path && token) {
    // The shared pointer keeps the client alive until the Logout has finished. The client must
    // therefore be owned by a shared_ptr when close is called.
    auto self = std::static_pointer_cast<ReolinkControlClient>(shared_from_this());
    asio::co_spawn(
        executor_, [self, p = *path, t = *token]() -> asio::awaitable<void> { co_await self->logoutIfMapped(p, t); },
        asio::detached);
  }
}

// Sends a Logout only when the profile gives its body as an array; otherwise the session is left
// to run out.
asio::awaitable<void> ReolinkControlClient::logoutIfMapped(std::string path, std::string token) {
  const auto* body = profile::at(profile_, "logout.body");
  if (body && body->is_array()) {
    co_await logout(std::move(path), std::move(token));
    co_return;
  }
  nv::coreLog("reolink: closing with no Logout in the mapping; the camera ends the session when its lease runs out");
}

// Reports failures to the log instead of throwing them, since close runs it detached and has
// nobody to hand an error to.
asio::awaitable<void> ReolinkControlClient::logout(std::string path, std::string token) {
  std::optional<std::string> failedType;
  std::optional<std::string> unconfirmed;
  try {
    if (!isCameraPath(path)) throw VendorControlRefused("Logout", profileGapMessage("endpoints"));
    // Built from the arguments and not by commandUrl, because close has already cleared token_.
    const std::string url = urlFor(path) + "?" + formQuery({{"cmd", "Logout"}, {"token", token}});
    // The dereference relies on logoutIfMapped having found logout.body.
    const std::string body = profile::at(profile_, "logout.body")->dump();
    const std::string text = co_await post_(url, body);
    const OJson answer = OJson::parse(text, nullptr, false);
    // Stricter than post: a missing code becomes -1 and counts as not confirmed.
    if (!answer.is_discarded() && answer.is_array() && !answer.empty() && answer.front().is_object() &&
        intOf(member(answer.front(), "code")).value_or(-1) == 0) {
      nv::coreLog("reolink: logged out on close");
    } else {
      std::optional<std::string> detail;
      if (!answer.is_discarded() && answer.is_array() && !answer.empty() && answer.front().is_object())
        detail = textOf(member(answer.front(), "error.detail"));
      // The camera's text may repeat the token, so it is masked before it reaches the log.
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
  // A missing state reads as off, while a missing brightness stays unset, so setSpotlight can tell
  // it from a number.
  s.on = intOf(member(*led, "state")).value_or(0) != 0;
  if (auto b = intOf(member(*led, "bright"))) s.brightness = static_cast<int>(*b);
  s.mode = textOf(member(*led, "mode"));
  co_return s;
}

asio::awaitable<std::optional<SpotlightState>> ReolinkControlClient::readSpotlight() {
  Call call = begin();
  co_return co_await readSpotlightOn(call);
}

// Fills the profile's body for the wanted state and posts it. The optional read and the write
// share one Call, so a close between them stops the write.
asio::awaitable<void> ReolinkControlClient::setSpotlight(bool on) {
  Call call = begin();
  // Looked up first, so a profile without a body for this state fails before anything is sent.
  const auto* stateBody = profile::at(profile_, on ? "spotlight.states.on" : "spotlight.states.off");
  if (!stateBody)
    throw VendorControlRefused(
        "SetWhiteLed", "the profile carries no verified state body for this switch; see data/vendor-controls.json");
  const OJson body = toOrdered(*stateBody);
  std::optional<int> current;
  // The quotes make this find the same whole-string placeholder that fillJsonTemplate replaces.
  // The extra read is made only if the body uses a brightness and the profile asks to keep it.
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
  // A reported 35 is kept. A reported 0 or no reading gives the profile's fallback, and 100
  // remains if there is none.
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
  // An encoder object without an audio field reads as microphone off.
  co_return MicrophoneState{intOf(member(*enc, "audio")).value_or(0) != 0,
                            "include_microphone_audio_in_encoded_stream"};
}

// Reads, changes and writes back the full encoder configuration, so the picture settings go back
// as they were read and only audio differs.
asio::awaitable<void> ReolinkControlClient::setMicrophone(bool on) {
  Call call = begin();
  // Uses the same Call as the write, so settings read before a close are not written after it.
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

}  // namespace kep
