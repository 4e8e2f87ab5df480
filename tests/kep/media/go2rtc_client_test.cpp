#include "media/go2rtc_client.h"

#include <gtest/gtest.h>

#include "fake_engine.h"
#include "media/engine_http.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeEngine;
using test::FakeRequest;
using test::runOn;

// A port where nothing listens: bound, then closed again.
int deadPort(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

TEST(ConsumerAddress, TheFormsTheEngineWrites) {
  EXPECT_EQ(parseConsumerAddress("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(parseConsumerAddress("[::1]:5000"), "::1");
  EXPECT_EQ(parseConsumerAddress("[::ffff:192.168.1.7]:5000"), "192.168.1.7");
  EXPECT_EQ(parseConsumerAddress("  udp  10.0.0.9:1 host"), "10.0.0.9");
  EXPECT_EQ(parseConsumerAddress("fe80::1"), "fe80::1");
  EXPECT_EQ(parseConsumerAddress("[::1"), std::nullopt);
  EXPECT_EQ(parseConsumerAddress("nobody"), std::nullopt);
}

TEST(ConsumerAddress, LoopbackAndOwnAddressesAreNotViewers) {
  const auto c = readStreamConsumers(
      R"({"a":{"consumers":[{"remote_addr":"127.0.0.1:1"},{"remote_addr":"[::1]:2"},{"remote_addr":"192.168.1.5:3"}]},
          "b":{"consumers":[{"remote_addr":"[::ffff:192.168.1.7]:4"},{},7,{"remote_addr":"what"}]},
          "c":{"producers":[]}, "d":5})",
      {"192.168.1.5"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at("a"), (StreamConsumers{3, 0}));
  EXPECT_EQ(c->at("b"), (StreamConsumers{4, 4}));
  EXPECT_EQ(c->at("c"), (StreamConsumers{0, 0}));
  EXPECT_EQ(c->at("d"), (StreamConsumers{0, 0}));
  EXPECT_FALSE(readStreamConsumers("[1]", {}));
  EXPECT_FALSE(readStreamConsumers("{", {}));
}

TEST(Go2rtcClient, AddStreamEncodesTheSourceAndAnswersByStatus) {
  boost::asio::io_context io;
  FakeEngine engine(
      io, [](const FakeRequest& r) { return FakeAnswer{r.target.find("taken") != std::string::npos ? 409 : 200}; });
  Go2rtcClient client(io.get_executor(), engine.port());
  EXPECT_TRUE(runOn(io, client.addStream("front_main", "ffmpeg:rtsp://h/a#input=rtsp/udp&x=1 y")));
  EXPECT_EQ(engine.requests().back().method, "PUT");
  EXPECT_EQ(engine.requests().back().target,
            "/api/streams?name=front_main&src=ffmpeg%3Artsp%3A%2F%2Fh%2Fa%23input%3Drtsp%2Fudp%26x%3D1+y");
  EXPECT_FALSE(runOn(io, client.addStream("taken", "rtsp://h/a")));
  EXPECT_TRUE(runOn(io, client.removeStream("front_main")));
  EXPECT_EQ(engine.requests().back().method, "DELETE");
  EXPECT_EQ(engine.requests().back().target, "/api/streams?src=front_main");
  Go2rtcClient nobody(io.get_executor(), deadPort(io));
  EXPECT_FALSE(runOn(io, nobody.addStream("a", "rtsp://h/a")));
}

TEST(Go2rtcClient, FrameJpegTakesOnlyJpegAndReportsRefusedSignIns) {
  boost::asio::io_context io;
  FakeAnswer next;
  FakeEngine engine(io, [&](const FakeRequest&) { return next; });
  std::vector<std::string> refused;
  Go2rtcClient client(io.get_executor(), engine.port(), [&](const std::string& s) { refused.push_back(s); });
  next = {200, "image/jpeg", std::string("\xff\xd8\xff\xe0rest", 8)};
  EXPECT_EQ(runOn(io, client.frameJpeg("a_main")), std::string("\xff\xd8\xff\xe0rest", 8));
  EXPECT_EQ(engine.requests().back().target, "/api/frame.jpeg?src=a_main");
  next = {200, "image/jpeg", "\xff\xd8\xff"};
  EXPECT_FALSE(runOn(io, client.frameJpeg("a_main")));
  next = {200, "image/png", "\x89PNG\r\n"};
  EXPECT_FALSE(runOn(io, client.frameJpeg("a_main")));
  // The engine's answer to a camera that refuses its account: 200, no type, nothing.
  next = {200, "", ""};
  EXPECT_FALSE(runOn(io, client.frameJpeg("a_main")));
  EXPECT_TRUE(refused.empty());
  next = {500, "text/plain", "streams: wrong user/pass \xff"};
  EXPECT_FALSE(runOn(io, client.frameJpeg("a_main")));
  EXPECT_EQ(refused, (std::vector<std::string>{"a_main"}));
  Go2rtcClient quiet(io.get_executor(), engine.port());
  EXPECT_FALSE(runOn(io, quiet.frameJpeg("a_main")));
}

TEST(Go2rtcClient, ConsumersGiveUpAfterThreeSeconds) {
  boost::asio::io_context io;
  FakeEngine engine(io, [](const FakeRequest&) { return FakeAnswer{200, "application/json", "{}", 4s}; });
  Go2rtcClient client(io.get_executor(), engine.port());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(runOn(io, client.streamConsumers()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3900ms);
}

TEST(Go2rtcClient, WebrtcAnswerPassesStatusAndBodyAndNamesAnUnreachableEngine) {
  boost::asio::io_context io;
  FakeEngine engine(io, [](const FakeRequest& r) { return FakeAnswer{201, "application/sdp", "answer:" + r.body}; });
  Go2rtcClient client(io.get_executor(), engine.port());
  const auto a = runOn(io, client.webrtcAnswer("a_main", "v=0\r\n"));
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "answer:v=0\r\n");
  EXPECT_EQ(engine.requests().back().contentType, "application/sdp");
  EXPECT_EQ(engine.requests().back().target, "/api/webrtc?src=a_main");
  Go2rtcClient nobody(io.get_executor(), deadPort(io));
  const auto b = runOn(io, nobody.webrtcAnswer("a_main", "v=0"));
  EXPECT_EQ(b.status, 502);
  EXPECT_TRUE(b.body.starts_with("media engine did not answer: ")) << b.body;
}

TEST(EngineHttp, AnAnswerOverTheCapFails) {
  boost::asio::io_context io;
  FakeEngine engine(io, [](const FakeRequest&) { return FakeAnswer{200, "video/mp4", std::string(5000, 'x')}; });
  const EngineHttpRequest req{"GET", "/api/hls/x", "", ""};
  EXPECT_THROW(runOn(io, engineHttp(io.get_executor(), engine.port(), req, {.maxBody = 4096})), EngineHttpError);
  EXPECT_EQ(utf8Replaced("a\xff"
                         "b\xc3\xa9"),
            "a\xef\xbf\xbd"
            "b\xc3\xa9");
}

}  // namespace
}  // namespace kep
