/*
 * Checks how a camera gets its identity and its connection profile. CameraId is read from JSON or
 * picked from discovery results, and CameraProfile is read from JSON, built from a resolved stream
 * source or built from a catalogue entry. The two builders take a lookup function for the control
 * API, which the tests replace with small lambdas to see what it was asked. The last test covers
 * filling in brand and model on a discovered camera.
 */
#include "nv_core/library/camera_db.h"
#include "nv_core/models/camera_identity.h"
#include "nv_core/models/model_error.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

using Json = nlohmann::ordered_json;

TEST(CameraId, ReadsOnlyObjectsWithAValue) {
  // An empty value counts as no identity, just like a value of the wrong type or a document that
  // is no object.
  for (const char* none : {R"({"value":"","source":"mac"})", R"("uuid")", "null", R"({"value":5})", "[]"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(CameraId::fromJson(Json::parse(none)));
  }
  // An unknown source word does not void the id: the value is kept and the source falls back to
  // ip.
  EXPECT_EQ(CameraId::fromJson(Json::parse(R"({"value":"v","source":"serial"})")), (CameraId{"v", CameraIdSource::ip}));
  const CameraId id{"urn:x", CameraIdSource::endpointReference};
  EXPECT_EQ(id.toJson().dump(), R"({"value":"urn:x","source":"endpointReference"})");
  EXPECT_EQ(CameraId::fromJson(id.toJson()), id);
  EXPECT_EQ(id.toString(), "urn:x (endpointReference)");
}

TEST(CameraId, PickPrefersEndpointReferenceThenMacThenAddress) {
  DiscoveredCamera d{.ip = "192.0.2.5", .endpointReference = "urn:uuid:7"};
  CameraInfo info{.mac = "aa:bb"};
  EXPECT_EQ(CameraId::pick(d, info, "192.0.2.5"), (CameraId{"urn:uuid:7", CameraIdSource::endpointReference}));
  // An empty endpoint reference is passed over like a missing one, so the MAC is used next. With
  // no MAC, or no camera info at all, the address passed as the third argument is the last resort.
  d.endpointReference = "";
  EXPECT_EQ(CameraId::pick(d, info, "192.0.2.5"), (CameraId{"aa:bb", CameraIdSource::mac}));
  EXPECT_EQ(CameraId::pick(d, CameraInfo{}, "192.0.2.5"), (CameraId{"192.0.2.5", CameraIdSource::ip}));
  EXPECT_EQ(CameraId::pick(d, std::nullopt, "192.0.2.5"), (CameraId{"192.0.2.5", CameraIdSource::ip}));
}

TEST(CameraProfile, JsonDefaultsAndTypeErrors) {
  // An empty object is a valid profile. Its id and source take defaults that are written back,
  // while the empty path list is left out of the output.
  const auto p = CameraProfile::fromJson(Json::object());
  EXPECT_EQ(p.id, "plain-onvif");
  EXPECT_EQ(p.source, "resolver");
  EXPECT_TRUE(p.paths.empty());
  EXPECT_EQ(p.toJson().dump(), R"({"id":"plain-onvif","source":"resolver"})");

  const char* full = R"({"id":"x","source":"harness","brand":"B","controlApi":"door","paths":["/1"],"rtspPort":8554})";
  EXPECT_EQ(CameraProfile::fromJson(Json::parse(full)).toJson().dump(), full);
  // Unlike CameraId above, a profile field of the wrong type throws and is not replaced by a
  // default.
  for (const char* bad : {R"({"id":1})", R"({"paths":"/a"})", R"({"rtspPort":"554"})", R"({"brand":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(CameraProfile::fromJson(Json::parse(bad)), JsonTypeError);
  }
}

TEST(CameraProfile, ForResolvedPerSource) {
  // Declared before the lambda that captures it by reference, and filled with the arguments of
  // each call so the test can see what was asked.
  std::vector<std::pair<OptText, OptText>> asked;
  const ControlApiLookup lookup = [&](const OptText& maker, const OptText& model) -> OptText {
    asked.emplace_back(maker, model);
    return maker == "Reolink" ? OptText("reolink_http_json_cgi") : std::nullopt;
  };
  const auto t = CameraProfile::forResolved("Reolink", "RLC-510A", StreamSource::verifiedTemplate, lookup);
  EXPECT_EQ(t.id, "reolink");
  EXPECT_EQ(t.source, "resolver");
  EXPECT_EQ(t.brand, "Reolink");
  EXPECT_EQ(t.controlApi, "reolink_http_json_cgi");
  EXPECT_EQ(t.paths, (std::vector<std::string>{"/Preview_01_main", "/Preview_01_sub"}));
  EXPECT_EQ(asked.back(), (std::pair<OptText, OptText>{"Reolink", "RLC-510A"}));

  // A maker without a known template still gives a profile, under the id "template" and with no
  // paths.
  const auto unknown = CameraProfile::forResolved("Nobody", std::nullopt, StreamSource::verifiedTemplate, lookup);
  EXPECT_EQ(unknown.id, "template");
  EXPECT_TRUE(unknown.paths.empty());
  EXPECT_FALSE(unknown.controlApi);

  // The source decides before the maker does: Reolink has template paths, as shown above, yet
  // manual and ONVIF sources leave the path list empty.
  const auto manual = CameraProfile::forResolved("Reolink", std::nullopt, StreamSource::manual, lookup);
  EXPECT_EQ(manual.id, "manual");
  EXPECT_EQ(manual.source, "manual");
  EXPECT_TRUE(manual.paths.empty());
  const auto onvif = CameraProfile::forResolved("Reolink", std::nullopt, StreamSource::onvif, lookup);
  EXPECT_EQ(onvif.id, "plain-onvif");
  EXPECT_TRUE(onvif.paths.empty());
}

TEST(CameraProfile, FromCatalogBrandAndPort) {
  const ControlApiLookup lookup = [](const OptText& maker, const OptText&) -> OptText {
    // Putting the maker into the answer shows which brand the builder passed to the lookup.
    return maker ? OptText("door-" + *maker) : std::nullopt;
  };
  StreamProfile sp;
  sp.id = "generic-h264";
  sp.label = "Generic";
  sp.paths = {"/h264"};
  auto p = CameraProfile::fromCatalog(sp, "Acme", "M1", lookup);
  EXPECT_EQ(p.source, "harness");
  EXPECT_EQ(p.brand, "Acme");
  EXPECT_FALSE(p.rtspPort);
  EXPECT_EQ(p.paths, sp.paths);

  // For a built-in entry the label replaces the caller's maker as the brand, so "Acme" gives way
  // to "Generic".
  sp.builtin = true;
  sp.port = 8554;
  p = CameraProfile::fromCatalog(sp, "Acme", "M1", lookup);
  EXPECT_EQ(p.brand, "Generic");
  EXPECT_EQ(p.rtspPort, 8554);

  // The first evidence brand goes ahead of the label, and the control API is looked up under that
  // brand too, hence "door-Evident" and not "door-Acme".
  sp.evidence.brands = {"Evident", "Other"};
  p = CameraProfile::fromCatalog(sp, "Acme", "M1", lookup);
  EXPECT_EQ(p.brand, "Evident");
  EXPECT_EQ(p.controlApi, "door-Evident");
}

TEST(DiscoveredCamera, WithBrandTrimsAndKeepsBlankOnes) {
  const DiscoveredCamera d{"192.0.2.1", "http://192.0.2.1/onvif/device_service", true, "Old", "M0", "urn:1"};
  // Text is trimmed before use. A blank or absent argument keeps the old value, so the model stays
  // M0 here, and the other fields are copied along.
  const auto a = d.withBrand("  Acme ", "   ");
  EXPECT_EQ(a.manufacturer, "Acme");
  EXPECT_EQ(a.model, "M0");
  EXPECT_EQ(a.endpointReference, "urn:1");
  EXPECT_EQ(d.withBrand(std::nullopt, " X1 ").manufacturer, "Old");
  EXPECT_EQ(d.withBrand(std::nullopt, " X1 ").model, "X1");
  EXPECT_NE(a, d);
  EXPECT_EQ(std::hash<DiscoveredCamera>{}(d), std::hash<DiscoveredCamera>{}(DiscoveredCamera(d)));
}

}  // namespace
}  // namespace nv
