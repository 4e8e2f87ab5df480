#pragma once
// Runs one request through an asynchronous handler on a private event loop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "http/http_types.h"

namespace kep::test {

inline Response run(const Handler& handler, Request& req) {
  boost::asio::io_context io;
  std::optional<Response> out;
  std::exception_ptr error;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await handler(req); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline Request request(std::string method, std::string target, std::string peer = "127.0.0.1") {
  Request r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.peerAddress = std::move(peer);
  r.viaConnection = !r.peerAddress.empty();
  r.headers.set("host", "127.0.0.1:8443");
  r.https = true;
  return r;
}

}  // namespace kep::test
