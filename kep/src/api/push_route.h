#pragma once
// The push web socket: GET /api/v1/ws attaches a paired caller to the push hub.

#include <memory>

#include "api/router.h"
#include "http/http_types.h"
#include "push/push_hub.h"

namespace kep {

// Makes a subscriber of an open web socket and attaches it; the socket's end detaches it.
void attachWebSocket(PushHub& hub, const std::shared_ptr<WebSocketChannel>& channel);

// GET /api/v1/ws.
Response pushWebSocketRoute(PushHub& hub, Request& req);
void addPushRoute(Router& router, PushHub& hub);

}  // namespace kep
