/*
 * Puts an HTTP server in front of the device repository and the push hub. The constructor turns
 * token lookup and a fixed own-host list into auth options, adds the push and web file routes to a
 * router, and gives the resulting pipeline to the server that start() later opens. Both objects
 * are held by reference and must outlive the door.
 */
#include "api/front_door.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "http/http_server.h"
#include "api/push_route.h"
#include "api/router.h"
#include "state/device_repository.h"

namespace kep {

std::vector<std::string> machineHostNames() {
  char name[256] = {};
  // One byte is held back so the zero-filled buffer stays terminated. A host named "hub" gives
  // "hub" and "hub.local"; "hub.local" gives itself alone.
  if (::gethostname(name, sizeof name - 1) != 0 || !*name) return {};
  std::string host(name);
  if (host.ends_with(".local")) return {host};
  return {host, host + ".local"};
}

FrontDoor::FrontDoor(boost::asio::io_context& io, DeviceRepository& devices, PushHub& push, FrontDoorOptions options) {
  TokenAuthOptions auth;
  auth.lookup = [&devices](std::string_view token) -> std::optional<CallerDevice> {
    const auto* d = devices.findByToken(token);
    if (!d) return std::nullopt;
    return CallerDevice{d->id, d->name, d->platform.value_or("")};
  };
  auth.ownHosts = [hosts = options.ownHosts] { return hosts; };
  // The frame's own routes: the push web socket and the web files.
  Router routes;
  addPushRoute(routes, push);
  addWebFileRoutes(routes);
  HttpServerOptions so;
  so.address = options.address;
  so.port = options.port;
  so.tls = options.tls;
  so.certificatePem = std::move(options.certificatePem);
  so.keyPem = std::move(options.keyPem);
  server_ = std::make_unique<HttpServer>(io, buildRouter(std::move(auth), std::move(routes)), std::move(so));
}

FrontDoor::~FrontDoor() = default;

void FrontDoor::start() { server_->start(); }
void FrontDoor::stop() { server_->stop(); }
std::uint16_t FrontDoor::port() const { return server_->port(); }

}  // namespace kep
