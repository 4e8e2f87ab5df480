// The pure parts of the maker frame: Digest answers against RFC 7616's own examples, the text templates, the
// lamp words and the paths a profile may name.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vendor/vendor_client.h"
#include "vendor/label_pattern.h"
#include "vendor/vendor_clients.h"

namespace kep {
namespace {

constexpr const char* kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char* kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

std::string challenge(const std::string& algorithm) {
  return "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" + algorithm + ", nonce=\"" +
         kNonce + "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
}

TEST(VendorDigest, AnswersTheRfcExamplesForMd5AndSha256) {
  struct Case {
    const char* algorithm;
    const char* response;
  };
  for (const Case c : {Case{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
                       Case{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
    const auto a = digestAnswer(challenge(c.algorithm), "Mufasa", "Circle of Life", "GET", "/dir/index.html", kCnonce);
    ASSERT_TRUE(a) << c.algorithm;
    EXPECT_NE(a->find(std::string("response=\"") + c.response + "\""), std::string::npos) << *a;
    EXPECT_NE(a->find("qop=auth, nc=00000001"), std::string::npos) << *a;
    EXPECT_NE(a->find("opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""), std::string::npos);
  }
}

TEST(VendorDigest, RefusesWhatItCannotAnswer) {
  EXPECT_FALSE(digestAnswer(challenge("SHA-512-256"), "u", "p", "GET", "/", "c"));
  EXPECT_FALSE(digestAnswer("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "u", "p", "GET", "/", "c"));
  EXPECT_TRUE(digestAnswer("Digest realm=\"r\", nonce=\"n\"", "u", "p", "GET", "/", "c"));
}

TEST(VendorFrame, ChallengeWords) {
  EXPECT_TRUE(isDigestChallenge("DIGEST realm=\"x\""));
  EXPECT_FALSE(isDigestChallenge("Basic realm=\"x\""));
  EXPECT_EQ(digestRealm("Digest REALM=\"cam one\", nonce=\"n\""), "cam one");
  EXPECT_EQ(digestRealm("Basic"), "");
}

TEST(VendorFrame, TemplatesAndLampWords) {
  EXPECT_EQ(fillTextTemplate("a[X]b[X][Y]", {{"X", "1"}}), "a1b1[Y]");
  EXPECT_EQ(fillTextTemplate("[[CHANNEL]]", {{"CHANNEL", "0"}}), "[0]");
  EXPECT_FALSE(lampIsOn("Auto", "Auto", "Off"));
  EXPECT_FALSE(lampIsOn("Off", std::nullopt, "Off"));
  EXPECT_TRUE(lampIsOn("On", std::nullopt, "Off"));
  EXPECT_TRUE(lampIsOn("Manual", "Auto", "Off"));
}

TEST(VendorFrame, JsonTemplatesKeepTheValueType) {
  const nlohmann::ordered_json body = {
      {"WhiteLed", {{"channel", "[CHANNEL]"}, {"bright", "[BRIGHT]"}, {"note", "x [BRIGHT]"}}}};
  const auto filled = fillJsonTemplate(body, {{"CHANNEL", 0}, {"BRIGHT", 73}});
  EXPECT_EQ(filled["WhiteLed"]["channel"], 0);
  EXPECT_EQ(filled["WhiteLed"]["bright"], 73);
  EXPECT_EQ(filled["WhiteLed"]["note"], "x [BRIGHT]");
}

TEST(VendorFrame, ProfilePathsStayOnTheCamera) {
  for (const char* good : {"/cgi-bin/api.cgi", "/a?x=1&y=[0]"}) EXPECT_TRUE(isCameraPath(good)) << good;
  for (const char* bad : {"", "cgi-bin/api.cgi", "http://elsewhere/x", "//elsewhere/x", "/x@elsewhere", "/a b",
                          "/a\r\nHost: x", "/a/..\\b"})
    EXPECT_FALSE(isCameraPath(bad)) << bad;
}

TEST(VendorFrame, DoorsWithoutAClient) {
  boost::asio::io_context io;
  VendorClientArgs args;
  args.host = "127.0.0.9";
  args.controlApi = "somebody_elses_door";
  EXPECT_EQ(vendorClientFor(io.get_executor(), args), nullptr);
  args.controlApi.reset();
  EXPECT_EQ(vendorClientFor(io.get_executor(), args), nullptr);
  args.controlApi = "axis_vapix_direct";
  EXPECT_NE(vendorClientFor(io.get_executor(), args), nullptr);
}

}  // namespace
}  // namespace kep

namespace kep {
namespace {

TEST(LabelPattern, SearchesLikeARegularExpressionWithoutBacktracking) {
  struct Case {
    const char* pattern;
    std::string text;
    std::optional<bool> found;
  };
  const std::vector<Case> cases = {
      {"^Camera\\d+$", "Camera12", true},
      {"^Camera\\d+$", "Camera12x", false},
      {"(IPC|Reolink)_\\w{2,3}", "my Reolink_ab", true},
      {"(?:IPC|Reolink)_\\w{2,3}$", "Reolink_abcd", false},
      {"[^0-9 ]+$", "123 45", false},
      {"[a-c]x?\\.", "zzb.", true},
      {"a{2}", "a", false},
      {"", "anything", true},
      {"x(?=y)", "xy", std::nullopt},
      {"\\bword", "word", std::nullopt},
      {"(a", "a", std::nullopt},
      // What stalls a backtracking engine answers at once here.
      {"(a*)*b", std::string(200, 'a'), false},
      {"(a|aa)+$", std::string(199, 'a') + "!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(patternSearch(c.pattern, c.text), c.found) << c.pattern;
}

}  // namespace
}  // namespace kep
