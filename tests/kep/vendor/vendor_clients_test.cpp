// The five maker clients against a scripted camera: what each sends, how it reads the answers, and the refusals
// and locks it takes from them.

#include <gtest/gtest.h>

#include "cameras/vendor_lockout.h"
#include "fake_http.h"
#include "vendor/vendor_clients.h"

namespace kep {
namespace {

using test::answer;
using test::FakeHttp;
using test::refusalOf;
using test::runOn;
using test::runVoid;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

class MakerClients : public ::testing::Test {
 protected:
  void SetUp() override { VendorLockout::reset(); }
  void TearDown() override { VendorLockout::reset(); }
  boost::asio::io_context io;
  FakeHttp cam;
};

// ---- Dahua ----

Json dahuaProfile() {
  // A bracketed word is a placeholder, and doubled brackets leave one literal pair:
  // "L[[CHANNEL]][[PROFILE]][[LIGHT]]" with 0, 2 and 1 gives "L[0][2][1]". The lock field contains
  // parentheses and a plus on purpose, as these have a meaning in a regular expression.
  return Json::parse(R"({
    "endpoints": {"lighting_read": "/cfg?name=Lighting_V2", "coaxial_status": "/coax?ch=[COAX_CHANNEL]",
                  "coaxial_control": "/coax?ch=[COAX_CHANNEL]&io=[IO]", "encode_read": "/cfg?name=Encode",
                  "encode_write": "/set?"},
    "lockout": {"remaining_lock_field": "remain.Lock(s)+"},
    "spotlight_states": {"light_type_field": "LightType", "white_light_value": "WhiteLight", "mode_auto": "Auto",
                         "mode_on": "Manual", "set_query": "/set?L[[CHANNEL]][[PROFILE]][[LIGHT]].Mode=[MODE]",
                         "set_brightness_query": "&B=[BRIGHT]", "brightness": {"preserve": true},
                         "coaxial_io": {"on": 1, "off": 0}},
    "microphone": {"formats": ["MainFormat", "ExtraFormat", "Snap"], "field_pattern": "E[[CHANNEL]].[FORMAT].Audio",
                   "write_param": "&E[[CHANNEL]].[FORMAT].Audio=[VALUE]"}
  })");
}

TEST_F(MakerClients, DahuaPicksChannelZerosWhiteLightAndSwitchesThatOne) {
  // The rows are laid out so that simpler choices fail: the first belongs to channel 1, the next
  // is channel 0's infrared lamp, and the white light sits at profile 2, light 1, behind both.
  cam.answer = [](const VendorRequest& r) {
    if (r.url.find("Lighting_V2") != std::string::npos)
      return answer(200,
                    "table.Lighting_V2[1][0][0].Mode=Manual\r\n"
                    "table.Lighting_V2[0][0][0].Mode=Off\r\ntable.Lighting_V2[0][0][0].LightType=Infrared\r\n"
                    "table.Lighting_V2[0][2][1].Mode=Auto\r\ntable.Lighting_V2[0][2][1].LightType=WhiteLight\r\n"
                    "table.Lighting_V2[0][2][1].MiddleLight[0].Light=64\r\n");
    return answer(200, "OK");
  };
  auto client = std::make_shared<DahuaControlClient>("127.0.0.9", 0, cam.http(), dahuaProfile());
  const auto state = runOn(io, client->readSpotlight());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (SpotlightState{false, 64, "Auto"}));  // auto reads as off
  runVoid(io, [&] { return client->setSpotlight(true); });
  // One request for the read above and two for the switch, which reads the lights again to find
  // the lamp and its brightness before it writes.
  ASSERT_EQ(cam.seen.size(), 3u);
  // "Manual" is the profile's word for on, and 64 is the brightness just read, sent along because
  // the profile asks to preserve it.
  EXPECT_EQ(cam.target(2), "/set?L[0][2][1].Mode=Manual&B=64");
}

