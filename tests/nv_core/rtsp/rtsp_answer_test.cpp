#include "nv_core/rtsp/rtsp_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace nv {
namespace {

constexpr std::string_view kVideoSdp =
    "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=Stream\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

TEST(RtspAnswer, Classifies) {
  struct Case {
    std::string_view answer;
    RtspProbeVerdict verdict;
  };
  const std::vector<Case> cases = {
      {kVideoSdp, RtspProbeVerdict::confirmed},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nv=0\r\nm=audio 0 RTP/AVP 0\r\n", RtspProbeVerdict::absent},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", RtspProbeVerdict::confirmed},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", RtspProbeVerdict::confirmed},  // no header end yet
      {"RTSP/1.0 200 OK\r\n\r\nsomething that is not SDP", RtspProbeVerdict::confirmed},
      {"RTSP/1.0 200 OK\r\n\r\nv=0\nm=video\na=x\n", RtspProbeVerdict::confirmed},
      {"RTSP/1.0 200 OK\r\n\r\nv=0\nm=videox 0 RTP/AVP 96\n", RtspProbeVerdict::absent},
      {"RTSP/1.0 200 OK\r\n\r\nv=0 \r\nm=application 0 RTP/AVP 107\r\n", RtspProbeVerdict::absent},
      {"  \r\nRTSP/1.0 204 No Content\r\n\r\n", RtspProbeVerdict::confirmed},
      {"RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n\r\n", RtspProbeVerdict::ambiguous},
      {"RTSP/1.0 403 Forbidden\r\n\r\n", RtspProbeVerdict::ambiguous},
      {"RTSP/1.0 404 Not Found\r\n\r\n", RtspProbeVerdict::absent},
      {"RTSP/1.0 454 Session Not Found\r\n\r\n", RtspProbeVerdict::absent},
      {"RTSP/1.0 302 Moved\r\n\r\n", RtspProbeVerdict::absent},
      {"HTTP/1.1 200 OK\r\n\r\n", RtspProbeVerdict::absent},
      {"RTSP/1.0200 OK\r\n\r\n", RtspProbeVerdict::absent},
      {"RTSP/1.0 20", RtspProbeVerdict::absent},
      {"", RtspProbeVerdict::absent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyRtspAnswer(c.answer), c.verdict) << c.answer;
  }
  EXPECT_EQ(toString(RtspProbeVerdict::ambiguous), "RtspProbeVerdict.ambiguous");
}

TEST(RtspAnswer, CompleteOnceTheAnnouncedBodyArrived) {
  EXPECT_FALSE(rtspAnswerComplete("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"));
  EXPECT_TRUE(rtspAnswerComplete("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"));
  EXPECT_FALSE(rtspAnswerComplete("RTSP/1.0 200 OK\r\ncontent-length:  5 \r\n\r\nv=0\r"));
  EXPECT_TRUE(rtspAnswerComplete("RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nv=0\r\n"));
  // A length larger than anything we would read never completes; the size limit ends the read instead.
  EXPECT_FALSE(rtspAnswerComplete("RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nv=0"));
  // Not a length: the header is ignored.
  EXPECT_TRUE(rtspAnswerComplete("RTSP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\n"));
}

TEST(RtspAnswer, DescribeRequestText) {
  EXPECT_EQ(rtspDescribeRequest("rtsp://10.0.0.5:554/live", 2, std::string("Basic YTpi")),
            "DESCRIBE rtsp://10.0.0.5:554/live RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic YTpi\r\n"
            "Accept: application/sdp\r\nUser-Agent: Norvalight\r\n\r\n");
  EXPECT_EQ(rtspDescribeRequest("rtsp://h/x", 1, std::nullopt),
            "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Norvalight\r\n\r\n");
}

TEST(DigestChallenge, ReadsQuotedAndBareParameters) {
  const auto c = readDigestChallenge(
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
      "www-authenticate:Digest Realm=\"IP Camera, main\", nonce = abc123, qop=\"auth,auth-int\", stale=FALSE\r\n"
      "\r\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (DigestChallenge{
                    {"realm", "IP Camera, main"}, {"nonce", "abc123"}, {"qop", "auth,auth-int"}, {"stale", "FALSE"}}));
  EXPECT_FALSE(readDigestChallenge("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\"\r\n\r\n"));
  EXPECT_FALSE(readDigestChallenge("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n"));
  EXPECT_TRUE(offersBasicAuth("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n"));
  EXPECT_FALSE(offersBasicAuth("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest nonce=1\r\n\r\n"));
}

TEST(DigestChallenge, Authorization) {
  const std::string url = "rtsp://10.0.0.5/live";
  const std::string cnonce = "0123456789abcdef";
  // Expected responses computed independently with Python's hashlib.
  EXPECT_EQ(digestAuthorization({{"realm", "cam"}, {"nonce", "abc"}, {"qop", "auth-int, auth"}, {"opaque", "o1"}},
                                "admin", "pw", url, cnonce),
            "Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://10.0.0.5/live\", qop=auth, "
            "nc=00000001, cnonce=\"0123456789abcdef\", response=\"c51adb6ecf7cbb357e44a861332025d0\", "
            "opaque=\"o1\"");
  EXPECT_EQ(digestAuthorization({{"realm", "cam"}, {"nonce", "abc"}, {"algorithm", "md5"}}, "admin", "pw", url, cnonce),
            "Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://10.0.0.5/live\", "
            "algorithm=md5, response=\"ca6581ef8f879f366121bb7799d3223b\"");
  // "auth-int" alone is not "auth": no qop.
  EXPECT_EQ(digestAuthorization({{"realm", "cam"}, {"nonce", "abc"}, {"qop", "auth-int"}}, "admin", "pw", url, cnonce),
            "Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://10.0.0.5/live\", "
            "response=\"ca6581ef8f879f366121bb7799d3223b\"");
  EXPECT_EQ(
      digestAuthorization({{"realm", "cam"}, {"nonce", "abc"}, {"algorithm", "MD5-sess"}}, "admin", "pw", url, cnonce),
      "Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://10.0.0.5/live\", "
      "cnonce=\"0123456789abcdef\", algorithm=MD5-sess, response=\"fa34f6f498836574a9bcb77c7d25a396\"");
  EXPECT_EQ(basicAuthorization("admin", "pässword"), "Basic YWRtaW46cMOkc3N3b3Jk");
  const std::string n = makeClientNonce();
  EXPECT_EQ(n.size(), 16u);
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace nv
