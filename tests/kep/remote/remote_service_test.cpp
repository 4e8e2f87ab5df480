#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "api/relayed_pipeline.h"
#include "nv_core/pair/base64.h"
#include "remote/remote_service.h"
#include "run_on.h"
#include "state/hub_database.h"
#include "state/hub_settings.h"
#include "state_test_support.h"

namespace {

using namespace std::chrono_literals;

kep::RemoteSwitchOrigin phone() { return {"Kitchen\nphone", kep::RemoteRoad::relay, "band"}; }

class RemoteServiceTest : public ::testing::Test {
 protected:
  kep::test::TempDir dir;
  std::unique_ptr<kep::HubDatabase> db = kep::HubDatabase::open(dir.path());
  kep::RemoteKeys keys = kep::RemoteKeys::fromSeed(std::string(32, '\x05'));
  boost::asio::io_context io;
  kep::RemoteServiceOptions options = [] {
    kep::RemoteServiceOptions o;
    o.answerLimit = 1s;
    o.answerCap = 1000;
    return o;
  }();
  kep::RemoteService remote{io, *db, keys, "", options};
  kep::test::LogCapture log;

  kep::RelayJson serve(const nlohmann::json& frame) { return kep::test::runOn(io, remote.serveRelayed(frame, "c1")); }
  static nlohmann::json req(std::string method, std::string path, std::string body = "") {
    nlohmann::json f = {{"t", "req"}, {"id", 3}, {"method", method}, {"path", path}, {"headers", {{"X-A", "1"}}}};
    if (!body.empty()) f["body"] = nv::encodeBase64(body);
    return f;
  }
  static nlohmann::json bodyOf(const kep::RelayJson& answer) {
    return nlohmann::json::parse(*nv::decodeBase64(answer["body"].get<std::string>()));
  }
};

TEST_F(RemoteServiceTest, RecordsEachSwitchRequestWithWhoAsked) {
  kep::test::runOn(io, [&]() -> boost::asio::awaitable<int> {
    co_await remote.setEnabled(true, phone(), false);
    co_return 0;
  }());
  EXPECT_TRUE(
      log.has("remote: switch turned on (was off), asked by \"Kitchen phone\" through the relay, from the band"));
  const auto at = remote.setting("remote.changedAt");
  ASSERT_TRUE(at);
  EXPECT_EQ(remote.setting("remote.changedBy"), "Kitchen phone, through the relay, from the band");
  // No relay: the line cannot come up, and says why.
  EXPECT_EQ(remote.toJson()["error"], "no relay configured on this hub (NVHUB_SIGNAL_URL)");
  EXPECT_EQ(remote.toJson()["available"], false);

  kep::writeHubSetting(*db, "remote.changedAt", std::string("2026-01-01T00:00:00.000Z"));
  kep::test::runOn(io, [&]() -> boost::asio::awaitable<int> {
    co_await remote.setEnabled(true, phone().withControl("nonsense"), false);
    co_return 0;
  }());
  EXPECT_TRUE(
      log.has("remote: switch already on, asked on again by \"Kitchen phone\" through the relay, naming no control"));
  EXPECT_EQ(remote.setting("remote.changedAt"), "2026-01-01T00:00:00.000Z");  // unchanged: no new record

  log.lines.clear();
  remote.logSwitchesAtStart();
  ASSERT_EQ(log.lines.size(), 1u);  // anywhere was never set
  EXPECT_EQ(log.lines[0],
            "remote: at start the switch is on, last changed 2026-01-01T00:00:00.000Z by Kitchen phone, "
            "through the relay, from the band");
}

TEST_F(RemoteServiceTest, RestoreStampsOnlySwitchesWithAValue) {
  kep::writeHubSetting(*db, "remote.enabled", std::string("1"));
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4};
  EXPECT_TRUE(kep::noteSwitchesRestored(*db, at, "a backup restore, on the Hub itself, from a backup of hub made x"));
  EXPECT_EQ(kep::readHubSetting(*db, "remote.changedAt"), "2026-03-04T00:00:00.000Z");
  EXPECT_EQ(kep::readHubSetting(*db, "remote.changedBy"),
            "a backup restore, on the Hub itself, from a backup of hub made x");
  EXPECT_FALSE(kep::readHubSetting(*db, "remote.anywhereChangedAt"));
}

