/*
 * Exercises what stands between the relay and the Hub's API: which requests pass, how answers are
 * written, how devices are limited, how the Hub proves its key and how push subscriptions are
 * kept. The limiter, the log pacing and the stream cap take their clock as a function, so most
 * timed tests move a FakeClock by hand and step over whole windows without sleeping. Coroutines
 * run to their end on a local io_context, and requests are plain structs or JSON, so no network is
 * involved.
 */
#include <gtest/gtest.h>

#include "api/auth.h"
#include "api/relay_stream_cap.h"
#include "log/log_pace.h"
#include "nv_core/pair/base64.h"
#include "remote/relay_filters.h"
#include "remote/relay_proof.h"
#include "remote/relay_push.h"
#include "remote/remote_keys.h"
#include "run_on.h"
#include "state/device_repository.h"

namespace {

using namespace std::chrono_literals;
using kep::RelayOffAsk;

// The function from fn() keeps a pointer to this object, so the clock must stay in place and
// outlive whatever was given it. Moving now takes effect at the next call.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  auto fn() {
    return [this] { return now; };
  }
};

TEST(RelayFilters, WhatPassesWhileViewingIsOn) {
  struct Case {
    const char* method;
    const char* path;
    bool passes;
  };
  // Methods match in any case ("put" passes) and a query is ignored, but path segments match
  // whole: camerasx is not cameras, and an empty id as in cameras//ptz fails. Dot segments are
  // refused plain or percent-encoded, in either case of the hex digits, so a path cannot pass as
  // one route and resolve to another. Backslashes, spaces, broken escapes and a missing leading
  // slash fail too.
  const Case cases[] = {
      {"GET", "/api/v1/cameras", true},        {"GET", "/api/v1/cameras/abc/snapshot?x=1", true},
      {"GET", "/api/v1/camerasx", false},      {"GET", "/api/v1/pair/claim", false},
      {"HEAD", "/api/v1/cameras", false},      {"GET", "/api/v1/system/remote/status", true},
      {"GET", "/api/v1/system/remote", false}, {"put", "/api/v1/system/remote", true},
      {"PATCH", "/api/v1/cameras/x", true},    {"PATCH", "/api/v1/cameras/x/y", false},
      {"POST", "/api/v1/clips/", true},        {"POST", "/api/v1/clips", true},
      {"POST", "/api/v1/cameras//ptz", false}, {"DELETE", "/api/v1/cameras/c1/osd", true},
      {"POST", "/api/v1/pair/renew", true},    {"POST", "/api/v1/pair/offer", false},
      {"GET", "/api/v1/../v1/cameras", false}, {"GET", "/api/v1/cameras/%2E%2E/pair", false},
      {"GET", "/api/v1/cameras/%2e", false},   {"GET", "/api/./v1/cameras", false},
      {"GET", "/api/v1/cameras/.", false},     {"GET", "/api/v1/cameras\\x", false},
      {"GET", "api/v1/cameras", false},        {"GET", "/api/v1/cameras/a b", false},
      {"GET", "/api/v1/cameras/%zz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kep::relayAllows(c.method, c.path), c.passes) << c.method << " " << c.path;
  EXPECT_TRUE(kep::isRemoteSwitchRequest("put", "/api/v1/system/remote/anywhere?x"));
  EXPECT_FALSE(kep::isRemoteSwitchRequest("POST", "/api/v1/system/remote"));
}

// Gives the body as a frame carries it: a JSON string holding base64 text.
nlohmann::json body(std::string_view json) { return nv::encodeBase64(json); }

TEST(RelayFilters, TheThreeAsksWhileViewingIsOff) {
  using A = std::optional<RelayOffAsk>;
  // A null body and an empty string both count as no body. Anything more, even a query or an
  // encoded "{}", makes it no status ask.
  EXPECT_EQ(kep::classifyRelayOffAsk("GET", "/api/v1/system/remote/status", nullptr), A(RelayOffAsk::status));
  EXPECT_EQ(kep::classifyRelayOffAsk("GET", "/api/v1/system/remote/status", ""), A(RelayOffAsk::status));
  EXPECT_EQ(kep::classifyRelayOffAsk("GET", "/api/v1/system/remote/status?x=1", nullptr), A());
  EXPECT_EQ(kep::classifyRelayOffAsk("GET", "/api/v1/system/remote/status", body("{}")), A());
  EXPECT_EQ(kep::classifyRelayOffAsk("PUT", "/api/v1/system/remote", body(R"({"enabled":true,"source":"band"})")),
            A(RelayOffAsk::turnOn));
  EXPECT_EQ(kep::classifyRelayOffAsk("PUT", "/api/v1/system/remote/anywhere", body(R"({"enabled":false})")),
            A(RelayOffAsk::anywhereOff));
  // The method must be in capitals here, unlike in relayAllows, which takes "put" as well.
  EXPECT_EQ(kep::classifyRelayOffAsk("put", "/api/v1/system/remote", body(R"({"enabled":true})")), A());
  // Turning off is an ask only on the /anywhere path, and turning on only on the path without it.
  EXPECT_EQ(kep::classifyRelayOffAsk("PUT", "/api/v1/system/remote", body(R"({"enabled":false})")), A());
  // One unknown key spoils the whole ask, even beside a valid enabled.
  EXPECT_EQ(kep::classifyRelayOffAsk("PUT", "/api/v1/system/remote", body(R"({"enabled":true,"x":1})")), A());
  // The length limit of source is inclusive: 65 characters are refused here and 64 pass below.
  EXPECT_EQ(kep::classifyRelayOffAsk("PUT", "/api/v1/system/remote",
                                     body(R"({"enabled":true,"source":")" + std::string(65, 's') + "\"}")),
            A());
  EXPECT_EQ(kep::classifyRelayOffAsk("PUT", "/api/v1/system/remote",
                                     body(R"({"enabled":true,"source":")" + std::string(64, 's') + "\"}")),
            A(RelayOffAsk::turnOn));
  EXPECT_EQ(kep::classifyRelayOffAsk("PUT", "/api/v1/system/remote", "not base64!"), A());
  EXPECT_EQ(kep::classifyRelayOffAsk("PUT", "/api/v1/system/remote", body("[true]")), A());
}

