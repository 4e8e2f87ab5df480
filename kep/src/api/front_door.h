#pragma once
// The HTTP frame on its own: the pipeline over the device repository with the frame's own routes (the push web
// socket and the web files), bound to an address. One call to start, one to stop. The daemon builds its handler
// over the whole route table instead.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
