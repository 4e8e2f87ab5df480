#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace nv::net {

// Looks up host:port, giving up after `limit` (the resolver is cancelled): the error is then timed_out.
inline boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>>
resolveWithin(boost::asio::any_io_executor ex, std::string host, std::string port, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, limit);
  auto expired = std::make_shared<bool>(false);
  timer.async_wait([&resolver, expired](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    resolver.cancel();
  });
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (*expired) ec = asio::error::timed_out;
  co_return std::make_pair(ec, std::move(results));
}

}  // namespace nv::net