TEST(RelayFilters, BearerKey) {
  // The spaces around the token are dropped before hashing, so the key is the same however the
  // header is padded.
  EXPECT_EQ(kep::relayBearerKey({{"Authorization", "  Bearer  tok "}}), kep::tokenHash("tok"));
  // Another scheme and no header at all give the same key, so such requests count together
  // wherever this key is used for counting.
  EXPECT_EQ(kep::relayBearerKey({{"authorization", "Basic x"}}), "no token");
  EXPECT_EQ(kep::relayBearerKey({}), "no token");
}

// The answer frame's text is written by hand around the body; the relay and the app must see the bytes the JSON
// writer gives.
TEST(RelayFilters, AnswerTextIsTheWritersTextByteForByte) {
  // Holds each byte value once, among them quotes, control characters and bytes that are not valid
  // UTF-8.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  const kep::RelayJson plain = {{"content-type", "application/json"}, {"etag", "\"7\""}};
  // The first value ends in the middle of a UTF-8 sequence, on which the JSON library throws
  // unless told to replace. The second needs control characters escaped.
  const kep::RelayJson odd = {{"x-bad", std::string("caf\xc3")}, {"x-ctl", std::string("a\x01b\n")}};
  // The id goes back as whatever JSON value it came as, so a number, a string, null, an object and
  // a fraction are tried. The body lengths include 0, 1 and 2, where base64 padding differs.
  const struct {
    nlohmann::json id;
    int status;
    kep::RelayJson headers;
    std::string body;
  } cases[] = {
      {7, 200, plain, std::string(4584, 'x')},
      {"r-1", 404, kep::RelayJson::object(), ""},
      {nullptr, 500, odd, binary},
      {nlohmann::json{{"b", 1}, {"a", 2}}, 204, plain, "a"},
      {1.5, 201, plain, "ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kep::relayAnswerText(c.id, c.status, c.headers, c.body),
              kep::relayAnswer(c.id, c.status, c.headers, c.body)
                  .dump(-1, ' ', false, kep::RelayJson::error_handler_t::replace))
        << c.id.dump() << " " << c.body.size();

  // The headers as the pipeline gives them: a name twice keeps its first place and its last value, as in the
  // object built of them, and content-length in any case goes when asked.
  const std::vector<std::pair<std::string, std::string>> given = {{"content-type", "application/json"},
                                                                  {"Content-Length", "9"},
                                                                  {"x-a", "1"},
                                                                  {"set-cookie", "a"},
                                                                  {"x-a", "2\\"},
                                                                  {"x-bad", "caf\xc3"}};
  for (bool without : {true, false}) {
    kep::RelayJson h = kep::RelayJson::object();
    // Builds the expected object by assignment, so the second x-a overwrites the first. Comparing
    // with the one spelling in the list is enough here, while the function under test has to find
    // content-length in any case.
    for (const auto& [name, value] : given)
      if (!without || name != "Content-Length") h[name] = value;
    for (const auto& c : cases)
      EXPECT_EQ(
          kep::relayAnswerText(c.id, c.status, given, c.body, without),
          kep::relayAnswer(c.id, c.status, h, c.body).dump(-1, ' ', false, kep::RelayJson::error_handler_t::replace))
          << c.id.dump() << " " << without;
  }
}

TEST(RelaySwitchLimiter, FiveAsksPerDeviceThenTheRetryTime) {
  FakeClock clock;
  kep::RelaySwitchLimiter limiter(clock.fn());
  // check() itself counts the ask, as record() is not called here. The asks fall at 0, 10, 20, 30
  // and 40 s, and the clock stands at 50 s afterwards.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(limiter.check("k")) << i;
    clock.now += 10s;
  }
  auto reason = limiter.check("k");
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "too many asks from one device: 5 in 10 minutes");
  // The oldest ask, at 0 s, leaves the ten-minute window at 600 s, so 550 s remain.
  EXPECT_EQ(limiter.retryAfter("k"), 600s - 50s);
  clock.now += 551s;  // the oldest ask is past the window
  EXPECT_FALSE(limiter.check("k"));
  // A key with no asks on record gets the whole window as its answer.
  EXPECT_EQ(limiter.retryAfter("nobody"), 600s);
}

