// The probe against a scripted RTSP peer on a loopback port: what it sends, when it answers a challenge, the
// reconnect after a camera hangs up, and the limits on time and size.
#include "nv_core/rtsp/rtsp_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// What the peer does on one accepted connection: one reply per request, then close or keep the line open.
struct ConnectionScript {
  std::vector<std::string> replies;
  bool closeAfterReplies = true;
  bool flood = false;  // after the first request, send without end
};

class ScriptedPeer {
 public:
  ScriptedPeer(asio::io_context& io, std::vector<ConnectionScript> script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::vector<std::string> requests;
  int accepted = 0;

 private:
  asio::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      const std::size_t index = static_cast<std::size_t>(accepted++);
      const ConnectionScript script = index < script_.size() ? script_[index] : ConnectionScript{};
      asio::co_spawn(acceptor_.get_executor(), serve(std::make_shared<tcp::socket>(std::move(socket)), script),
                     asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket, ConnectionScript script) {
    std::string buffer;
    std::array<char, 2048> chunk{};
    for (std::size_t i = 0;; ++i) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kNoThrow);
        if (ec) co_return;
        buffer.append(chunk.data(), n);
      }
      requests.push_back(buffer.substr(0, end + 4));
      buffer.erase(0, end + 4);
      if (script.flood) {
        std::string header = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Pad: ";
        co_await asio::async_write(*socket, asio::buffer(header), kNoThrow);
        const std::string pad(4096, 'a');
        while (true) {
          auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(pad), kNoThrow);
          if (ec) co_return;
        }
      }
      if (i >= script.replies.size()) break;
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(script.replies[i]), kNoThrow);
      if (ec) co_return;
      if (i + 1 == script.replies.size() && script.closeAfterReplies) co_return;
    }
    // Keep the connection open, silent, until the probe closes it.
    while (true) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kNoThrow);
      if (ec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::vector<ConnectionScript> script_;
};

struct ProbeRun {
  RtspProbeVerdict verdict = RtspProbeVerdict::absent;
  std::chrono::milliseconds elapsed{0};
  std::vector<std::string> requests;
  int connections = 0;
};

// Probes `userinfo@127.0.0.1:<peer port>/live` against the script.
ProbeRun run(std::vector<ConnectionScript> script, std::string userinfo = "admin:pw@",
             std::chrono::milliseconds timeout = std::chrono::milliseconds(1500)) {
  asio::io_context io;
  ScriptedPeer peer(io, std::move(script));
  ProbeRun result;
  const std::string url = "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(peer.port()) + "/live";
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.verdict = co_await probeRtspPath(url, timeout);
        result.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        peer.stop();
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));
  result.requests = peer.requests;
  result.connections = peer.accepted;
  return result;
}

const std::string kDigest401 =
    "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\"\r\n\r\n";
const std::string kBasic401 = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
const std::string kVideo200 =
    "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 32\r\n\r\nv=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\n";

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(RtspProbe, SendsNoCredentialsUntilAskedThenAnswersDigest) {
  const ProbeRun r = run({{{kDigest401, kVideo200}, false}});
  EXPECT_EQ(r.verdict, RtspProbeVerdict::confirmed);
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_EQ(r.connections, 1);
  const std::string& first = r.requests[0];
  EXPECT_TRUE(first.starts_with("DESCRIBE rtsp://127.0.0.1:")) << first;
  EXPECT_TRUE(has(first, "/live RTSP/1.0\r\nCSeq: 1\r\n")) << first;
  EXPECT_TRUE(has(first, "User-Agent: Norvalight\r\n"));
  EXPECT_FALSE(has(first, "Authorization")) << first;
  const std::string& second = r.requests[1];
  EXPECT_TRUE(has(second, "CSeq: 2\r\n")) << second;
  EXPECT_TRUE(has(second, "Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"n0nce\"")) << second;
  for (const std::string& request : r.requests) {
    EXPECT_FALSE(has(request, "admin:pw")) << request;
    EXPECT_FALSE(has(request, "pw@")) << request;
  }
}

TEST(RtspProbe, APasswordWithARawPercentSignStillSignsIn) {
  const ProbeRun r = run({{{kBasic401, kVideo200}, false}}, "admin:50%off@");
  EXPECT_EQ(r.verdict, RtspProbeVerdict::confirmed);
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_TRUE(has(r.requests[0], "DESCRIBE rtsp://127.0.0.1:")) << r.requests[0];
  EXPECT_TRUE(has(r.requests[1], "Authorization: Basic YWRtaW46NTAlb2Zm\r\n")) << r.requests[1];  // admin:50%off
}

