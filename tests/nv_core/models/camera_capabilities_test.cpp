#include "nv_core/models/camera_capabilities.h"
#include "nv_core/models/model_error.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

using Json = nlohmann::ordered_json;

TEST(Capability, ReadsStateAndReasonLeniently) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"state":"supported","reason":"noPtzOnModel"})", R"({"state":"supported"})"},
      {R"({"state":"unsupported"})", R"({"state":"unsupported","reason":"notSupported"})"},
      {R"({"state":"maybe"})", R"({"state":"unknown","reason":"couldNotCheck"})"},
      {R"({"state":"unsupported","reason":"bogus"})", R"({"state":"unsupported","reason":"notSupported"})"},
      {R"({"state":7,"detail":"d"})", R"({"state":"unknown","reason":"couldNotCheck","detail":"d"})"},
      {R"({"state":"unsupported","reason":"ptzNoZoom","detail":"no"})",
       R"({"state":"unsupported","reason":"ptzNoZoom","detail":"no"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Capability::fromJson(Json::parse(c.in)).toJson().dump(), c.out);
  }
  EXPECT_THROW(Capability::fromJson(Json::parse(R"({"state":"supported","detail":1})")), JsonTypeError);
  EXPECT_EQ(Capability::unsupported(CapabilityReason::noPtzOnModel).toString(), "unsupported(noPtzOnModel)");
  EXPECT_EQ(Capability::supported().toString(), "supported");
}

TEST(CameraCapabilities, SparseDocumentReadsDefaultsAndWritesEveryCapability) {
  const auto c = CameraCapabilities::fromJson(Json::parse(R"({"mediaVersion":"media3","ptz":"yes",)"
                                                          R"("resolutions":[{"w":1920.0,"h":1080},{"w":1920,"h":1080},)"
                                                          R"(5,{"w":640}]})"));
  EXPECT_EQ(c.mediaVersion, MediaServiceVersion::unknown);
  EXPECT_EQ(c.probeVersion, 1);
  EXPECT_EQ(c.ptz, Capability::unknown());
  EXPECT_EQ(c.resolutions, (std::vector<Resolution>{{1920, 1080}}));
  EXPECT_EQ(c.probedAt.instant(), UtcTime{});
  EXPECT_EQ(c.toJson().dump(), R"({"probedAt":"1970-01-01T00:00:00.000Z","probeVersion":1,"mediaVersion":"unknown",)"
                               R"("encoderConfigurable":{"state":"unknown","reason":"couldNotCheck"},)"
                               R"("h265":{"state":"unknown","reason":"couldNotCheck"},)"
                               R"("imaging":{"state":"unknown","reason":"couldNotCheck"},)"
                               R"("ptz":{"state":"unknown","reason":"couldNotCheck"},)"
                               R"("ptzZoom":{"state":"unknown","reason":"couldNotCheck"},)"
                               R"("events":{"state":"unknown","reason":"couldNotCheck"},)"
                               R"("audio":{"state":"unknown","reason":"couldNotCheck"},)"
                               R"("recordings":{"state":"unknown","reason":"couldNotCheck"},)"
                               R"("resolutions":[{"w":1920,"h":1080}]})");
}

TEST(CameraCapabilities, ProbedAtKeepsItsForm) {
  for (const char* t : {"2024-05-01T10:00:00.000", "2024-05-01T10:00:00.123456Z"}) {
    SCOPED_TRACE(t);
    Json doc{{"probedAt", t}};
    EXPECT_EQ(CameraCapabilities::fromJson(doc).toJson()["probedAt"], t);
  }
  // An offset is folded into UTC; text that is no time gives the epoch.
  EXPECT_EQ(CameraCapabilities::fromJson(Json{{"probedAt", "2024-05-01T12:00:00+02:00"}}).toJson()["probedAt"],
            "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(CameraCapabilities::fromJson(Json{{"probedAt", "yesterday"}}).probedAt, IsoStamp());
}

TEST(CameraCapabilities, WrongKindsFailNamingTheField) {
  struct Case {
    Json doc;
    const char* message;
  };
  const Case cases[] = {
      {Json{{"probedAt", 5}}, "probedAt: expected a string"},
      {Json{{"probeVersion", "6"}}, "probeVersion: expected an integer"},
      {Json{{"firmware", false}}, "firmware: expected a string"},
      {Json{{"resolutions", Json::object()}}, "resolutions: expected a list"},
      {Json{{"audio", Json{{"detail", 1}}}}, "audio.detail: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      CameraCapabilities::fromJson(c.doc);
      ADD_FAILURE() << "read succeeded";
    } catch (const JsonTypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CameraCapabilities, CopyWithKeepsWhatIsNotGiven) {
  CameraCapabilities c;
  c.probeVersion = 6;
  c.ptz = Capability::supported();
  c.clock = CameraClock::unknownReading(CameraClockUnknown::timedOut, UtcTime{std::chrono::seconds{100}});
  const auto copy = c.copyWith({.events = Capability::unsupported(CapabilityReason::noEventService)});
  EXPECT_EQ(copy.events, Capability::unsupported(CapabilityReason::noEventService));
  EXPECT_EQ(copy.clock, c.clock);
  EXPECT_EQ(copy.ptz, c.ptz);
  EXPECT_EQ(copy.probeVersion, 6);
  const auto clocked = c.copyWith({.clock = CameraClock::measured(UtcTime{}, std::chrono::seconds{3})});
  EXPECT_EQ(clocked.clock->state, CameraClockState::inStep);
}

}  // namespace
}  // namespace nv
