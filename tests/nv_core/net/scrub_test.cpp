#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nv_core/net/url_credentials.h"

namespace {

using Json = nlohmann::ordered_json;

struct ScrubCase {
  const char* what;
  std::string text;
  std::string scrubbed;
};

class ScrubSecretsText : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubSecretsText, RemovesCredentials) {
  const auto& c = GetParam();
  const std::vector<nv::Credentials> known{{"admin", "secret"}, {"viewer", "se cret"}, {"", "orphan"}};
  EXPECT_EQ(nv::scrubSecrets(Json(c.text), known), Json(c.scrubbed)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubSecretsText,
    ::testing::Values(
        ScrubCase{"no scheme: kept even with password=", "password=abc", "password=abc"},
        ScrubCase{"query credentials lose their values", "http://cam/cgi?user=admin&password=secret&ch=1",
                  "http://cam/cgi?user=&password=&ch=1"},
        ScrubCase{"userinfo goes with its at sign", "rtsp://admin:secret@192.0.2.1:554/x", "rtsp://192.0.2.1:554/x"},
        ScrubCase{"unparsable URL loses its userinfo", "rtsp://admin:pa ss@192.0.2.1/x", "rtsp://192.0.2.1/x"},
        ScrubCase{"nested URL loses its userinfo", "http://relay/x?src=rtsp://admin:pw@cam/y",
                  "http://relay/x?src=rtsp://cam/y"},
        ScrubCase{"u without p stays", "http://cam/cgi?u=admin", "http://cam/cgi?u=admin"},
        ScrubCase{"u and p together go", "http://cam/cgi?u=admin&p=x", "http://cam/cgi?u=&p="},
        ScrubCase{"known pair in the path", "rtsp://192.0.2.1/admin:secret/stream", "rtsp://192.0.2.1/:/stream"},
        ScrubCase{"known pair percent-encoded", "rtsp://192.0.2.1/admin%3Asecret/stream", "rtsp://192.0.2.1/:/stream"},
        ScrubCase{"known pair with a plus for a space", "rtsp://192.0.2.1/viewer:se+cret?x=1",
                  "rtsp://192.0.2.1/:?x=1"},
        ScrubCase{"a pair inside a longer segment stays", "rtsp://192.0.2.1/xadmin:secret/s",
                  "rtsp://192.0.2.1/xadmin:secret/s"},
        ScrubCase{"pairs without a user name are ignored", "rtsp://192.0.2.1/:orphan/s", "rtsp://192.0.2.1/:orphan/s"},
        ScrubCase{"clean URL unchanged", "rtsp://192.0.2.1:554/Streaming/Channels/101",
                  "rtsp://192.0.2.1:554/Streaming/Channels/101"}));

TEST(ScrubSecretsValue, WalksMapsAndListsKeepingKeyOrder) {
  const Json in = Json::parse(R"({"z":"rtsp://a:b@h/x","a":["plain",3,null,true,"http://h/?token=t"],"m":{"k":1.5}})");
  const Json out = nv::scrubSecrets(in);
  EXPECT_EQ(out.dump(), R"({"z":"rtsp://h/x","a":["plain",3,null,true,"http://h/?token="],"m":{"k":1.5}})");
}

}  // namespace
