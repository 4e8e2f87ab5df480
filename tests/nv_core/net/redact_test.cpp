#include <string>

#include <gtest/gtest.h>

#include "nv_core/net/url_credentials.h"

namespace {

struct RedactCase {
  const char* what;
  std::string text;
  std::string plain;        // default marker
  std::string keepingUser;  // keepUsername
};

class RedactSecrets : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactSecrets, HidesSecretsInBothModes) {
  const auto& c = GetParam();
  EXPECT_EQ(nv::redactSecrets(c.text), c.plain) << c.what;
  EXPECT_EQ(nv::redactSecrets(c.text, true), c.keepingUser) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactSecrets,
    ::testing::Values(
        RedactCase{"plain line", "camera db: 412 models loaded", "camera db: 412 models loaded",
                   "camera db: 412 models loaded"},
        RedactCase{"userinfo with password", "open rtsp://admin:secret@192.0.2.1:554/stream1 now",
                   "open rtsp://<redacted>@192.0.2.1:554/stream1 now",
                   "open rtsp://admin:***@192.0.2.1:554/stream1 now"},
        RedactCase{"user name alone", "rtsp://admin@cam.local/x", "rtsp://<redacted>@cam.local/x",
                   "rtsp://***@cam.local/x"},
        RedactCase{"raw slash and at sign in the password", "rtsp://admin:pa/s@s@192.0.2.1/live",
                   "rtsp://<redacted>@192.0.2.1/live", "rtsp://admin:***@192.0.2.1/live"},
        RedactCase{"two URLs in one line", "probe rtsp://a:b@h1/x failed, trying rtsp://c:d@h2/y",
                   "probe rtsp://<redacted>@h1/x failed, trying rtsp://<redacted>@h2/y",
                   "probe rtsp://a:***@h1/x failed, trying rtsp://c:***@h2/y"},
        RedactCase{"path segments: time and address stay, name:secret goes",
                   "http://cam/12:30/192.168.1.10:554/admin:secret/x", "http://cam/12:30/192.168.1.10:554/<redacted>/x",
                   "http://cam/12:30/192.168.1.10:554/admin:***/x"},
        RedactCase{"parameters joined by underscores",
                   "rtsp://192.0.2.7:554/user=admin_password=secret_channel=1_stream=0.sdp",
                   "rtsp://192.0.2.7:554/user=<redacted>_password=<redacted>_channel=1_stream=0.sdp",
                   "rtsp://192.0.2.7:554/user=admin_password=***_channel=1_stream=0.sdp"},
        RedactCase{"u and p together", "http://cam/cgi?u=admin&p=secret&ch=2",
                   "http://cam/cgi?u=<redacted>&p=<redacted>&ch=2", "http://cam/cgi?u=admin&p=***&ch=2"},
        RedactCase{"u alone is no credential", "http://cam/cgi?u=admin&ch=2", "http://cam/cgi?u=admin&ch=2",
                   "http://cam/cgi?u=admin&ch=2"},
        RedactCase{"pu is not u", "http://cam/cgi?pu=1&p=2", "http://cam/cgi?pu=1&p=2", "http://cam/cgi?pu=1&p=2"},
        RedactCase{"u and p only count inside one word", "u=admin then p=secret", "u=admin then p=secret",
                   "u=admin then p=secret"},
        RedactCase{"authbasic runs over slashes and question marks", "http://cam/cgi?authbasic=YWJj/ZA==?x&ch=1",
                   "http://cam/cgi?authbasic=<redacted>&ch=1", "http://cam/cgi?authbasic=***&ch=1"},
        RedactCase{"token in a logged request", "GET /api/v1/live?token=abcdef&x=1",
                   "GET /api/v1/live?token=<redacted>&x=1", "GET /api/v1/live?token=***&x=1"},
        RedactCase{"names in any case", "Password=hunter2 USER=bob", "Password=<redacted> USER=<redacted>",
                   "Password=*** USER=bob"},
        RedactCase{"empty values stay",
                   "http://cam/cgi?user=&pwd=", "http://cam/cgi?user=&pwd=", "http://cam/cgi?user=&pwd="},
        RedactCase{"host:port/user:secret@ hides up to the next path delimiter",
                   "rtsp://192.0.2.1:554/admin:secret@cam/x", "rtsp://<redacted>/x", "rtsp://192.0.2.1:***/x"},
        RedactCase{"overlapping spans merge into the plain marker", "rtsp://token=abc:pw@host/x", "rtsp://<redacted>/x",
                   "rtsp://***/x"},
        RedactCase{"equals sign without credentials", "ratio=16:9 size=1920x1080", "ratio=16:9 size=1920x1080",
                   "ratio=16:9 size=1920x1080"}));

TEST(RedactSecretsText, LeavesTextWithoutSchemeOrEqualsUntouched) {
  const std::string line = "push: closed (user admin@home:secret)";
  EXPECT_EQ(nv::redactSecrets(line), line);
}

TEST(RedactSecretsText, HandlesLongAndOddInputsInLinearTime) {
  // Large inputs built from the patterns' own pieces must neither hang nor leave the secret.
  std::string big;
  for (int k = 0; k < 20000; ++k) big += "a://_b";
  big += " user=_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  big += " rtsp://x:topsecret@h/";
  const std::string out = nv::redactSecrets(big);
  EXPECT_EQ(out.find("topsecret"), std::string::npos);
}

}  // namespace
