#pragma once
// A scripted HTTP peer on a loopback port standing in for the engine's API in unit tests: each request is
// recorded and answered by the handler, after the answer's delay.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/kep/run_on.h"

namespace kep::test {

struct FakeAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
};

struct FakeRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string body;
};

class FakeEngine {
 public:
  using Handle = std::function<FakeAnswer(const FakeRequest&)>;

  explicit FakeEngine(boost::asio::io_context& io, Handle handle = {})
      : acceptor_(io, {boost::asio::ip::address_v4::loopback(), 0}), handle_(std::move(handle)) {
    boost::asio::co_spawn(io, accept(), boost::asio::detached);
  }
  ~FakeEngine() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  void setHandler(Handle handle) { handle_ = std::move(handle); }
  const std::vector<FakeRequest>& requests() const { return requests_; }

 private:
  boost::asio::awaitable<void> accept() {
    while (true) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    try {
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, boost::asio::use_awaitable);
      FakeRequest r{std::string(req.method_string()), std::string(req.target()),
                    std::string(req[http::field::content_type]), req.body()};
      requests_.push_back(r);
      FakeAnswer a = handle_ ? handle_(r) : FakeAnswer{};
      if (a.delay.count() > 0) {
        boost::asio::steady_timer t(socket.get_executor(), a.delay);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      http::response<http::string_body> res(static_cast<http::status>(a.status), 11);
      if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
      res.body() = a.body;
      res.prepare_payload();
      co_await http::async_write(socket, res, boost::asio::use_awaitable);
      boost::system::error_code ignored;
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  Handle handle_;
  std::vector<FakeRequest> requests_;
};

inline void runOn(boost::asio::io_context& io, boost::asio::awaitable<void> op) {
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace kep::test