TEST(RelaySwitchLimiter, UnknownDevicesShareOneLimit) {
  FakeClock clock;
  kep::RelaySwitchLimiter limiter(clock.fn());
  ASSERT_FALSE(limiter.check("known"));
  // The second argument says whether the device proved to be known. Only asks recorded with false
  // go into the shared count.
  limiter.record("known", true);
  for (int i = 0; i < 20; ++i) {
    const std::string key = "stranger" + std::to_string(i);
    ASSERT_FALSE(limiter.check(key)) << i;
    limiter.record(key, false);
  }
  // This key is new and has used none of its own five asks, so the refusal comes from the shared
  // count of 20 alone. The known device is not touched by it.
  EXPECT_EQ(limiter.check("another"), "too many asks from devices this Hub does not know: 20 in 10 minutes");
  EXPECT_FALSE(limiter.check("known"));
  // Exactly 600 s is enough: an ask as old as the window no longer counts.
  clock.now += 600s;
  EXPECT_FALSE(limiter.check("another"));
}

TEST(LogPace, OneLinePerMinuteWithTheCountLeftOut) {
  FakeClock clock;
  std::vector<std::string> lines;
  kep::LogPace pace(clock.fn(), [&](std::string_view l) { lines.emplace_back(l); });
  // All 30 calls fall at the same instant: the first is written and 29 are only counted. The next
  // line for that key after a minute carries the count.
  for (int i = 0; i < 30; ++i) pace.log("k", "refused");
  EXPECT_EQ(lines, std::vector<std::string>{"refused"});
  clock.now += 60s;
  EXPECT_TRUE(pace.log("k", "refused"));
  EXPECT_EQ(lines.back(), "refused (29 more like it in the last 1 minute not logged)");
  // Each key is paced by itself, so a first line under another key goes out at once.
  EXPECT_TRUE(pace.log("other", "x"));
}

