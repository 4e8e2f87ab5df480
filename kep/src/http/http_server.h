#pragma once
// The hub's HTTPS (or, with TLS switched off, plain HTTP) server on the one event loop.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/http_types.h"

namespace boost::asio {
class io_context;
}

namespace kep {

// A socket that could not be opened, bound or listened on, with the address it was for.
class SocketError : public std::runtime_error {
 public:
  SocketError(std::string address, const std::string& what) : std::runtime_error(what), address_(std::move(address)) {}
  const std::string& address() const noexcept { return address_; }

 private:
  std::string address_;
};

struct HttpServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8443;
  bool tls = true;
  std::string certificatePem;
  std::string keyPem;
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Handler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; throws SocketError when the socket fails.
  void start();
  // Stops accepting and closes every open connection and web socket.
  void stop();
  std::uint16_t port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kep