TEST_F(RemoteServiceTest, RelayedRequestsWhileViewingIsOff) {
  int reached = 0;
  remote.setHandler(kep::relayedPipeline(
      io,
      [&](kep::Request& r) -> boost::asio::awaitable<kep::Response> {
        ++reached;
        EXPECT_TRUE(kep::isRemote(r));
        kep::Response res;
        res.body = R"({"ok":true,"enabled":false})";
        co_return res;
      },
      remote.options()));
  auto refused = serve(req("GET", "/api/v1/cameras"));
  EXPECT_EQ(refused["status"], 403);
  EXPECT_EQ(bodyOf(refused)["code"], "NV-KEP-036");
  EXPECT_TRUE(log.has("remote: viewing away is off; refused GET /api/v1/cameras through the relay"));
  EXPECT_EQ(serve(req("GET", "/api/v1/system/remote/status"))["status"], 200);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(serve({{"t", "req"}, {"id", 1}, {"method", 5}, {"path", "/x"}})["status"], 400);
  EXPECT_EQ(serve({{"t", "nope"}, {"id", 1}, {"method", "GET"}, {"path", "/x"}})["status"], 400);
}

TEST_F(RemoteServiceTest, ReplaysIntoTheHandlerWithCapsAndTimeLimits) {
  kep::writeHubSetting(*db, "remote.enabled", std::string("1"));
  EXPECT_EQ(serve(req("GET", "/api/v1/cameras"))["status"], 503);  // no handler yet
  std::string seenLength;
  remote.setHandler(kep::relayedPipeline(
      io,
      [&](kep::Request& r) -> boost::asio::awaitable<kep::Response> {
        kep::Response res;
        if (r.path == "/api/v1/cameras/c/ptz") {
          seenLength = std::string(r.headers.get("content-length").value_or(""));
          res.body = r.body;
          res.headers.set("content-length", "999");
        } else if (r.path == "/api/v1/cameras/slow") {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 3s);
          co_await t.async_wait(boost::asio::use_awaitable);
        } else if (r.path == "/api/v1/cameras/big") {
          res.body = std::string(2000, 'x');
        } else if (r.path == "/api/v1/cameras/fails") {
          throw std::runtime_error("cannot reach rtsp://admin:secret@cam/stream");
        }
        co_return res;
      },
      remote.options()));
  auto echoed = serve(req("POST", "/api/v1/cameras/c/ptz", "{\"pan\":1}"));
  EXPECT_EQ(echoed["status"], 200);
  EXPECT_EQ(seenLength, "9");
  EXPECT_FALSE(echoed["headers"].contains("content-length"));
  EXPECT_EQ(*nv::decodeBase64(echoed["body"].get<std::string>()), "{\"pan\":1}");
  EXPECT_EQ(serve(req("GET", "/api/v1/cameras/slow"))["status"], 502);
  EXPECT_EQ(serve(req("GET", "/api/v1/cameras/big"))["status"], 502);
  auto failed = serve(req("GET", "/api/v1/cameras/fails"));
  EXPECT_EQ(failed["status"], 500);
  EXPECT_EQ(nv::decodeBase64(failed["body"].get<std::string>())->find("secret"), std::string::npos);
  EXPECT_EQ(serve(req("GET", "/api/v1/ws"))["status"], 400);
  auto tooLarge = serve(req("POST", "/api/v1/cameras/c/ptz", std::string(1024 * 1024 + 1, 'x')));
  EXPECT_EQ(tooLarge["status"], 413);
  EXPECT_EQ(remote.toJson()["served"], 1);
}

// What the relay gets from the pipeline, in the order it came.
struct Answers : kep::RelayedHandler::Done {
  void answered(kep::RelayedAnswer a) override { got.push_back(std::move(a)); }
  std::vector<kep::RelayedAnswer> got;
};

kep::RelayedRequest relayedGet(std::string path) {
  kep::RelayedRequest r;
  r.method = "GET";
  r.path = std::move(path);
  return r;
}

