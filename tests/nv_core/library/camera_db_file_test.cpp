#include "nv_core/library/camera_db.h"

#include "nv_core/logging.h"
#include "tests/source_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

using nlohmann::json;
using nv::CameraDb;

// The smallest file the reader accepts.
json minimal() {
  return json{{"profiles", json::array()},
              {"models", json::array()},
              {"brands", json::array()},
              {"credentials", json::array()},
              {"onvifPorts", json::object()}};
}

CameraDb parse(const json& j) { return CameraDb::parse(j.dump()); }

struct Refusal {
  const char* what;
  std::function<void(json&)> change;
  const char* errorNames;  // the error must name this value
};

class CameraDbRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(CameraDbRefuses, TheWholeFileAndNamesTheValue) {
  json j = minimal();
  GetParam().change(j);
  try {
    parse(j);
    FAIL() << "accepted a file with " << GetParam().what;
  } catch (const nv::CameraDbError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().errorNames), std::string::npos) << e.what();
  }
}

json model(const std::string& brand, const std::string& name) { return json{{"brand", brand}, {"model", name}}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraDbRefuses,
    ::testing::Values(
        Refusal{"no onvifPorts", [](json& j) { j.erase("onvifPorts"); }, "onvifPorts"},
        Refusal{"no models", [](json& j) { j.erase("models"); }, "models"},
        Refusal{"a text port",
                [](json& j) {
                  j["profiles"].push_back({{"id", "x"},
                                           {"brands", json::array()},
                                           {"examples", json::array()},
                                           {"label", "X"},
                                           {"paths", {"/a"}},
                                           {"port", "554"}});
                },
                "profiles[0].port"},
        Refusal{"a number among path texts",
                [](json& j) {
                  j["profiles"].push_back({{"id", "x"},
                                           {"brands", json::array()},
                                           {"examples", json::array()},
                                           {"label", "X"},
                                           {"paths", {"/a", 7}}});
                },
                "profiles[0].paths[1]"},
        Refusal{"a profile without label",
                [](json& j) {
                  j["profiles"].push_back(
                      {{"id", "x"}, {"brands", json::array()}, {"examples", json::array()}, {"paths", {"/a"}}});
                },
                "profiles[0].label"},
        Refusal{"a fractional modelCount",
                [](json& j) {
                  j["profiles"].push_back({{"id", "reolink"},
                                           {"origin", "builtin"},
                                           {"brands", json::array()},
                                           {"examples", json::array()},
                                           {"modelCount", 1.5}});
                },
                "profiles[0].modelCount"},
        Refusal{"a model without brand",
                [](json& j) {
                  j["models"].push_back({{"model", "M1"}});
                },
                "models[0].brand"},
        Refusal{"a caps flag written as text",
                [](json& j) {
                  json m = model("B", "M");
                  m["caps"] = {{"mic", "yes"}};
                  j["models"].push_back(m);
                },
                "models[0].caps.mic"},
        Refusal{"a control without api",
                [](json& j) {
                  json m = model("B", "M");
                  m["control"] = json::object();
                  j["models"].push_back(m);
                },
                "models[0].control.api"},
        Refusal{"a door profile that is a number",
                [](json& j) {
                  j["controlApis"] = {{"profiles", {{"dahua_http_cgi", 3}}}};
                },
                "controlApis.profiles.dahua_http_cgi"},
        Refusal{"an onvif port as text",
                [](json& j) {
                  j["onvifPorts"] = {{"Axis", "80"}};
                },
                "onvifPorts.Axis"},
        Refusal{"a credentials pair with a numeric password",
                [](json& j) {
                  j["credentials"].push_back({{"brand", "B"}, {"pairs", json::array({json::array({"admin", 1234})})}});
                },
                "credentials[0].pairs[0][1]"},
        Refusal{"a documented entry without paths",
                [](json& j) {
                  j["documented"] = {{{"id", "d"}, {"label", "D"}}};
                },
                "documented[0].paths"},
        Refusal{"a model refusal without reason",
                [](json& j) {
                  j["modelRefusals"] = {{{"brand", "B"}, {"model", "M"}}};
                },
                "modelRefusals[0].reason"},
        Refusal{"a list where an object belongs", [](json& j) { j["brands"] = {json::array()}; }, "brands[0]"}));

TEST(CameraDbParse, RefusesTextThatIsNotAJsonObject) {
  EXPECT_THROW(CameraDb::parse("not json"), nv::CameraDbError);
  EXPECT_THROW(CameraDb::parse("[1,2]"), nv::CameraDbError);
  EXPECT_THROW(CameraDb::parse("{\"profiles\": \"\xff\"}"), nv::CameraDbError);  // not UTF-8
}

