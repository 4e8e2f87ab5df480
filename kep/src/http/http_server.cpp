#include "http/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include "http/http_server_detail.h"
#include "http/http_session.h"
#include "http/tls_stream.h"

namespace kep {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using server_detail::Closable;
using server_detail::ConnectionSlot;
using server_detail::Session;

namespace {

std::string peerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    tcp::socket socket(io);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a transient failure: pause rather than spin.
      asio::steady_timer pause(io, 100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped) co_return;
      continue;
    }
    const auto remote = socket.remote_endpoint(ec);
    if (ec) continue;
    std::string peer = peerText(remote);
    const auto place = admit(peer);
    if (!place) continue;  // the socket closes as it goes out of scope
    auto slot = std::make_shared<ConnectionSlot>(self, *place);
    socket.set_option(tcp::no_delay(true), ec);
    if (options.tls) {
      using S = TlsStream;
      auto s = std::make_shared<Session<S>>(self, std::move(socket), std::move(peer), slot);
      slot->heldBy(s);
      asio::co_spawn(io, Session<S>::run(s), asio::detached);
    } else {
      using S = beast::tcp_stream;
      auto s = std::make_shared<Session<S>>(self, std::move(socket), std::move(peer), slot);
      slot->heldBy(s);
      asio::co_spawn(io, Session<S>::run(s), asio::detached);
    }
  }
}

HttpServer::HttpServer(asio::io_context& io, Handler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  Impl& s = *impl_;
  if (s.options.tls) {
    s.ssl.emplace(asio::ssl::context::tls_server);
    configureServerTls(*s.ssl, s.options.certificatePem, s.options.keyPem);
    s.gate.emplace(s.io.get_executor());
  }
  // Each stalled client costs a descriptor; take what the system allows rather than the small default.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  try {
    tcp::endpoint ep(asio::ip::make_address(s.options.address), s.options.port);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen(asio::socket_base::max_listen_connections);
    s.boundPort = s.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw SocketError(s.options.address,
                      "could not listen on port " + std::to_string(s.options.port) + ": " + e.what());
  }
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
}

void HttpServer::stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  error_code ec;
  s.acceptor.close(ec);
  std::vector<std::shared_ptr<Closable>> open;
  for (auto& [id, weak] : s.live)
    if (auto c = weak.lock()) open.push_back(c);
  for (auto& c : open) c->closeNow();
}

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

}  // namespace kep
