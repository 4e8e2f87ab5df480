#include "nv_core/library/camera_db.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using nv::CameraDb;
using nv::ProfileMatch;
using Pair = std::pair<std::string, std::string>;

const CameraDb& fixture() {
  static const CameraDb db = CameraDb::parse(R"({
    "profiles": [
      {"id": "acme-main", "label": "Acme", "paths": ["/acme/main", "/acme/sub"], "brands": ["Acme Vision"], "examples": []},
      {"id": "zeta-main", "label": "Zeta", "paths": ["/zeta"], "brands": ["Zeta"], "examples": []},
      {"id": "acme-model-only", "label": "Acme X", "paths": ["/x"], "origin": "model", "brands": ["Acme Vision"], "examples": []}
    ],
    "documented": [
      {"id": "acme-doc", "label": "Acme guide", "brands": ["Acme"], "paths": ["/ch{channel}/{username}"], "channelFormat": "pad2"},
      {"id": "acme-dup", "label": "Acme again", "brands": ["Acme Vision"], "paths": ["/acme/main"], "duplicateOf": "acme-main",
       "source": "acme guide", "verifiedOn": "AV-100"}
    ],
    "models": [
      {"brand": "Reolink", "model": "RLC-810A", "profiles": ["reolink"], "control": {"api": "reolink_http_json_cgi"}},
      {"brand": "Acme Vision", "model": "AV-100", "aliases": ["Hundred"], "profiles": ["acme-main"], "caps": {"mic": false}},
      {"brand": "Zeta", "model": "AV-100", "profiles": ["zeta-main"]},
      {"brand": "Acme Vision", "model": "X+Pro", "profiles": ["acme-main", "ghost"]},
      {"brand": "Lorex", "model": "E892AB", "profiles": ["dahua"]},
      {"brand": "Qube", "model": "AB-1"},
      {"brand": "Qube", "model": "AB1"}
    ],
    "brands": [
      {"brand": "Acme Vision"},
      {"brand": "Reolink", "controlProfile": "reolink_http_json_cgi"},
      {"brand": "Zeta", "controlProfile": "zeta_door"}
    ],
    "credentials": [],
    "onvifPorts": {},
    "controlProfiles": {"Lorex": "dahua_http_cgi", "Acme": "acme_door"}
  })");
  return db;
}

std::vector<std::pair<std::string, ProfileMatch>> summary(const std::vector<nv::ProfileSuggestion>& s) {
  std::vector<std::pair<std::string, ProfileMatch>> out;
  for (const auto& x : s) out.emplace_back(x.profile.id, x.match);
  return out;
}

TEST(CameraDbText, Normalisers) {
  EXPECT_EQ(nv::modelShape("X+Pro Mk-II"), "x+promkii");
  EXPECT_EQ(nv::brandKey("TP-Link"), "tplink");
  EXPECT_EQ(nv::plainForm("  RLC-810A \n"), "rlc-810a");
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  for (const Case c : {Case{"Hik Vision", "hikvision", true}, Case{"TP-Link", "tplink", true},
                       Case{"Acme", "Acme Vision", true}, Case{"Acme Vision", "acme", true}, Case{"---", "x", false},
                       Case{"", "", false}, Case{"Axis", "Bosch", false}}) {
    EXPECT_EQ(nv::looseBrandMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(nv::looseBrandMatch(c.b, c.a), c.match) << "symmetric: " << c.b << " / " << c.a;
  }
}

TEST(CameraDbModelFor, ExactBeforeLooseAndBindingBrands) {
  const CameraDb& db = fixture();
  EXPECT_EQ(db.modelFor("Reolink", std::nullopt), nullptr);
  EXPECT_EQ(db.modelFor("Reolink", "  "), nullptr);

  const auto* m = db.modelFor("Reolink", "rlc-810a");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->model, "RLC-810A");
  ASSERT_NE(db.modelFor("Reolink", "RLC810A"), nullptr);  // found by its shape

  const auto* exact = db.modelFor(std::nullopt, "AB1");  // exact AB1 wins over AB-1, earlier in the file
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->model, "AB1");

  EXPECT_EQ(db.modelFor("Zeta", "AV-100")->brand, "Zeta");
  EXPECT_EQ(db.modelFor("Nobody Corp", "AV-100")->brand, "Acme Vision");  // unknown maker: not binding
  EXPECT_EQ(db.modelFor(std::nullopt, "hundred")->model, "AV-100");

  EXPECT_EQ(db.documentedCapabilitiesFor("Acme Vision", "AV-100").mic, false);
  EXPECT_EQ(db.documentedCapabilitiesFor("Acme Vision", "unknown"), nv::DocumentedCapabilities{});
}

TEST(CameraDbKnowsBrand, FromTemplatesAndEverySection) {
  const CameraDb& db = fixture();
  EXPECT_TRUE(db.knowsBrand("hiwatch"));      // a built-in template keyword
  EXPECT_TRUE(db.knowsBrand("acme vision"));  // brands
  EXPECT_TRUE(db.knowsBrand("qube"));         // models only
  EXPECT_FALSE(db.knowsBrand("nobody corp"));
  EXPECT_FALSE(db.knowsBrand(""));
}

TEST(CameraDbBrandForModel, AnswersOneBrandOrNone) {
  const CameraDb& db = fixture();
  EXPECT_EQ(db.brandForModel(std::nullopt, "E892AB"), "Lorex");
  EXPECT_EQ(db.brandForModel(std::nullopt, "Hundred"), "Acme Vision");
  EXPECT_EQ(db.brandForModel(std::nullopt, "AV-100"), std::nullopt);
  EXPECT_EQ(db.brandForModel("Zeta", "AV-100"), std::nullopt);   // two brands end the search
  EXPECT_EQ(db.brandForModel("E892AB", std::nullopt), "Lorex");  // the maker text is tried too
  EXPECT_EQ(db.brandForModel(std::nullopt, std::nullopt), std::nullopt);
}

