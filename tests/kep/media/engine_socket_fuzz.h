#pragma once
// A loopback listener that answers every connection with the same bytes, as a broken or hostile engine on the API
// port could: the request is read, the bytes are written, the connection is closed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <memory>
#include <string>

namespace kep::fuzz {

namespace asio = boost::asio;

inline asio::awaitable<void> answerOne(asio::ip::tcp::socket socket, std::shared_ptr<const std::string> bytes) {
  boost::system::error_code ec;
  std::array<char, 8192> buffer;
  co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  co_await asio::async_write(socket, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Drain what the client still sends, so that closing never resets the answer away.
  while (!ec) co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
}

inline asio::awaitable<void> answerAll(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const std::string> bytes) {
  while (true) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answerOne(std::move(socket), bytes), asio::detached);
  }
}

struct EngineSocket {
  EngineSocket(asio::io_context& io, std::string answer)
      : acceptor(io, {asio::ip::address_v4::loopback(), 0}), port(acceptor.local_endpoint().port()) {
    asio::co_spawn(io, answerAll(acceptor, std::make_shared<const std::string>(std::move(answer))), asio::detached);
  }
  asio::ip::tcp::acceptor acceptor;
  int port;
};

}  // namespace kep::fuzz
