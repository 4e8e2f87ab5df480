#include <unordered_set>

#include <gtest/gtest.h>

#include "nv_core/net/url_credentials.h"

namespace {

TEST(Credentials, EqualityAndHashCoverBothFields) {
  const nv::Credentials a{"admin", "one"}, b{"admin", "two"};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, (nv::Credentials{"admin", "one"}));
  std::unordered_set<nv::Credentials> set{a, b, nv::Credentials{"admin", "one"}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SplitUserInfo, DecodesUserAndPassword) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(nv::splitUserInfo("rtsp://192.0.2.1/x"), P{});
  EXPECT_EQ(nv::splitUserInfo("rtsp://us%2Fer:p%40ss:x@h/"), (P{"us/er", "p@ss:x"}));
  EXPECT_EQ(nv::splitUserInfo("rtsp://admin@h/"), (P{"admin", ""}));
  EXPECT_EQ(nv::splitUserInfo("rtsp://caf%E9:pw@h/"), (P{"caf%E9", "pw"}));  // not UTF-8: left undecoded
  EXPECT_EQ(nv::splitUserInfo("not a url @ all"), P{});
  // A raw "%" makes the URL unparsable; the userinfo is still read as written.
  EXPECT_EQ(nv::splitUserInfo("rtsp://admin:50%off@192.0.2.1:554/live"), (P{"admin", "50%off"}));
  EXPECT_EQ(nv::splitUserInfo("rtsp://admin:100%@192.0.2.1/"), (P{"admin", "100%"}));
}

TEST(CredentialsFromUrl, ReadsParsedAndUnparsedUrls) {
  using C = std::optional<nv::Credentials>;
  EXPECT_EQ(nv::credentialsFromUrl("rtsp://admin:se%3Acret@h/x"), (C{{"admin", "se:cret"}}));
  EXPECT_EQ(nv::credentialsFromUrl("rtsp://admin:pa ss@h/x"), (C{{"admin", "pa ss"}}));
  EXPECT_EQ(nv::credentialsFromUrl("rtsp://admin@h"), (C{{"admin", ""}}));
  EXPECT_EQ(nv::credentialsFromUrl("rtsp://:pw@h/"), std::nullopt);
  EXPECT_EQ(nv::credentialsFromUrl("rtsp://h/x@y"), std::nullopt);  // "@" in the path is no userinfo
  EXPECT_EQ(nv::credentialsFromUrl("admin:pw@h"), std::nullopt);
}

TEST(LenientDecode, DecodesOrKeepsTheText) {
  EXPECT_EQ(nv::lenientDecode("a+b%20c"), "a+b c");
  EXPECT_EQ(nv::lenientDecode("%C3%A9"), "\xC3\xA9");
  for (const char* bad : {"%", "%4", "%zz", "%C3", "%ED%A0%80"}) EXPECT_EQ(nv::lenientDecode(bad), bad) << bad;
}

TEST(IsLoopbackUrl, RecognisesLoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"rtsp://127.0.0.1:8554/x", true}, {"rtsp://localhost/x", true},   {"rtsp://LOCALHOST/x", true},
      {"rtsp://[::1]:8554/x", true},     {"rtsp://127.1.2.3/x", true},   {"rtsp://127.0.0.1.5/x", false},
      {"rtsp://192.0.2.1/x", false},     {"rtsp://127.0.0/x", false},    {"not a url", false},
      {"rtsp://[::2]/x", false},         {"rtsp://127.0.0.300/x", true}, {"rtsp://127.0.0.1.5:80/x", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(nv::isLoopbackUrl(url), loopback) << url;
}

TEST(StripLoopbackCredentials, OnlyForLoopbackHosts) {
  EXPECT_EQ(nv::stripLoopbackCredentials("rtsp://nv:pw@127.0.0.1:8554/cam_main"), "rtsp://127.0.0.1:8554/cam_main");
  EXPECT_EQ(nv::stripLoopbackCredentials("rtsp://nv:pw@192.0.2.1/cam"), "rtsp://nv:pw@192.0.2.1/cam");
  EXPECT_EQ(nv::stripLoopbackCredentials("rtsp://127.0.0.1/cam"), "rtsp://127.0.0.1/cam");
}

TEST(UrlScheme, LowerCaseOrNone) {
  EXPECT_EQ(nv::urlScheme("RTSP://h/x"), "rtsp");
  EXPECT_EQ(nv::urlScheme("/relative/path"), std::nullopt);
  EXPECT_EQ(nv::urlScheme("has space://x"), std::nullopt);
}

TEST(UrlHost, BracketsIpv6LiteralsWhereAPortFollows) {
  const std::pair<std::string, std::string> cases[] = {
      {"fe80::1", "[fe80::1]:554"},   {"2001:db8::5", "[2001:db8::5]:554"}, {"[fe80::1]", "[fe80::1]:554"},
      {"192.0.2.1", "192.0.2.1:554"}, {"cam.local", "cam.local:554"},       {"::1", "[::1]:554"},
  };
  for (const auto& [host, joined] : cases) EXPECT_EQ(nv::joinHostPort(host, 554), joined) << host;
  EXPECT_EQ(nv::urlHost("192.0.2.1:8000"), "192.0.2.1:8000");  // a host with its port has one colon
  EXPECT_EQ(nv::urlHost(""), "");
}

}  // namespace
