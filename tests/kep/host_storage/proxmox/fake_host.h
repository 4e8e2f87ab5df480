/*
 * Tests put handlers in a route table, hand the transport to a client and run the client's
 * coroutine with runAwait, which drives a private io_context until its work is done. send looks a
 * handler up at call time, so a route can be replaced between two calls. The requests stay in sent
 * after the coroutine ends, for the test to check. noDelay takes the place of the real wait, so
 * polling loops finish without sleeping.
 */
#pragma once
// A scripted Proxmox transport for the client and adapter tests: answers by method and path, records what was sent.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <map>
#include <optional>

#include "host_storage/proxmox/proxmox_client.h"

namespace kep::test {

struct SentRequest {
  std::string method, target, body;
  PveFields headers;
  // The match is exact and case-sensitive. An absent header reads as an empty string, so tests
  // compare with "" to show that it was not sent.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

class FakeTransport : public ProxmoxTransport {
 public:
  // "GET /api2/json/nodes" (query left out) -> answer; a missing route answers 501.
  std::map<std::string, std::function<ProxmoxHttpResponse(const SentRequest&)>> routes;
  std::vector<SentRequest> sent;
  bool closed = false;
  std::optional<std::string> unreachable;

  // The text is pasted in unparsed, so a JSON string needs its own quotes: "null" gives
  // {"data":null}.
  void data(const std::string& route, const std::string& json) {
    routes[route] = [json](const SentRequest&) { return ProxmoxHttpResponse{200, "{\"data\":" + json + "}", "OK"}; };
  }
  void refuse(const std::string& route, int status, const std::string& reason) {
    routes[route] = [status, reason](const SentRequest&) {
      return ProxmoxHttpResponse{status, "{\"data\":null}", reason};
    };
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.method + " " + s.target.substr(0, s.target.find('?')));
    return out;
  }

  boost::asio::awaitable<ProxmoxHttpResponse> send(std::string method, const ProxmoxAddress&, std::string target,
                                                   std::string body, PveFields headers) override {
    if (closed) throw ProxmoxUnreachable("the connection was closed");
    if (unreachable) throw ProxmoxUnreachable(*unreachable);
    SentRequest r{method, target, body, headers};
    // Recorded before the route lookup, so a request answered with 501 still counts. One stopped
    // by closed or unreachable does not.
    sent.push_back(r);
    const std::string key = method + " " + target.substr(0, target.find('?'));
    auto it = routes.find(key);
    if (it == routes.end()) co_return ProxmoxHttpResponse{501, "", "Method '" + key + "' not implemented"};
    co_return it->second(r);
  }
  void close() override { closed = true; }
};

inline ProxmoxDelay noDelay() {
  return [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
}

template <class T>
T runAwait(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  // On failure the handler gets a default-made T beside the exception, so T needs a default
  // constructor and v is kept only when e is empty.
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out = std::move(v);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void runAwait(boost::asio::awaitable<void> a) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace kep::test