TEST(CameraDbControlPairing, ModelThenBrandThenControlProfiles) {
  const CameraDb& db = fixture();
  auto door = [&](nv::OptText maker, nv::OptText model) -> std::string {
    const auto p = db.controlPairingFor(maker, model);
    return p ? p->api : "none";
  };
  EXPECT_EQ(door("Reolink", "RLC-810A"), "reolink_http_json_cgi");
  EXPECT_EQ(door("Zeta", "AV-100"), "zeta_door");
  EXPECT_EQ(door(std::nullopt, "E892AB"), "dahua_http_cgi");  // the found entry's brand
  EXPECT_EQ(door("Acme Vision", "X+Pro"), "acme_door");       // no brand door: the loose table
  EXPECT_EQ(door("Nobody Corp", "Q"), "none");
}

TEST(CameraDbSuggest, NothingKnownGivesEveryProfileAsGeneric) {
  const CameraDb& db = fixture();
  const auto s = db.suggestProfiles(std::nullopt, std::nullopt);
  ASSERT_EQ(s.size(), db.allProfiles().size());
  for (const auto& x : s) EXPECT_EQ(x.match, ProfileMatch::generic);
  EXPECT_TRUE(s.front().profile.builtin);
}

TEST(CameraDbSuggest, ATemplateKeywordInTheMakerComesFirstAndDropsGeneric) {
  const auto s = fixture().suggestProfiles("Amcrest", "Unknown-9");
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front().profile.id, "dahua");
  EXPECT_EQ(s.front().match, ProfileMatch::brand);
  for (const auto& x : s) EXPECT_NE(x.match, ProfileMatch::generic);
}

TEST(CameraDbSuggest, ModelDocumentedAndExtraEvidence) {
  const auto s = fixture().suggestProfiles("Acme Vision", "X+Pro");
  using S = std::vector<std::pair<std::string, ProfileMatch>>;
  // "ghost" is named by the model but exists nowhere; the model-only profile is never a brand match.
  EXPECT_EQ(summary(s), (S{{"acme-main", ProfileMatch::model}, {"acme-doc", ProfileMatch::documented}}));
  EXPECT_EQ(s[0].profile.evidence.source, "acme guide");
  EXPECT_EQ(s[0].profile.evidence.verifiedOn, "AV-100");
  EXPECT_EQ(s[1].profile.paths, std::vector<std::string>{"/ch01/"});
}

TEST(CameraDbSuggest, AModelUnderTwoBrandsGivesNoModelSuggestion) {
  const auto s = fixture().suggestProfiles(std::nullopt, "AV-100");
  for (const auto& x : s) EXPECT_NE(x.match, ProfileMatch::model) << x.profile.id;
}

TEST(CameraDbSuggest, AModelOfOneBrandLendsItsBrand) {
  const auto s = fixture().suggestProfiles(std::nullopt, "Hundred");
  using S = std::vector<std::pair<std::string, ProfileMatch>>;
  EXPECT_EQ(summary(s), (S{{"acme-main", ProfileMatch::model}, {"acme-doc", ProfileMatch::documented}}));
}

TEST(CameraDbIdentify, Passes) {
  const CameraDb& db = fixture();
  struct Case {
    nv::OptText model;
    nv::OptText maker;
    std::optional<Pair> expected;
  };
  const std::vector<Case> cases = {
      {"rlc-810a", std::nullopt, Pair{"Reolink", "RLC-810A"}},
      {"AV-100", "Zeta", Pair{"Zeta", "AV-100"}},
      {"AV-100", std::nullopt, std::nullopt},
      {"Acme Vision QX-7", std::nullopt, Pair{"Acme Vision", "QX-7"}},
      {"acmevision-AV-100", std::nullopt, Pair{"Acme Vision", "AV-100"}},
      {std::nullopt, "Zeta", Pair{"Zeta", ""}},
      {std::nullopt, "Zeta Outdoor Cam", Pair{"Zeta", "Outdoor Cam"}},
      {std::nullopt, std::nullopt, std::nullopt},
      {"  ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db.identify(c.model, c.maker), c.expected)
        << "model=" << c.model.value_or("<none>") << " maker=" << c.maker.value_or("<none>");
  }
  EXPECT_EQ(CameraDb{}.identify("anything", "Zeta"), std::nullopt);
}

TEST(CameraDbAllProfiles, BuiltinTemplatesFirstWithTheirEvidence) {
  const CameraDb db = CameraDb::parse(R"({"profiles": [
      {"id": "dahua", "origin": "builtin", "brands": ["Lorex"], "examples": ["E892AB"], "modelCount": 2},
      {"id": "own", "label": "Own", "paths": ["/own"], "brands": [], "examples": []}],
    "models": [], "brands": [], "credentials": [], "onvifPorts": {}})");
  const auto all = db.allProfiles();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[0].id, "reolink");
  EXPECT_EQ(all[1].id, "reolink-legacy");
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(all[i].builtin);
    EXPECT_EQ(all[i].port, 554);
  }
  const auto dahua = std::find_if(all.begin(), all.end(), [](const auto& p) { return p.id == "dahua"; });
  EXPECT_EQ(dahua->evidence.brands, std::vector<std::string>{"Lorex"});
  EXPECT_EQ(dahua->evidence.modelCount, 2);
  EXPECT_EQ(all.back().id, "own");
  EXPECT_FALSE(all.back().builtin);
}

}  // namespace
