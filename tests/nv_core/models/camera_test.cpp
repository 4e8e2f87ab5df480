/*
 * Checks the Camera model: reading and writing its JSON document, identity, copying with changes,
 * ONVIF address, stored credentials and the names of its enumerations. Most tests start from a
 * JSON text that goes through read and then look at fields or at the text written back. Reading
 * has two manners, and each has its own test: some fields fall back to a default when damaged,
 * others throw an error that names the path to the bad value. Reading also gives roles to streams
 * that have none.
 */
#include "nv_core/models/camera.h"
#include "nv_core/models/model_error.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace nv {
namespace {

using Json = nlohmann::ordered_json;

// Throws JsonTypeError for a damaged document, which the test for damaged fields relies on.
Camera read(const char* text) { return Camera::fromJson(Json::parse(text)); }

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  // The iteration follows the order of writing because Json is the ordered variant, so the result
  // can be compared as a list.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Camera, MinimalDocumentReadsDefaultsAndWritesBackFourKeys) {
  const Camera c = read(R"({"ip":"192.0.2.10","name":"Porch","streams":[]})");
  EXPECT_EQ(c.locationId, "home");
  EXPECT_TRUE(c.detectMotion);
  EXPECT_EQ(c.videoFit, VideoFit::stretch);
  EXPECT_FALSE(c.cameraId || c.transport || c.profile || c.capabilities || c.onvifPort || c.osdCorner);
  // The location default is written back, and so is the empty stream list. The defaults for motion
  // detection and video fit are left out.
  EXPECT_EQ(c.toJson().dump(), R"({"ip":"192.0.2.10","name":"Porch","locationId":"home","streams":[]})");
}

TEST(Camera, FullDocumentRoundTripsInKeyOrder) {
  // Written in the order the writer uses, so the text must come back unchanged.
  const char* doc = R"({"ip":"192.0.2.10","cameraId":{"value":"urn:uuid:1","source":"endpointReference"},)"
                    R"("name":"Porch","locationId":"garden","preferredStreamUrl":"rtsp://u:p@192.0.2.10:554/x",)"
                    R"("transport":"udp","manufacturer":"Acme","model":"C1","firmware":"1.2","hardwareDecoding":false,)"
                    R"("motionSource":"app","motionSensitivity":"high","detectMotion":false,"videoFit":"fill",)"
                    R"("mainStreamPath":"/main","subStreamPath":"/sub","rtspPort":8554,)"
                    R"("profile":{"id":"reolink","source":"resolver","brand":"Reolink","paths":["/a","/b"]},)"
                    R"("capabilities":{"probedAt":"2024-05-01T10:00:00.000","probeVersion":6,"mediaVersion":"both",)"
                    R"("encoderConfigurable":{"state":"supported"},"h265":{"state":"supported"},)"
                    R"("imaging":{"state":"supported"},"ptz":{"state":"unsupported","reason":"noPtzOnModel"},)"
                    R"("ptzZoom":{"state":"unknown","reason":"couldNotCheck"},"events":{"state":"supported"},)"
                    R"("audio":{"state":"unsupported","reason":"audioOffOnCamera","detail":"off"},)"
                    R"("recordings":{"state":"unknown","reason":"couldNotCheck"},"resolutions":[{"w":1920,"h":1080}]},)"
                    R"("osdCorner":"bottomRight","onvifPort":8000,)"
                    R"("streams":[{"name":"Main","url":"rtsp://a/1","role":"main"}]})";
  EXPECT_EQ(read(doc).toJson().dump(), Json::parse(doc).dump());
}

TEST(Camera, LenientFieldsNeverFailTheRead) {
  const Camera c = read(R"({"ip":"a","name":"b","streams":[],"detectMotion":"false","videoFit":"Fill",)"
                        R"("transport":"TCP","osdCorner":3,"cameraId":"text","locationId":null,"extra":1})");
  // The text "false" is no boolean, so the default true stays, and the number 0 further down does
  // not switch detection off either. "Fill" and "TCP" fail on letter case, a null location becomes
  // "home", and the unknown key is not written back.
  EXPECT_TRUE(c.detectMotion);
  EXPECT_EQ(c.videoFit, VideoFit::stretch);
  EXPECT_FALSE(c.transport || c.osdCorner || c.cameraId);
  EXPECT_EQ(c.locationId, "home");
  EXPECT_TRUE(read(R"({"ip":"a","name":"b","streams":[],"detectMotion":0})").detectMotion);
  EXPECT_EQ(keysOf(c.toJson()), (std::vector<std::string>{"ip", "name", "locationId", "streams"}));
}

