/*
 * Checks the push hub from a subscriber's side, and the route that lets callers join it. Each test
 * attaches in-memory inboxes to a hub, which greets them with a hello, and then compares what
 * arrives as messages are published. The hello counts as the first message, so published ones
 * start at index 1. The last test goes through the route, where the caller and a relay's
 * subscriber travel in the request's context.
 */
#include <gtest/gtest.h>

#include <vector>

#include "api/auth.h"
#include "api/push_route.h"
#include "push/push_hub.h"

namespace kep {
namespace {

using Json = PushHub::Json;

// Stands in for a connection. The subscriber's two callbacks hold a pointer to this object, so an
// Inbox must stay in place for as long as the hub may still call them.
struct Inbox {
  std::vector<Json> messages;
  bool failing = false;
  int closes = 0;
  std::shared_ptr<PushSubscriber> subscriber() {
    return std::make_shared<PushSubscriber>(
        [this](const std::string& text) {
          // Returning false is how a send reports failure to the hub; nothing is stored in that
          // case.
          if (failing) return false;
          messages.push_back(Json::parse(text));
          return true;
        },
        [this] { ++closes; });
  }
};

// Returns the keys in the order they arrived, because the tests check the position of each field
// and not just its presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(PushHub, HelloFirstWithExtrasThenTypeAndAt) {
  PushHub hub;
  hub.setHelloExtras([] {
    Json j = Json::object();
    j["version"] = "0.12.6";
    j["revision"] = 4;
    j["motion"] = Json::object();
    return j;
  });
  Inbox a;
  hub.attach(a.subscriber());
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_EQ(keys(a.messages[0]), (std::vector<std::string>{"version", "revision", "motion", "type", "at"}));
  EXPECT_EQ(a.messages[0]["type"], "hello");
  const std::string at = a.messages[0]["at"];
  // Milliseconds, and microseconds when they are not zero: 2026-01-01T00:00:00.000Z or ...00.000001Z.
  EXPECT_TRUE(at.size() == 24u || at.size() == 27u) << at;
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at.back(), 'Z');
}

TEST(PushHub, PublishKeepsPlaceOfOwnTypeAndDropsFailedSubscribers) {
  PushHub hub;
  Inbox a, b;
  auto sa = a.subscriber();
  hub.attach(sa);
  hub.attach(b.subscriber());
  Json m = Json::object();
  m["type"] = "mine";
  m["revision"] = 7;
  hub.publish("sync", m);
  ASSERT_EQ(b.messages.size(), 2u);
  // The message brought its own type, "mine". The published name replaces the value but the key
  // keeps its first place, and only at is added at the end.
  EXPECT_EQ(keys(b.messages[1]), (std::vector<std::string>{"type", "revision", "at"}));
  EXPECT_EQ(b.messages[1]["type"], "sync");

  a.failing = true;
  hub.publish("walls");
  // The failed send itself removes the subscriber; no detach is needed.
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_EQ(b.messages.size(), 3u);
  a.failing = false;
  hub.publish("walls");
  // The two are the hello and the sync from before the failure.
  EXPECT_EQ(a.messages.size(), 2u);  // not tried again after it failed
  EXPECT_EQ(b.messages.size(), 4u);
}

TEST(PushHub, DetachTwiceAndClose) {
  PushHub hub;
  Inbox a, b;
  auto sa = a.subscriber();
  hub.attach(sa);
  hub.attach(b.subscriber());
  // The second detach must find nothing to do: the hub still holds b alone.
  sa->detach();
  sa->detach();
  EXPECT_EQ(hub.size(), 1u);
  hub.close();
  EXPECT_EQ(hub.size(), 0u);
  EXPECT_EQ(b.closes, 1);
  // Closing reaches only those still attached, and a had left before.
  EXPECT_EQ(a.closes, 0);
  hub.publish("sync");  // nothing left to send to
  EXPECT_EQ(b.messages.size(), 1u);
}

TEST(PushRoute, NeedsACallerAndAttachesRelaySubscriptions) {
  PushHub hub;
  Request anon;
  anon.method = "GET";
  anon.path = "/api/v1/ws";
  Response r = pushWebSocketRoute(hub, anon);
  // Without a caller in the context the route refuses before the hub is touched.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"pair first; push is for paired devices\"}\n");

  Inbox relay;
  Request relayed = anon;
  relayed.context[std::string(kCallerKey)] = Caller{CallerDevice{"d", "Phone", "ios"}, false};
  relayed.context[std::string(kRelayPushKey)] = relay.subscriber();
  r = pushWebSocketRoute(hub, relayed);
  // A relay brings its own subscriber, so the route attaches it directly and answers with plain
  // JSON; the hello has already arrived by then.
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(relay.messages.size(), 1u);
  EXPECT_EQ(hub.size(), 1u);

  Request device = anon;
  device.context[std::string(kCallerKey)] = Caller{std::nullopt, true};
  r = pushWebSocketRoute(hub, device);
  // A caller without a relay subscriber is offered the WebSocket upgrade instead.
  EXPECT_TRUE(static_cast<bool>(r.upgradeToWebSocket));
}

}  // namespace
}  // namespace kep