TEST_F(MakerClients, DahuaTakesTheCamerasLockTimeLiterallyFromTheFieldName) {
  struct Case {
    std::string body;
    // Empty when the answer gives no lock time the client can read.
    std::optional<std::chrono::seconds> lockedFor;
    std::int64_t lockAtLeastMs;
  };
  // 180 seconds are 180000 ms, so the first bound of 179000 leaves one second for the time already
  // passed. Without a readable time a lock is still set, of about 30 seconds, hence 29000.
  for (const Case& c : {Case{R"({"remain.Lock(s)+" : 180})", std::chrono::seconds(180), 179'000},
                        // The same characters read as a pattern would match this one; taken literally they do not.
                        Case{R"({"remainXLocks" : 180})", std::nullopt, 29'000}}) {
    // The first case leaves its host locked for three minutes, which would get in the way of the
    // second.
    VendorLockout::reset();
    cam.seen.clear();
    cam.answer = [&](const VendorRequest&) { return answer(401, c.body); };
    auto client = std::make_shared<DahuaControlClient>("127.0.0.9:8080", 0, cam.http(), dahuaProfile());
    const auto r = refusalOf(io, [&] { return client->readSpotlight(); });
    EXPECT_EQ(r.code(), 401);
    EXPECT_EQ(r.lockedFor(), c.lockedFor) << c.body;
    // A 401 alone does not count as a refused sign-in here; it does once the camera also names a
    // lock time.
    EXPECT_EQ(r.signInRefused(), c.lockedFor.has_value());
    // One lock for the host, whatever the port.
    const auto left = VendorLockout::remaining("127.0.0.9");
    ASSERT_TRUE(left);
    EXPECT_GE(left->count(), c.lockAtLeastMs);
    // Together with the line above this allows a window of two seconds, from one below the
    // expected time to one above.
    EXPECT_LE(left->count(), c.lockAtLeastMs + 2000);
  }
}

TEST_F(MakerClients, DahuaFallsBackToTheCoaxialLamp) {
  cam.answer = [](const VendorRequest& r) {
    if (r.url.find("Lighting_V2") != std::string::npos) return answer(404);
    return answer(200, "status=1");
  };
  auto client = std::make_shared<DahuaControlClient>("127.0.0.9", 0, cam.http(), dahuaProfile());
  // The bare "status=1" line gives a default-made state, with no brightness or mode taken from it.
  EXPECT_EQ(runOn(io, client->readSpotlight()), std::optional<SpotlightState>(SpotlightState{}));
  runVoid(io, [&] { return client->setSpotlight(true); });
  // The coaxial path counts channels from one, so the client's channel 0 becomes ch=1, and io=1 is
  // the profile's value for on.
  EXPECT_EQ(cam.target(cam.seen.size() - 1), "/coax?ch=1&io=1");
}

TEST_F(MakerClients, DahuaWritesEveryListedFormatTheEncoderHasInOneRequest) {
  cam.answer = [](const VendorRequest& r) {
    // Snap is in the profile but missing from this answer, so it must not appear in the write. The
    // two formats present disagree, and the microphone reads as off.
    if (r.url.find("name=Encode") != std::string::npos)
      return answer(200, "E[0].MainFormat.Audio=false\nE[0].ExtraFormat.Audio=true\nE[0].Other=1\n");
    return answer(200, "OK");
  };
  auto client = std::make_shared<DahuaControlClient>("127.0.0.9", 0, cam.http(), dahuaProfile());
  EXPECT_EQ(runOn(io, client->readMicrophone()),
            std::optional<MicrophoneState>({false, "include_microphone_audio_in_encoded_stream"}));
  runVoid(io, [&] { return client->setMicrophone(true); });
  // Both formats go into one request, even ExtraFormat, which was on already. The & right after
  // the question mark comes from write_param, which is appended as it stands for each format.
  EXPECT_EQ(cam.target(cam.seen.size() - 1), "/set?&E[0].MainFormat.Audio=true&E[0].ExtraFormat.Audio=true");
}

TEST_F(MakerClients, ProfileEndpointsThatLeaveTheCameraAreRefusedBeforeAnythingIsSent) {
  // A full URL, a double slash, an @ and a path without a leading slash could each make the
  // address mean another host once joined to the camera's. They are treated as if the profile had
  // no such endpoint, which is why the message speaks of a missing one.
  for (const char* endpoint : {"http://elsewhere/cfg", "//elsewhere/cfg", "/cfg@elsewhere", "cfg"}) {
    Json profile = dahuaProfile();
    profile["endpoints"]["lighting_read"] = endpoint;
    auto client = std::make_shared<DahuaControlClient>("127.0.0.9", 0, cam.http(), profile);
    const auto r = refusalOf(io, [&] { return client->readSpotlight(); });
    EXPECT_EQ(r.message(), "the profile carries no \"lighting_read\" endpoint; see data/vendor-controls.json");
  }
  // Stands after the loop, so it holds for all the endpoints above together.
  EXPECT_TRUE(cam.seen.empty());
}

// ---- Hikvision ----

Json hikProfile() {
  // The order of on_modes is a preference: the client takes the first word that the camera lists
  // as well.
  return Json::parse(R"({
    "endpoints": {"identity": "/id", "spotlight_capabilities": "/light/caps", "spotlight_state": "/light/[CHANNEL]",
                  "audio_capabilities": "/sys/caps", "audio_state": "/audio"},
    "spotlight": {"auto_mode": "eventIntelligence", "on_modes": ["colorVuWhiteLight", "irLight"]}
  })");
}

TEST_F(MakerClients, HikvisionPutsBackTheDocumentItReadWithOnlyTheMode) {
  // The x element is unknown to the client; its survival shows that the document is edited and not
  // rebuilt from the known fields.
  const std::string doc =
      "<SupplementLight><supplementLightMode>close</supplementLightMode><whiteLightBrightness>55"
      "</whiteLightBrightness><x>keep</x></SupplementLight>";
  cam.answer = [&](const VendorRequest& r) {
    if (r.url.ends_with("/light/caps")) return answer(200, "<supplementLightMode opt=\"irLight,close\"/>");
    if (r.method == "PUT") return answer(200);
    return answer(200, doc);
  };
  auto client = std::make_shared<HikvisionControlClient>("127.0.0.9", 1, cam.http(), hikProfile());
  // "close" is neither an on-word nor the auto mode, so the lamp reads as off while its brightness
  // of 55 is still reported.
  EXPECT_EQ(runOn(io, client->readSpotlight()), std::optional<SpotlightState>({false, 55, "close"}));
  runVoid(io, [&] { return client->setSpotlight(true); });
  // Refers into the list of requests, so no operation may run while it is in use: a new entry
  // could move the list in memory.
  const VendorRequest& put = cam.seen.back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(cam.target(cam.seen.size() - 1), "/light/1");
  // Only the second on-word is listed by the camera.
  EXPECT_EQ(put.body,
            "<SupplementLight><supplementLightMode>irLight</supplementLightMode><whiteLightBrightness>55"
            "</whiteLightBrightness><x>keep</x></SupplementLight>");
  EXPECT_EQ(put.contentType, "application/xml");
}

TEST_F(MakerClients, HikvisionA404IsNotOfferedOnlyWhereIsapiAnswers) {
  struct Case {
    int identity;
    bool refused;
  };
  for (const Case c : {Case{401, false}, Case{403, false}, Case{404, true}, Case{500, true}}) {
    // The light paths answer 404 in all the cases; the identity path alone tells a camera without
    // this feature from a device that does not speak the protocol.
    cam.answer = [&](const VendorRequest& r) { return answer(r.url.ends_with("/id") ? c.identity : 404); };
    auto client = std::make_shared<HikvisionControlClient>("127.0.0.9", 1, cam.http(), hikProfile());
    // A 401 or 403 from the identity path shows that something there handles the protocol, so the
    // 404 means the light is not offered and the state is empty. With 404 or 500 the feature stays
    // undecided and the read fails.
    if (c.refused) {
      const auto r = refusalOf(io, [&] { return client->readSpotlight(); });
      // The refusal carries the identity path's status: with 500 there, the code is 500 and not
      // the 404 of the light path.
      EXPECT_EQ(r.code(), c.identity == 404 ? 404 : c.identity);
    } else {
      EXPECT_EQ(runOn(io, client->readSpotlight()), std::nullopt) << c.identity;
    }
  }
}

TEST_F(MakerClients, HikvisionAudioWritesOnlyTheFirstMembersEnabled) {
  cam.answer = [](const VendorRequest& r) {
    if (r.url.ends_with("/sys/caps")) return answer(200, "<isSupportDeviceAudioCapture>true");
    if (r.method == "PUT") return answer(200);
    // "enabled" occurs twice with opposite values. The read must give true, which is found inside
    // the first member, not at the top.
    return answer(200, R"({"Capture": {"enabled": true, "volume": 7}, "enabled": false})");
  };
  auto client = std::make_shared<HikvisionControlClient>("127.0.0.9", 1, cam.http(), hikProfile());
  EXPECT_EQ(runOn(io, client->readMicrophone()), std::optional<MicrophoneState>({true, "device_audio_capture"}));
  runVoid(io, [&] { return client->setMicrophone(false); });
  // The volume and the order of the keys survive, as the document read is changed in place and
  // sent back whole.
  EXPECT_EQ(cam.seen.back().body, R"({"Capture":{"enabled":false,"volume":7},"enabled":false})");
}

// ---- Axis ----

Json axisProfile() {
  return Json::parse(R"({"endpoints": {"light_control": "/light", "parameters": "/param"},
                         "light_methods": {"discover": "getLightInformation", "on": "on", "off": "off"}})");
}

TEST_F(MakerClients, AxisReadsLightsAtTheTopAndSwitchesByTheirId) {
  cam.answer = [](const VendorRequest& r) {
    const auto j = OJson::parse(*r.body);
    // Here the light list is at the top of the answer, while the other answers are wrapped in
    // "data"; the client has to find the list in this place too.
    if (j["method"] == "getLightInformation")
      return answer(200, R"({"items": [{"lightID": "led7", "lightState": true, "intensity": 12.7}]})");
    return answer(200, R"({"data": {}})");
  };
  auto client = std::make_shared<AxisControlClient>("127.0.0.9", cam.http(), axisProfile());
  runVoid(io, [&] { return client->setSpotlight(false); });
  ASSERT_EQ(cam.seen.size(), 2u);
  // The first request was the discovery, which supplies the id; nothing in the profile names a
  // lamp.
  EXPECT_EQ(OJson::parse(*cam.seen[1].body)["params"]["lightID"], "led7");
  // The intensity of 12.7 is cut to 12, not rounded to 13. This answer holds no mode, so none is
  // reported.
  EXPECT_EQ(runOn(io, client->readSpotlight()), std::optional<SpotlightState>({true, 12, std::nullopt}));
}

TEST_F(MakerClients, AxisMicrophoneWordsAndTheUpdateAnswer) {
  // Captured by reference, so the test can change what the camera says to an update between two
  // calls.
  std::string updateAnswer;
  cam.answer = [&](const VendorRequest& r) {
    if (r.url.find("action=list") != std::string::npos)
      return answer(200, "root.Audio.A0.Enabled.Extra=yes\nroot.Audio.A0.Enabled=no\n");
    return answer(200, updateAnswer);
  };
  auto client = std::make_shared<AxisControlClient>("127.0.0.9", cam.http(), axisProfile());
  // A longer key that begins with the key does not count.
  EXPECT_EQ(runOn(io, client->readMicrophone()), std::optional<MicrophoneState>({false, "audio_input_enabled"}));
  updateAnswer = "ok";
  runVoid(io, [&] { return client->setMicrophone(true); });
  EXPECT_EQ(cam.target(cam.seen.size() - 1), "/param?action=update&root.Audio.A0.Enabled=yes");
  // The HTTP status is still 200, so the client has to read the text of the answer to notice the
  // failure.
  updateAnswer = "# Error: no such parameter";
  EXPECT_EQ(refusalOf(io, [&] { return client->setMicrophone(true); }).message(), "the camera rejected the change");
}

// ---- Foscam ----

TEST_F(MakerClients, FoscamResultCodesAndTheAccountInTheQuery) {
  // The state fields are tried in order: "missing" is not in the answer, so "whiteLight" decides.
  const Json profile = Json::parse(R"({"commands": {"device_state": "getDevState", "spotlight_on": "lightOn"},
                                      "spotlight_state_fields": ["missing", "whiteLight"]})");
  std::string result = "0";
  cam.answer = [&](const VendorRequest&) {
    return answer(200, "<CGI_Result><result>" + result + "</result><whiteLight>1</whiteLight></CGI_Result>");
  };
  auto client = std::make_shared<FoscamControlClient>("127.0.0.9", "ad min", "p&w", cam.http(), profile);
  EXPECT_EQ(runOn(io, client->readSpotlight()), std::optional<SpotlightState>(SpotlightState{true, {}, {}}));
  // The account travels in the query and has to be encoded: the space becomes + and the & becomes
  // %26, since a bare & would end the password after "p".
  EXPECT_EQ(cam.target(0), "/cgi-bin/CGIProxy.fcgi?cmd=getDevState&usr=ad+min&pwd=p%26w");
  // The failure is in the XML while the HTTP status stays 200, so the refusal's code is the
  // camera's result and not a status.
  result = "-2";
  const auto r = refusalOf(io, [&] { return client->setSpotlight(true); });
  EXPECT_EQ(r.code(), -2);
  EXPECT_EQ(r.message(), "result -2");
  // The missing command is refused without traffic, and the microphone is never asked.
  const std::size_t sent = cam.seen.size();
  EXPECT_NE(refusalOf(io, [&] { return client->setSpotlight(false); }).message().find("\"spotlight_off\" command"),
            std::string::npos);
  // The returned refusal is not needed: refusalOf fails the test by itself when the operation
  // succeeds.
  refusalOf(io, [&] { return client->setMicrophone(true); });
  EXPECT_EQ(cam.seen.size(), sent);
}