TEST(CameraDbParse, ReportsTheFirstWrongValueInKeyOrder) {
  json j = minimal();
  j.erase("onvifPorts");
  j["models"].push_back({{"model", "M"}});
  try {
    parse(j);
    FAIL();
  } catch (const nv::CameraDbError& e) {
    EXPECT_NE(std::string(e.what()).find("models[0]"), std::string::npos) << e.what();
  }
}

TEST(CameraDbParse, FillsDefaultsAndSplitsBuiltinEvidence) {
  json j = minimal();
  j["profiles"] = json::array({
      {{"id", "reolink"}, {"origin", "builtin"}, {"brands", {"A"}}, {"examples", json::array()}},
      {{"id", "own"}, {"label", "Own"}, {"paths", {"/m", "/s"}}, {"brands", json::array()}, {"examples", {"E1"}}},
      {{"id", "reolink"}, {"origin", "builtin"}, {"brands", {"B"}}, {"examples", json::array()}, {"modelCount", 3}},
      {{"id", "mine"},
       {"label", "Mine"},
       {"paths", {"/x"}},
       {"brands", json::array()},
       {"examples", json::array()},
       {"origin", "model"}},
  });
  j["documented"] = json::array({{{"id", "d"}, {"label", "D"}, {"paths", {"/a"}}, {"channelFormat", "weird"}},
                                 {{"id", "e"}, {"label", "E"}, {"paths", {"/b"}}, {"channelFormat", "pad2"}}});
  j["controlProfiles"] = {{"Lorex", "dahua_http_cgi"}, {"Odd", 12}};
  j["snapshots"] = json::array({5, {{"path", 9}}, {{"path", "/snap.jpg"}}});

  const CameraDb db = parse(j);
  ASSERT_EQ(db.profiles.size(), 2u);
  EXPECT_EQ(db.profiles[0].id, "own");
  EXPECT_EQ(db.profiles[0].port, 554);
  EXPECT_EQ(db.profiles[0].origin, "crawled");
  EXPECT_EQ(db.profiles[0].evidence.modelCount, 0);
  EXPECT_FALSE(db.profiles[0].builtin);
  EXPECT_EQ(db.profiles[1].origin, "model");

  ASSERT_EQ(db.builtinEvidence.size(), 1u);
  const auto evidence = db.evidenceForBuiltin("reolink");
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->brands, std::vector<std::string>{"B"});  // the later entry wins
  EXPECT_EQ(evidence->modelCount, 3);

  ASSERT_EQ(db.documented.size(), 2u);
  EXPECT_FALSE(db.documented[0].channelFormat.has_value());
  EXPECT_EQ(db.documented[1].channelFormat, nv::ChannelFormat::pad2);

  ASSERT_EQ(db.controlProfiles.size(), 1u);
  EXPECT_EQ(db.controlProfiles[0].first, "Lorex");
  ASSERT_EQ(db.snapshots.size(), 1u);
  EXPECT_EQ(db.snapshots[0], (nv::SnapshotCandidate{80, "/snap.jpg"}));
}

TEST(CameraDbParse, ReadsDocumentedCapabilities) {
  json j = minimal();
  json m = model("Reolink", "RLC-823A");
  m["caps"] = {{"mic", true}, {"ptz", true}, {"ptzMode", "pan-tilt"}, {"light", "color"}, {"form", "dome"}};
  j["models"].push_back(m);
  json other = model("X", "Y");
  other["caps"] = {{"light", "laser"}};
  j["models"].push_back(other);
  const CameraDb db = parse(j);
  EXPECT_EQ(db.models[0].caps.mic, true);
  EXPECT_EQ(db.models[0].caps.light, nv::NightLight::colour);
  EXPECT_EQ(db.models[0].caps.ptzMode, "pan-tilt");
  EXPECT_FALSE(db.models[0].caps.twoWay.has_value());
  EXPECT_FALSE(db.models[1].caps.light.has_value());  // an unknown word leaves it absent
  EXPECT_EQ(db.models[1].caps, nv::DocumentedCapabilities{});
}

TEST(CameraDbParse, OptionalSectionsMayBeMissingOrNull) {
  json j = minimal();
  j["documented"] = nullptr;
  const CameraDb db = parse(j);
  EXPECT_TRUE(db.documented.empty());
  EXPECT_TRUE(db.snapshots.empty());
  EXPECT_FALSE(db.controlApis.profileFor("dahua_http_cgi"));
  EXPECT_FALSE(db.controlApis.profileFor(std::nullopt));
}

class CameraDbLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    CameraDb::resetInstance();
    nv::setCoreLog([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    nv::setCoreLog({});
    CameraDb::resetInstance();
  }
  std::vector<std::string> lines;
};

json withOwnProfile() {
  json j = minimal();
  j["profiles"].push_back(
      {{"id", "own"}, {"label", "Own"}, {"paths", {"/m"}}, {"brands", json::array()}, {"examples", json::array()}});
  j["models"].push_back(model("B", "M"));
  return j;
}