TEST(RtspProbe, ReconnectsOnceWhenTheCameraHangsUpAfterItsChallenge) {
  const ProbeRun r = run({{{kDigest401}, true}, {{kVideo200}, true}});
  EXPECT_EQ(r.verdict, RtspProbeVerdict::confirmed);
  EXPECT_EQ(r.connections, 2);
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_TRUE(has(r.requests[1], "CSeq: 2\r\nAuthorization: Digest "));
}

TEST(RtspProbe, ChallengeVerdicts) {
  struct Case {
    const char* what;
    std::vector<ConnectionScript> script;
    std::string userinfo;
    RtspProbeVerdict verdict;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"wrong password", {{{kDigest401, kDigest401}, false}}, "admin:pw@", RtspProbeVerdict::ambiguous, 2},
      {"no user name", {{{kDigest401}, false}}, "", RtspProbeVerdict::ambiguous, 1},
      {"401 then close, reconnect refused again",
       {{{kDigest401}, true}, {{}, true}},
       "admin:pw@",
       RtspProbeVerdict::ambiguous,
       2},
      {"401 without any challenge",
       {{{"RTSP/1.0 401 Unauthorized\r\n\r\n"}, false}},
       "admin:pw@",
       RtspProbeVerdict::ambiguous,
       1},
      {"403", {{{"RTSP/1.0 403 Forbidden\r\n\r\n"}, false}}, "admin:pw@", RtspProbeVerdict::ambiguous, 1},
      {"404", {{{"RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n"}, false}}, "admin:pw@", RtspProbeVerdict::absent, 1},
      {"SDP without video",
       {{{"RTSP/1.0 200 OK\r\nContent-Length: 25\r\n\r\nv=0\r\nm=audio 0 RTP/AVP 0\r\n"}, false}},
       "admin:pw@",
       RtspProbeVerdict::absent,
       1},
      {"HTTP peer", {{{"HTTP/1.1 400 Bad Request\r\n\r\n"}, true}}, "", RtspProbeVerdict::absent, 1},
      {"closes without a word", {{{}, true}}, "admin:pw@", RtspProbeVerdict::absent, 1},
  };
  for (const Case& c : cases) {
    const ProbeRun r = run(c.script, c.userinfo);
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
    EXPECT_EQ(r.requests.size(), c.requests) << c.what;
  }
}

TEST(RtspProbe, DigestWinsOverBasicAndBasicOnlyWhenItIsAllThatIsOffered) {
  const std::string both =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
      "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\"\r\n\r\n";
  const ProbeRun digest = run({{{both, kVideo200}, false}});
  ASSERT_EQ(digest.requests.size(), 2u);
  EXPECT_TRUE(has(digest.requests[1], "Authorization: Digest ")) << digest.requests[1];

  const ProbeRun basic = run({{{kBasic401, kVideo200}, false}});
  EXPECT_EQ(basic.verdict, RtspProbeVerdict::confirmed);
  ASSERT_EQ(basic.requests.size(), 2u);
  EXPECT_TRUE(has(basic.requests[1], "Authorization: Basic YWRtaW46cHc=\r\n")) << basic.requests[1];
}

TEST(RtspProbe, AnOversizedAnswerIsCutOffAndClassifiedWithoutWaitingForTheLimit) {
  const ProbeRun r = run({{{}, false, true}}, "", std::chrono::milliseconds(5000));
  EXPECT_EQ(r.verdict, RtspProbeVerdict::confirmed);  // a 200 status line arrived
  EXPECT_LT(r.elapsed, std::chrono::milliseconds(2500));
}

TEST(RtspProbe, AShortBodyIsDeliveredWhenTheLimitEnds) {
  const ProbeRun r =
      run({{{"RTSP/1.0 200 OK\r\nContent-Length: 500\r\n\r\nv=0\r\n"}, false}}, "", std::chrono::milliseconds(400));
  EXPECT_EQ(r.verdict, RtspProbeVerdict::absent);  // SDP so far, and no video line in it
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(380));
  EXPECT_LT(r.elapsed, std::chrono::milliseconds(3000));
}

TEST(RtspProbe, UnreadableUrlsAreAbsent) {
  asio::io_context io;
  std::vector<RtspProbeVerdict> verdicts;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const char* url : {"", "not a url", "rtsp:///nohost", "rtsp://127.0.0.1:0/x", "rtsp://[::1/x"}) {
          verdicts.push_back(co_await probeRtspPath(url, std::chrono::milliseconds(300)));
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(verdicts, std::vector<RtspProbeVerdict>(5, RtspProbeVerdict::absent));
}

}  // namespace
}  // namespace nv