// ---- Reolink ----

struct FakeReolink {
  std::vector<std::pair<std::string, OJson>> seen;  // url, body
  std::function<OJson(const std::string& cmd, const OJson& body)> answer;
  // The function keeps a pointer to this fake, which therefore has to outlive the client. It hands
  // back text without a status, so each failure has to be told from the JSON.
  VendorPost post() {
    return [this](std::string url, std::string body) -> boost::asio::awaitable<std::string> {
      seen.emplace_back(url, OJson::parse(body));
      // Skips the four characters of "cmd=". Without a following & the count is larger than the
      // rest of the URL and substr stops at its end, so "cmd=Login" and "cmd=Logout&token=t1" both
      // give the bare command.
      const auto at = url.find("cmd=") + 4;
      const std::string cmd = url.substr(at, url.find('&', at) - at);
      co_return answer(cmd, seen.back().second).dump();
    };
  }
  // Reads the names from the posted bodies, whereas the scripted answer is chosen by the name in
  // the URL.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& [url, body] : seen) out.push_back(body[0]["cmd"]);
    return out;
  }
};

Json reolinkProfile() {
  // Some gaps matter to the tests: there is no state body for off, and a brightness of 80 is there
  // for when the camera reports none to preserve.
  return Json::parse(R"({
    "endpoints": ["/api.cgi", "/cgi-bin/api.cgi"],
    "answers": {"session_expired": ["please login first"], "sign_in_refused": ["login failed"],
                "sign_in_locked": ["locked"]},
    "spotlight": {"states": {"on": {"WhiteLed": {"channel": "[CHANNEL]", "state": 1, "bright": "[BRIGHT]"}}},
                  "brightness": {"preserve": true, "fallback": 80}},
    "logout": {"body": [{"cmd": "Logout", "param": {}}]}
  })");
}

