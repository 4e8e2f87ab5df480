#pragma once
// The hub's front door as the daemon starts it: the pipeline over the device repository and the push hub,
// bound to the configured address. One call to start, one to stop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routes/pair_routes_deps.h"
#include "http/http_types.h"

namespace boost::asio {
class io_context;
}

namespace kep {

class DeviceRepository;
class PushHub;
class HttpServer;

struct FrontDoorOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8443;
  bool tls = true;
  std::string certificatePem;
  std::string keyPem;
  // The hub's own host names and addresses, which a request from this machine may name in its `host`.
  std::vector<std::string> ownHosts;
  // The pairing routes; none leaves them out.
  std::optional<PairingApiDeps> pairing;
  // The live routes, when the media engine is built.
  std::function<boost::asio::awaitable<Response>(Request&)> liveHls;
  std::function<boost::asio::awaitable<std::optional<Response>>(Request&)> liveGroup;
};

// The machine's host name and its ".local" form, for the certificate and the own-host test.
std::vector<std::string> machineHostNames();

class FrontDoor {
 public:
  FrontDoor(boost::asio::io_context& io, DeviceRepository& devices, PushHub& push, FrontDoorOptions options);
  ~FrontDoor();
  // Binds and serves; throws naming the address when the socket fails.
  void start();
  // Closes the listening socket and every open connection.
  void stop();
  std::uint16_t port() const;

 private:
  std::unique_ptr<HttpServer> server_;
};

}  // namespace kep