TEST_F(CameraDbLoad, AFailureIsLoggedAndKeepsTheEmptyDatabase) {
  const CameraDb& db = CameraDb::load([] { return std::string("{\"profiles\": 3}"); });
  EXPECT_TRUE(db.models.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("camera database unavailable: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("profiles"), std::string::npos);

  CameraDb::load([]() -> std::string { throw std::runtime_error("cannot read /x"); });
  EXPECT_EQ(lines.back(), "camera database unavailable: cannot read /x");
}

TEST_F(CameraDbLoad, ReadsOnlyOnceOwnProfilesAreLoaded) {
  int reads = 0;
  auto reader = [&] {
    ++reads;
    return withOwnProfile().dump();
  };
  const CameraDb& first = CameraDb::load(reader);
  const CameraDb& second = CameraDb::load(reader);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(CameraDb::instance().models.size(), 1u);
}

TEST_F(CameraDbLoad, ReadsAgainWhileTheLoadedFileHasNoOwnProfiles) {
  int reads = 0;
  auto reader = [&] {
    ++reads;
    return minimal().dump();
  };
  CameraDb::load(reader);
  CameraDb::load(reader);
  EXPECT_EQ(reads, 2);
}

class CameraDbCandidates : public CameraDbLoad {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    CameraDbLoad::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "camera-db-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::filesystem::create_directories(dir / "exe");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    CameraDbLoad::TearDown();
  }
  void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
};

TEST_F(CameraDbCandidates, TheEnvironmentFileComesFirstAndIsTrimmed) {
  write(dir / "env.json", withOwnProfile().dump());
  write(dir / "exe" / "camera_db.json", minimal().dump());
  const auto loaded = nv::loadCameraDbFromCandidates("  " + (dir / "env.json").string() + "\n", dir / "exe",
                                                     dir / "missing-shared.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, dir / "env.json");
  EXPECT_EQ(lines.back(), "camera mapping: 1 models from " + (dir / "env.json").string());
}

TEST_F(CameraDbCandidates, ABlankOrMissingCandidateIsPassedOver) {
  write(dir / "exe" / "camera_db.json", withOwnProfile().dump());
  const auto loaded = nv::loadCameraDbFromCandidates(std::string("   "), dir / "exe", dir / "missing-shared.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, dir / "exe" / "camera_db.json");
}

TEST_F(CameraDbCandidates, ABrokenFileStillLogsTheMappingWithZeroModelsAndStopsLooking) {
  write(dir / "bad.json", "{");
  write(dir / "exe" / "camera_db.json", withOwnProfile().dump());
  nv::loadCameraDbFromCandidates((dir / "bad.json").string(), dir / "exe", dir / "missing-shared.json");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("camera database unavailable: ", 0), 0u);
  EXPECT_EQ(lines[1], "camera mapping: 0 models from " + (dir / "bad.json").string());
}

TEST_F(CameraDbCandidates, NoFileAnywhere) {
  EXPECT_FALSE(nv::loadCameraDbFromCandidates(std::nullopt, dir / "exe", dir / "missing-shared.json"));
  EXPECT_EQ(lines.back(), "camera mapping: none found; probes rank from the built-in families only");
}

TEST(ShippedCameraDb, PassesTheStrictReader) {
  std::ifstream in(std::filesystem::path(nv::testing::sourceDir()) / "nv_core/library/camera_db.json");
  ASSERT_TRUE(in);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const CameraDb db = CameraDb::parse(text);
  EXPECT_GE(db.models.size(), 20u);
  EXPECT_FALSE(db.profiles.empty());
  // Every profile a model names exists somewhere the suggestions can find it.
  const auto all = db.allProfiles();
  for (const auto& m : db.models) {
    for (const auto& id : m.profiles) {
      const bool known = std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.id == id; });
      EXPECT_TRUE(known) << m.brand << " " << m.model << " names unknown profile " << id;
    }
  }
  EXPECT_TRUE(db.controlApis.profileFor("reolink_http_json_cgi"));

  // A few answers a user would expect of the shipped catalogue.
  const auto reolink = db.suggestProfiles("Reolink", "RLC-810A");
  ASSERT_FALSE(reolink.empty());
  EXPECT_EQ(reolink.front().profile.id, "reolink");
  EXPECT_EQ(reolink.front().match, nv::ProfileMatch::model);
  EXPECT_EQ(db.controlPairingFor("Amcrest", "IP8M-2496EW")->api, "dahua_http_cgi");
  EXPECT_EQ(db.identify("Tapo C200", std::nullopt), (std::pair<std::string, std::string>{"TP-Link", "Tapo C200"}));
  EXPECT_EQ(db.documentedCapabilitiesFor("Hikvision", "DS-2CD2043G2-I").mic, false);
}

}  // namespace