// The shape of an answer: an array with one entry per command, where code 0 means success and the
// result is under "value".
OJson ok(const OJson& value = OJson::object()) { return OJson::array({{{"code", 0}, {"value", value}}}); }
OJson refused(const std::string& detail, int rsp) {
  return OJson::array({{{"code", 1}, {"error", {{"detail", detail}, {"rspCode", rsp}}}}});
}

TEST_F(MakerClients, ReolinkSignsInAgainWhenTheCameraEndsTheSession) {
  FakeReolink cam;
  int logins = 0;
  bool expireNext = false;
  cam.answer = [&](const std::string& cmd, const OJson&) {
    // Counts the sign-ins and numbers the tokens, so a request shows which session it belongs to.
    if (cmd == "Login") return ok({{"Token", {{"name", "tok" + std::to_string(++logins)}}}});
    if (expireNext) {
      // Cleared at once, so a single command is refused and the camera then works again.
      expireNext = false;
      return refused("please login first", -6);
    }
    return ok({{"WhiteLed", {{"state", 1}, {"bright", 0}}}});
  };
  auto client = std::make_shared<ReolinkControlClient>(io.get_executor(), "127.0.0.9", "admin", "pw", 0, cam.post(),
                                                       reolinkProfile());
  // A brightness of 0 is reported as it is; the fallback of 80 belongs to writing.
  EXPECT_EQ(runOn(io, client->readSpotlight()), std::optional<SpotlightState>({true, 0, std::nullopt}));
  expireNext = true;
  // The call that meets the ended session fails instead of being repeated. It does drop the token,
  // so the next call signs in again, which makes two logins in all.
  const auto r = refusalOf(io, [&] { return client->readSpotlight(); });
  EXPECT_TRUE(r.sessionEnded());
  EXPECT_EQ(r.code(), -6);
  runOn(io, client->readSpotlight());
  EXPECT_EQ(logins, 2);
  // The second token rides on the command after the new Login; the password never leaves in a URL.
  EXPECT_NE(cam.seen.back().first.find("token=tok2"), std::string::npos);
  for (const auto& [url, body] : cam.seen) EXPECT_EQ(url.find("pw"), std::string::npos) << url;
}