TEST(RelayStreamCap, SixteenStreamsPerDeviceAway) {
  FakeClock clock;
  kep::RelayStreamCap cap(clock.fn());
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(cap.admit("d1", "s" + std::to_string(i)));
  EXPECT_FALSE(cap.admit("d1", "s16"));
  EXPECT_TRUE(cap.admit("d1", "s3"));   // a playing stream still passes
  EXPECT_TRUE(cap.admit("d2", "s16"));  // another device is not held up
  EXPECT_EQ(cap.playing("d1").size(), 16u);
  // All go quiet for 5 s: a new stream is let in while the quiet ones are still listed as playing.
  clock.now += 5s;
  // Two limits are at work: after 5 s without a fetch a stream no longer takes up one of the 16
  // places, but it is listed until 15 s. Hence 17 are listed here.
  EXPECT_TRUE(cap.admit("d1", "s16"));
  EXPECT_EQ(cap.playing("d1").size(), 17u);
  // The clock is now at 15 s: the first sixteen were last fetched at 0 s and drop out, while s16,
  // admitted at 5 s, is only 10 s old.
  clock.now += 10s;
  EXPECT_EQ(cap.playing("d1"), std::vector<std::string>{"s16"});  // 15 s without a fetch: forgotten
}

TEST(RelayStreamCap, WhichRequestsAreLiveStreams) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> stream;
  };
  // A live stream is a GET or HEAD at or below /hls under a stream name that is not empty. Other
  // live paths give none and so fall outside the cap.
  const Case cases[] = {
      {"GET", "/api/v1/live/cam/hls", "cam"},           {"HEAD", "/api/v1/live/cam/hls/seg/1.ts", "cam"},
      {"GET", "/api/v1/live/cam/webrtc", std::nullopt}, {"GET", "/api/v1/live/cam", std::nullopt},
      {"GET", "/api/v1/live//hls", std::nullopt},       {"POST", "/api/v1/live/cam/hls", std::nullopt},
  };
  for (const auto& c : cases) {
    kep::Request req;
    req.method = c.method;
    req.path = c.path;
    EXPECT_EQ(kep::relayedLiveStream(req), c.stream) << c.path;
  }
}

TEST(RelayStreamCap, CountsOnlyRelayedRequests) {
  kep::RelayStreamCap cap;
  int reached = 0;
  kep::Handler inner = [&](kep::Request&) -> boost::asio::awaitable<kep::Response> {
    ++reached;
    co_return kep::Response{};
  };
  kep::Handler stage = cap.middleware(inner);
  boost::asio::io_context io;
  auto fetch = [&](int n, bool remote) {
    kep::Request req;
    req.method = "GET";
    req.path = "/api/v1/live/s" + std::to_string(n) + "/hls";
    // Local and relayed fetches carry the same device, so the remote mark alone decides whether a
    // fetch is counted.
    req.context[std::string(kep::kCallerKey)] = kep::Caller{kep::CallerDevice{"d1", "Phone", "ios"}, false};
    if (remote) req.context[std::string(kep::kRemoteKey)] = true;
    return kep::test::runOn(io, stage(req));
  };
  // Twenty different streams are more than the cap, yet they all pass and leave the count at zero,
  // or the sixteen relayed ones after them would not fit.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fetch(i, false).status, 200);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(fetch(i, true).status, 200);
  auto refused = fetch(16, true);
  EXPECT_EQ(refused.status, 429);
  auto j = nlohmann::json::parse(refused.body);
  EXPECT_EQ(j["code"], "NV-KEP-010");
  EXPECT_EQ(j["limit"], 16);
  EXPECT_EQ(j["playing"].size(), 16u);
  // 20 local and 16 relayed fetches make 36: the refused one was answered by the middleware and
  // never reached the inner handler.
  EXPECT_EQ(reached, 36);
}