// Runs the loop until `done` holds; a generous bound keeps a broken build from hanging.
template <class F>
void runUntil(boost::asio::io_context& io, F done) {
  io.restart();
  for (int i = 0; i < 10000 && !done(); ++i) ASSERT_GT(io.run_one_for(std::chrono::seconds(30)), 0u);
  ASSERT_TRUE(done());
}

// No task waits for a request's time limit: one that outlives it gets its 502 from the pipeline's one timer,
// while requests behind it are answered, and its own end later is dropped.
TEST_F(RemoteServiceTest, ARequestPastItsLimitIsAnsweredWithoutATaskWaitingForIt) {
  boost::asio::steady_timer release(io, std::chrono::hours(1));
  int ended = 0;
  auto pipeline = kep::relayedPipeline(
      io,
      [&](kep::Request& r) -> boost::asio::awaitable<kep::Response> {
        if (r.path == "/slow") {
          boost::system::error_code ec;
          co_await release.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          ++ended;
        }
        kep::Response res;
        res.body = r.path;
        co_return res;
      },
      remote.options());
  auto slow = std::make_shared<Answers>(), fast = std::make_shared<Answers>();
  pipeline->start(relayedGet("/slow"), slow);
  pipeline->start(relayedGet("/fast"), fast);
  runUntil(io, [&] { return !slow->got.empty(); });
  ASSERT_EQ(fast->got.size(), 1u);
  EXPECT_EQ(fast->got[0].response->body, "/fast");
  EXPECT_FALSE(slow->got[0].response);
  EXPECT_EQ(slow->got[0].status, 502);
  EXPECT_EQ(slow->got[0].text, "the hub did not answer this request within 1 s");
  EXPECT_EQ(ended, 0);

  release.cancel();
  runUntil(io, [&] { return ended == 1; });
  io.poll();
  EXPECT_EQ(slow->got.size(), 1u);  // its own answer came too late and went nowhere

  // The pipeline goes on serving, and a request still in it when the pipeline goes gets an answer all the same.
  auto again = std::make_shared<Answers>(), last = std::make_shared<Answers>();
  pipeline->start(relayedGet("/again"), again);
  pipeline->start(relayedGet("/slow"), last);
  runUntil(io, [&] { return !again->got.empty(); });
  EXPECT_EQ(again->got[0].response->body, "/again");
  pipeline.reset();
  release.cancel();
  runUntil(io, [&] { return ended == 2 && !last->got.empty(); });
  EXPECT_EQ(last->got.size(), 1u);
  EXPECT_EQ(last->got[0].status, 502);
}

// A task that has run a request waits for the next one and holds the pipeline meanwhile; when the relay lets go
// of the pipeline, the waiting tasks end and let go of it, and of its handler, too.
TEST_F(RemoteServiceTest, TasksKeptForTheNextRequestEndWithThePipeline) {
  auto held = std::make_shared<int>(0);
  auto pipeline = kep::relayedPipeline(
      io,
      [held](kep::Request& r) -> boost::asio::awaitable<kep::Response> {
        if (r.path == "/fails") throw std::runtime_error("broke");
        kep::Response res;
        res.body = r.path;
        co_return res;
      },
      remote.options());
  std::vector<std::shared_ptr<Answers>> answers;
  for (std::string path : {"/one", "/fails", "/two"}) {
    answers.push_back(std::make_shared<Answers>());
    pipeline->start(relayedGet(path), answers.back());
  }
  io.restart();
  io.poll();
  ASSERT_EQ(answers[0]->got.size(), 1u);
  EXPECT_EQ(answers[0]->got[0].response->body, "/one");
  ASSERT_EQ(answers[1]->got.size(), 1u);
  EXPECT_EQ(answers[1]->got[0].status, 500);
  EXPECT_EQ(answers[1]->got[0].text, "broke");
  ASSERT_EQ(answers[2]->got.size(), 1u);  // served after a failure all the same
  EXPECT_EQ(answers[2]->got[0].response->body, "/two");
  answers.clear();
  EXPECT_GT(held.use_count(), 1);

  pipeline.reset();
  io.restart();
  io.poll();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