TEST_F(MakerClients, ReolinkStopsAtALockedSignInWithoutTryingOtherPaths) {
  FakeReolink cam;
  // The detail matches both the refused and the locked words of the profile, and the test wants
  // this treated as final.
  cam.answer = [](const std::string&, const OJson&) { return refused("login failed, account locked", -31); };
  Json profile = reolinkProfile();
  // Opens a second way in, next to the profile's second endpoint. Neither may be tried, since
  // further attempts at a locked account could prolong the lock.
  profile["authentication_fallback"] = "query_credentials";
  auto client =
      std::make_shared<ReolinkControlClient>(io.get_executor(), "127.0.0.9", "admin", "pw", 0, cam.post(), profile);
  const auto r = refusalOf(io, [&] { return client->readSpotlight(); });
  EXPECT_TRUE(r.signInRefused());
  EXPECT_EQ(r.code(), -31);
  EXPECT_EQ(cam.commands(), std::vector<std::string>{"Login"});
}

TEST_F(MakerClients, ReolinkSpotlightKeepsTheBrightnessOrFallsBack) {
  // 73 is a brightness worth keeping. With 0 there is nothing to keep, and turning the lamp on at
  // 0 would leave it dark, so the fallback of 80 is sent.
  for (const int current : {73, 0}) {
    FakeReolink cam;
    cam.answer = [&](const std::string& cmd, const OJson&) {
      if (cmd == "Login") return ok({{"Token", {{"name", "t"}}}});
      if (cmd == "GetWhiteLed") return ok({{"WhiteLed", {{"state", 0}, {"bright", current}}}});
      return ok();
    };
    auto client = std::make_shared<ReolinkControlClient>(io.get_executor(), "127.0.0.9", "admin", "pw", 0, cam.post(),
                                                         reolinkProfile());
    runVoid(io, [&] { return client->setSpotlight(true); });
    // The read has to come before the write, because it supplies the brightness.
    EXPECT_EQ(cam.commands(), (std::vector<std::string>{"Login", "GetWhiteLed", "SetWhiteLed"}));
    // Parsed again into the unordered kind of JSON, so the order of the keys does not matter. The
    // placeholders "[CHANNEL]" and "[BRIGHT]" are strings in the profile but must arrive as
    // numbers.
    EXPECT_EQ(Json::parse(cam.seen.back().second[0]["param"].dump()),
              Json({{"WhiteLed", {{"channel", 0}, {"state", 1}, {"bright", current ? current : 80}}}}));
    // No state body for off in this profile: refused before anything is sent.
    const std::size_t sent = cam.seen.size();
    refusalOf(io, [&] { return client->setSpotlight(false); });
    EXPECT_EQ(cam.seen.size(), sent);
  }
}