TEST(RelayProof, AnswersOnlyVersionFourWithAThirtyTwoByteNonce) {
  // Fixed seeds give the same keys on each run, and the proof has no random part, so two proofs of
  // one challenge can be compared whole.
  auto keys = kep::RemoteKeys::fromSeed(std::string(32, '\x11'));
  auto relay = kep::RemoteKeys::fromSeed(std::string(32, '\x22'));
  const std::string id = kep::relayKeyId(keys.publicKeyText());
  auto challenge = [&](nlohmann::json v, std::size_t nonceBytes) {
    return nlohmann::json{{"t", "challenge"},
                          {"v", v},
                          {"nonce", nv::encodeBase64(std::string(nonceBytes, 'n'))},
                          {"epk", relay.publicKeyText()}};
  };
  // The version has to be the number 4: the string "4" and null are refused like 3 and 5.
  for (auto v : {nlohmann::json(3), nlohmann::json(5), nlohmann::json("4"), nlohmann::json()})
    EXPECT_FALSE(kep::relayProof(challenge(v, 32), id, keys.keyPair(), keys.publicKeyText())) << v;
  EXPECT_FALSE(kep::relayProof(challenge(4, 31), id, keys.keyPair(), keys.publicKeyText()));
  EXPECT_FALSE(kep::relayProof(challenge(4, 33), id, keys.keyPair(), keys.publicKeyText()));
  auto proof = kep::relayProof(challenge(4, 32), id, keys.keyPair(), keys.publicKeyText());
  ASSERT_TRUE(proof);
  // Compares the text and not the fields, since the order of the keys counts: a JSON object that
  // sorts its keys would put pk before t.
  EXPECT_EQ(proof->dump().substr(0, 25), R"({"t":"proof","v":4,"pk":")");
  EXPECT_EQ(proof, kep::relayProof(challenge(4, 32), id, keys.keyPair(), keys.publicKeyText()));
  // The relay computes the same MAC from its side of the key agreement.
  const std::string nonce(32, 'n');
  // Each side combines its own key pair with the other's public key and reaches the same secret,
  // so the MACs match.
  auto mine = kep::relayProofMac(id, keys.keyPair(), nonce, relay.publicKeyText());
  auto theirs = kep::relayProofMac(id, relay.keyPair(), nonce, keys.publicKeyText());
  EXPECT_EQ(mine, theirs);
  // Changing the id, the nonce or the peer's public key, one at a time, must change the MAC, which
  // shows that each of them goes into it.
  EXPECT_NE(mine, kep::relayProofMac(id + "x", keys.keyPair(), nonce, relay.publicKeyText()));
  EXPECT_NE(mine, kep::relayProofMac(id, keys.keyPair(), std::string(32, 'm'), relay.publicKeyText()));
  EXPECT_NE(mine, kep::relayProofMac(id, keys.keyPair(), nonce, keys.publicKeyText()));
}

TEST(RelayPush, SubscriptionsPerConnection) {
  boost::asio::io_context io;
  kep::PushHub hub;
  kep::RelayPush push;
  std::vector<std::string> sent;
  // The runner plays the /api/v1/ws route: it attaches the subscriber it is given.
  kep::RelayPush::Runner run = [&](kep::RelayJson frame,
                                   kep::RelayPush::Context ctx) -> boost::asio::awaitable<kep::RelayJson> {
    // any_cast needs the exact type stored, here a shared_ptr to PushSubscriber, and throws on any
    // other, so the type in the context and the one read by the route must change together.
    auto sub = std::any_cast<std::shared_ptr<kep::PushSubscriber>>(ctx.at("relayPush"));
    hub.attach(sub);
    co_return kep::relayAnswer(frame["id"], 200, kep::RelayJson::object(), "{}");
  };
  auto subscribe = [&](const std::string& c, nlohmann::json id) {
    return kep::test::runOn(
        io, push.subscribe(run, c, {{"t", "sub"}, {"id", id}}, [&](std::string t) { sent.push_back(std::move(t)); }));
  };
  // Fills the connection to its limit of four, so that the next new id is refused with 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(subscribe("c1", i)["status"], 200);
  EXPECT_EQ(nlohmann::json::parse(sent.front())["m"]["type"], "hello");
  EXPECT_EQ(subscribe("c1", 4)["status"], 429);
  EXPECT_EQ(subscribe("c1", 2)["status"], 200);  // a reused id replaces its subscription
  // Still four in both places: the replaced subscription has also left the hub, or its client
  // would get every message twice.
  EXPECT_EQ(push.count(), 4u);
  EXPECT_EQ(hub.size(), 4u);
  // Drops the hello texts, so that the count after publish is one message for each live
  // subscription.
  sent.clear();
  hub.publish("cameras");
  EXPECT_EQ(sent.size(), 4u);
  // An id that was never subscribed is ignored; only the removal of id 0 brings the count from 4
  // to 3.
  push.unsubscribe("c1", 99);
  push.unsubscribe("c1", 0);
  EXPECT_EQ(push.count(), 3u);
  // Closing a connection ends its three remaining subscriptions and takes their subscribers out of
  // the hub too.
  push.dropConnection("c1");
  EXPECT_EQ(push.count(), 0u);
  EXPECT_EQ(hub.size(), 0u);
}

}  // namespace
