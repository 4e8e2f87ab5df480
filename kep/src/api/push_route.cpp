/*
 * Connects paired callers to the push hub. A request whose context carries a relay subscriber has
 * that one attached and gets a plain reply; otherwise the answer asks for a web socket, and the
 * accepted channel is wrapped in a new subscriber.
 */
#include "api/push_route.h"

#include "api/auth.h"
#include "http/kep_error.h"

namespace kep {

void attachWebSocket(PushHub& hub, const std::shared_ptr<WebSocketChannel>& channel) {
  // Channel and subscriber see each other only through weak pointers, so neither keeps the other
  // alive.
  std::weak_ptr<WebSocketChannel> weak = channel;
  auto subscriber = std::make_shared<PushSubscriber>(
      [weak](const std::string& text) {
        auto c = weak.lock();
        return c && c->sendText(text);
      },
      [weak] {
        if (auto c = weak.lock()) c->close();
      });
  std::weak_ptr<PushSubscriber> weakSub = subscriber;
  // Set before attaching, so a channel that closes from then on detaches its subscriber.
  channel->onClosed([weakSub] {
    if (auto s = weakSub.lock()) s->detach();
  });
  hub.attach(subscriber);
}

Response pushWebSocketRoute(PushHub& hub, Request& req) {
  if (!callerOf(req)) return errorResponse("pair first; push is for paired devices", 401);
  if (auto it = req.context.find(kRelayPushKey); it != req.context.end()) {
    if (auto* relay = std::any_cast<std::shared_ptr<PushSubscriber>>(&it->second); relay && *relay) {
      hub.attach(*relay);
      return okResponse();
    }
  }
  Response r;
  r.status = 101;
  r.upgradeToWebSocket = [&hub](std::shared_ptr<WebSocketChannel> channel) { attachWebSocket(hub, channel); };
  return r;
}

void addPushRoute(Router& router, PushHub& hub) {
  router.add("GET", "/api/v1/ws",
             [&hub](Request& req) -> boost::asio::awaitable<Response> { co_return pushWebSocketRoute(hub, req); });
}

}  // namespace kep