TEST_F(MakerClients, ReolinkMicrophoneWritesTheEncoderBackWhole) {
  FakeReolink cam;
  // The stream settings have nothing to do with sound; they are here to show that a write does not
  // lose them.
  const OJson enc = {{"channel", 0}, {"audio", 0}, {"mainStream", {{"size", "2560*1440"}, {"bitRate", 4096}}}};
  cam.answer = [&](const std::string& cmd, const OJson&) {
    if (cmd == "Login") return ok({{"Token", {{"name", "t"}}}});
    if (cmd == "GetEnc") return ok({{"Enc", enc}});
    return ok();
  };
  auto client = std::make_shared<ReolinkControlClient>(io.get_executor(), "127.0.0.9", "admin", "pw", 0, cam.post(),
                                                       reolinkProfile());
  runVoid(io, [&] { return client->setMicrophone(true); });
  OJson want = enc;
  want["audio"] = 1;
  // These are ordered objects, so the keys must also keep the order the camera used; the single
  // difference is audio going from 0 to 1.
  EXPECT_EQ(cam.seen.back().second[0]["param"], OJson({{"Enc", want}}));
}

TEST_F(MakerClients, ReolinkCloseOvertakesAnOperationAndLogsOut) {
  FakeReolink cam;
  // Declared before the answer function, which captures it by reference and uses it once the
  // client below exists.
  std::shared_ptr<ReolinkControlClient> client;
  cam.answer = [&](const std::string& cmd, const OJson&) {
    if (cmd == "Login") return ok({{"Token", {{"name", "t1"}}}});
    if (cmd == "GetEnc") {
      client->close();  // the hub lets the session go while the read is out
      return ok({{"Enc", {{"audio", 0}}}});
    }
    return ok();
  };
  client = std::make_shared<ReolinkControlClient>(io.get_executor(), "127.0.0.9", "admin", "pw", 0, cam.post(),
                                                  reolinkProfile());
  try {
    runVoid(io, [&] { return client->setMicrophone(true); });
    ADD_FAILURE() << "the write went out after the close";
  } catch (const VendorClientClosed& closed) {
    // Names the command that was held back: the read had returned, but the close came before the
    // write could go out.
    EXPECT_EQ(closed.notSent(), "SetEnc");
    // No write had been sent, so the caller can tell that the camera's settings are unchanged.
    EXPECT_FALSE(closed.afterWrite());
  }
  // An io_context that has run out of work is stopped, and run would return at once without this;
  // the Logout would then not be sent.
  io.restart();
  io.run();  // the Logout the close started
  EXPECT_EQ(cam.commands(), (std::vector<std::string>{"Login", "GetEnc", "Logout"}));
  // The session is ended with the token it was opened with, so the client must still have that
  // token after the close.
  EXPECT_NE(cam.seen.back().first.find("cmd=Logout&token=t1"), std::string::npos);
}

}  // namespace
}  // namespace kep