TEST(Camera, DamagedDocumentsFailNamingTheField) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // Each message is the path to the value, a colon and what was expected. A missing key and a null
  // are told apart: no ip gives "ip: missing", a null name gives "expected a string". An empty
  // stream object is accepted, so in the list with {} first the error is found at
  // streams[1].width. The port fields refuse fractions, so 554.5 throws.
  const Case cases[] = {
      {R"({"name":"b","streams":[]})", "ip: missing"},
      {R"({"ip":1,"name":"b","streams":[]})", "ip: expected a string"},
      {R"({"ip":"a","name":null,"streams":[]})", "name: expected a string"},
      {R"({"ip":"a","name":"b","streams":{}})", "streams: expected a list"},
      {R"({"ip":"a","name":"b","streams":[1]})", "streams[0]: expected an object"},
      {R"({"ip":"a","name":"b","streams":[{},{"width":"wide"}]})", "streams[1].width: expected a number"},
      {R"({"ip":"a","name":"b","streams":[],"rtspPort":554.5})", "rtspPort: expected an integer"},
      {R"({"ip":"a","name":"b","streams":[],"onvifPort":"80"})", "onvifPort: expected an integer"},
      {R"({"ip":"a","name":"b","streams":[],"model":7})", "model: expected a string"},
      {R"({"ip":"a","name":"b","streams":[],"hardwareDecoding":1})", "hardwareDecoding: expected a boolean"},
      {R"({"ip":"a","name":"b","streams":[],"profile":[]})", "profile: expected an object"},
      {R"({"ip":"a","name":"b","streams":[],"profile":{"paths":["/a",2]}})", "profile.paths[1]: expected a string"},
      {R"({"ip":"a","name":"b","streams":[],"capabilities":{"ptz":{"detail":5}}})",
       "capabilities.ptz.detail: expected a string"},
      {R"({"ip":"a","name":"b","streams":[],"capabilities":{"clock":{"checkedAt":"2024-01-01T00:00:00Z","fix":)"
       R"({"result":"refused","at":"2024-01-01T00:00:00Z","beforeSeconds":3,"zone":1}}}})",
       "capabilities.clock.fix.zone: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      read(c.doc);
      // Without this line a read that throws nothing would pass the test, as the check of the
      // message sits in the handler.
      ADD_FAILURE() << "read succeeded";
    } catch (const JsonTypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Camera, StreamsWithoutRolesGetThemOnRead) {
  const Camera c = read(R"({"ip":"a","name":"b","streams":[{"url":"rtsp://a/sub","width":640,"height":360},)"
                        R"({"url":"rtsp://a/main","width":1920,"height":1080}]})");
  // The larger stream is second in the list and becomes main there; reading fills in roles without
  // sorting the list.
  EXPECT_EQ(c.streams[0].role, StreamRole::sub);
  EXPECT_EQ(c.streams[1].role, StreamRole::main);
}

TEST(Camera, EqualByKeyAlone) {
  // These two share the camera id value and differ in address, name and streams. The second also
  // leaves out the id's source, which does not affect equality.
  Camera a = read(R"({"ip":"192.0.2.1","name":"a","streams":[],"cameraId":{"value":"mac1","source":"mac"}})");
  Camera b = read(R"({"ip":"192.0.2.2","name":"b","streams":[{"url":"x"}],"cameraId":{"value":"mac1"}})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Camera>{}(a), std::hash<Camera>{}(b));
  EXPECT_EQ(a.id(), "mac1");

  // Without a camera id the address is the key. The first two match on it despite their names,
  // while the third has the first one's name but another address.
  Camera c = read(R"({"ip":"192.0.2.1","name":"c","streams":[]})");
  Camera d = read(R"({"ip":"192.0.2.1","name":"d","streams":[]})");
  Camera e = read(R"({"ip":"192.0.2.3","name":"c","streams":[]})");
  EXPECT_EQ(c, d);
  EXPECT_NE(c, e);
  // Five cameras leave three: a with b, c with d, and e. The cameras a and c have the same address
  // but stay apart, because a is known by its camera id.
  EXPECT_EQ(std::unordered_set<Camera>({a, b, c, d, e}).size(), 3u);
}

TEST(Camera, CopyWithReplacesClearsAndOverrides) {
  const Camera c = read(R"({"ip":"a","name":"b","streams":[],"transport":"tcp","motionSource":"camera",)"
                        R"("mainStreamPath":"/m","rtspPort":554,"onvifPort":8000,"manufacturer":"Acme"})");
  // The clear flag wins when a new value is given in the same call.
  const Camera cleared = c.copyWith({.transport = StreamTransport::udp, .clearTransport = true});
  EXPECT_FALSE(cleared.transport);
  EXPECT_EQ(cleared.motionSource, MotionSource::camera);

  // An explicit false is a change and must not be taken for "not given"; the manufacturer, which
  // is not named, is kept.
  const Camera renamed = c.copyWith({.name = "New", .detectMotion = false, .clearMotionSource = true});
  EXPECT_EQ(renamed.name, "New");
  EXPECT_FALSE(renamed.detectMotion);
  EXPECT_FALSE(renamed.motionSource);
  EXPECT_EQ(renamed.manufacturer, "Acme");

  // Overrides replace the camera's connection settings as a group, and an empty member clears the
  // setting, as onvifPort shows. The edit therefore starts from the camera's present values, so
  // that "/m" and 554 are still there afterwards.
  auto overrides = ConnectionOverrides::of(c);
  EXPECT_EQ(overrides.onvifPort, 8000);
  overrides.onvifPort.reset();
  overrides.subStreamPath = "/s";
  const Camera edited = c.copyWith({.overrides = overrides});
  EXPECT_FALSE(edited.onvifPort);
  EXPECT_EQ(edited.subStreamPath, "/s");
  EXPECT_EQ(edited.mainStreamPath, "/m");
  EXPECT_EQ(edited.rtspPort, 554);
}

TEST(Camera, OnvifAddressLeavesOutNoneAnd80) {
  Camera c;
  c.ip = "192.0.2.10";
  EXPECT_EQ(c.onvifAddress(), "192.0.2.10");
  // 80 is the default port of HTTP, so it is left out just like an unset port.
  c.onvifPort = 80;
  EXPECT_EQ(c.onvifAddress(), "192.0.2.10");
  c.onvifPort = 8000;
  EXPECT_EQ(c.onvifAddress(), "192.0.2.10:8000");
  // The brackets separate an IPv6 address from the port, which could not be told from the
  // address's own colons otherwise.
  c.ip = "fe80::1";
  EXPECT_EQ(c.onvifAddress(), "[fe80::1]:8000");
}

TEST(Camera, CredentialsAreDistinctInOrderOfFirstUse) {
  const Camera c = read(R"({"ip":"a","name":"b","preferredStreamUrl":"rtsp://other:pw@a/p","streams":[)"
                        R"({"url":"rtsp://admin:s%40cret@a:554/main","role":"main"},)"
                        R"({"url":"rtsp://admin:s%40cret@a:554/sub","role":"sub"},)"
                        R"({"url":"rtsp://a:554/x","role":"extra"}]})");
  // Streams are searched before the preferred URL, so admin comes first although the preferred URL
  // stands earlier in the document. The sub stream repeats the same pair and adds nothing, a URL
  // without a login is skipped, and %40 is decoded to @.
  const auto creds = c.credentials();
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[0], (Credentials{"admin", "s@cret"}));
  EXPECT_EQ(creds[1], (Credentials{"other", "pw"}));
}

TEST(Camera, EnumerationNamesAndIrCutValues) {
  EXPECT_EQ(toString(StreamTransport::tcp), "StreamTransport.tcp");
  EXPECT_EQ(videoFitFromName("fill"), VideoFit::fill);
  // An unknown fit gives the default, whereas an unknown motion sensitivity below gives no value.
  EXPECT_EQ(videoFitFromName("cover"), VideoFit::stretch);
  EXPECT_EQ(osdCornerFromName("topRight"), OsdCorner::topRight);
  EXPECT_FALSE(motionSensitivityFromName("Low"));
  // The enumerator has an underscore because auto is a C++ keyword; the name in documents does
  // not.
  EXPECT_EQ(wireName(IrCutMode::auto_), "auto");
  EXPECT_EQ(irCutModeFromName("auto"), IrCutMode::auto_);
  // In ONVIF, ON means the infrared filter is in front of the sensor, which is the day setting,
  // and OFF is night. The match depends on case, so "off" gives no value.
  EXPECT_EQ(onvifIrCutValue(IrCutMode::day), "ON");
  EXPECT_EQ(irCutModeFromOnvif("OFF"), IrCutMode::night);
  EXPECT_FALSE(irCutModeFromOnvif("off"));
}

}  // namespace
}  // namespace nv
