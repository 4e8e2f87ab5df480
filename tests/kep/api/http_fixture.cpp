// Serves the hub's HTTP frame alone over a state folder, for the integration tests of the frame:
//   kep_http_fixture <state-dir> <address> <port> [<cert.pem> <key.pem>]   (no certificate: plain HTTP)
// Prints "listening on <port>" once bound; SIGTERM closes the push hub, the connections and the database.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "api/front_door.h"
#include "nv_core/logging.h"
#include "push/push_hub.h"
#include "state/device_repository.h"
#include "state/hub_database.h"

namespace {
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: kep_http_fixture <state-dir> <address> <port> [<cert.pem> <key.pem>]\n");
    return 64;
  }
  nv::setCoreLog([](std::string_view line) { std::cout << line << std::endl; });
  boost::asio::io_context io;
  auto db = kep::HubDatabase::open(argv[1]);
  kep::DeviceRepository devices(*db);
  kep::PushHub push;
  push.setHelloExtras([] {
    kep::PushHub::Json j = kep::PushHub::Json::object();
    j["version"] = "0.12.6";
    j["revision"] = 0;
    j["motion"] = kep::PushHub::Json::object();
    return j;
  });
  kep::FrontDoorOptions o;
  o.address = argv[2];
  o.port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  o.tls = argc == 6;
  if (o.tls) {
    o.certificatePem = slurp(argv[4]);
    o.keyPem = slurp(argv[5]);
  }
  kep::FrontDoor door(io, devices, push, o);
  door.start();
  std::cout << "listening on " << door.port() << std::endl;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    push.close();
    door.stop();
    db->close();
    io.stop();
  });
  io.run();
  std::cout << "stopped" << std::endl;
  return 0;
}
