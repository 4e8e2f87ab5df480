#include "remote/relay_line.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "nv_core/text/text.h"

namespace kep {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kStepLimit = std::chrono::seconds(30);
// Whole frames only; a relayed request body of the general cap fits with room for base64 twice.
constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;

std::string lower(std::string_view s) { return nv::text::lower(s); }

// Resolves with a time limit: the system resolver may wait on a name server for long.
asio::awaitable<tcp::resolver::results_type> resolve(asio::io_context& io, const RelayAddress& a) {
  tcp::resolver resolver(io);
  asio::steady_timer limit(io, kStepLimit);
  limit.async_wait([&resolver](boost::system::error_code ec) {
    if (!ec) resolver.cancel();
  });
  auto results = co_await resolver.async_resolve(a.host, a.port, asio::use_awaitable);
  limit.cancel();
  co_return results;
}

template <class Next>
class BasicLine : public RelayLine {
 public:
  BasicLine(asio::io_context& io, RelayAddress address, std::chrono::seconds ping, Next& next, ws::stream<Next>* stream,
            std::shared_ptr<void> owner)
      : io_(io), address_(std::move(address)), ping_(ping), stream_(stream), owner_(std::move(owner)) {
    (void)next;
  }

 protected:
  asio::awaitable<void> handshake() {
    ws::stream_base::timeout t{};
    t.handshake_timeout = kStepLimit;
    // A ping after `ping_` of silence; no answer within `ping_` more ends the line.
    t.idle_timeout = ping_ * 2;
    t.keep_alive_pings = true;
    stream_->set_option(t);
    stream_->read_message_max(kMaxMessage);
    const bool defaultPort = address_.port == (address_.tls ? "443" : "80");
    std::string host = address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host;
    if (!defaultPort) host += ":" + address_.port;
    co_await stream_->async_handshake(host, address_.target, asio::use_awaitable);
  }

 public:
  asio::awaitable<std::string> read() override {
    beast::flat_buffer buffer;
    co_await stream_->async_read(buffer, asio::use_awaitable);
    binary_ = !stream_->got_text();
    co_return beast::buffers_to_string(buffer.data());
  }
  asio::awaitable<void> write(std::string text) override {
    stream_->text(true);
    co_await stream_->async_write(asio::buffer(text), asio::use_awaitable);
  }
  asio::awaitable<void> close(std::string reason) override {
    if (reason.size() > 120) reason.resize(120);  // a close frame carries at most 123 bytes of reason
    boost::system::error_code ec;
    co_await stream_->async_close(ws::close_reason(ws::close_code::normal, reason),
                                  asio::redirect_error(asio::use_awaitable, ec));
    abort();
  }
  std::optional<int> closeCode() const override {
    const auto& r = stream_->reason();
    if (r.code == ws::close_code::none) return std::nullopt;
    return static_cast<int>(r.code);
  }
  std::string closeReason() const override { return std::string(stream_->reason().reason.c_str()); }
  bool lastBinary() const override { return binary_; }

 protected:
  asio::io_context& io_;
  RelayAddress address_;
  std::chrono::seconds ping_;
  ws::stream<Next>* stream_;
  std::shared_ptr<void> owner_;
  bool binary_ = false;
};

class PlainLine : public BasicLine<beast::tcp_stream> {
 public:
  PlainLine(asio::io_context& io, RelayAddress a, std::chrono::seconds ping)
      : PlainLine(io, std::move(a), ping, std::make_shared<ws::stream<beast::tcp_stream>>(io)) {}
  asio::awaitable<void> open() override {
    auto results = co_await resolve(io_, address_);
    auto& tcpStream = beast::get_lowest_layer(*ws_);
    tcpStream.expires_after(kStepLimit);
    co_await tcpStream.async_connect(results, asio::use_awaitable);
    tcpStream.expires_never();
    co_await handshake();
  }
  void abort() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  PlainLine(asio::io_context& io, RelayAddress a, std::chrono::seconds ping,
            std::shared_ptr<ws::stream<beast::tcp_stream>> s)
      : BasicLine(io, std::move(a), ping, s->next_layer(), s.get(), s), ws_(std::move(s)) {}
  std::shared_ptr<ws::stream<beast::tcp_stream>> ws_;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

class TlsLine : public BasicLine<TlsStream> {
 public:
  TlsLine(asio::io_context& io, RelayAddress a, std::chrono::seconds ping)
      : TlsLine(io, std::move(a), ping, makeContext()) {}
  asio::awaitable<void> open() override {
    auto results = co_await resolve(io_, address_);
    auto& tcpStream = beast::get_lowest_layer(*ws_);
    tcpStream.expires_after(kStepLimit);
    co_await tcpStream.async_connect(results, asio::use_awaitable);
    // The relay's certificate must name the host that was dialled.
    if (!SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), address_.host.c_str()))
      throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    // Why the certificate was refused, kept for the failure: the handshake's own error says only that it was.
    auto refusal = std::make_shared<std::string>();
    ws_->next_layer().set_verify_callback([check = asio::ssl::host_name_verification(address_.host),
                                           host = address_.host,
                                           refusal](bool preverified, asio::ssl::verify_context& ctx) mutable {
      if (!preverified) {
        X509_STORE_CTX* store = ctx.native_handle();
        if (refusal->empty()) *refusal = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        return false;
      }
      if (!check(preverified, ctx)) {
        if (refusal->empty()) *refusal = "it is not made out to " + host;
        return false;
      }
      return true;
    });
    tcpStream.expires_after(kStepLimit);
    boost::system::error_code ec;
    co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec && !refusal->empty()) throw RelayCertificateRefused(*refusal);
    if (ec) throw boost::system::system_error(ec);
    tcpStream.expires_never();
    co_await handshake();
  }
  void abort() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  static std::shared_ptr<asio::ssl::context> makeContext() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();  // the system trust store (SSL_CERT_FILE and SSL_CERT_DIR apply)
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }
  TlsLine(asio::io_context& io, RelayAddress a, std::chrono::seconds ping, std::shared_ptr<asio::ssl::context> ctx)
      : TlsLine(io, std::move(a), ping, ctx, std::make_shared<ws::stream<TlsStream>>(io, *ctx)) {}
  TlsLine(asio::io_context& io, RelayAddress a, std::chrono::seconds ping, std::shared_ptr<asio::ssl::context> ctx,
          std::shared_ptr<ws::stream<TlsStream>> s)
      : BasicLine(io, std::move(a), ping, s->next_layer(), s.get(), s), ctx_(std::move(ctx)), ws_(std::move(s)) {}
  std::shared_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<ws::stream<TlsStream>> ws_;
};

}  // namespace

RelayAddress relayHubAddress(std::string_view url, std::string_view keyId) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) throw std::invalid_argument("the relay URL has no scheme");
  const std::string scheme = lower(url.substr(0, sep));
  RelayAddress a;
  if (scheme == "wss")
    a.tls = true;
  else if (scheme != "ws")
    throw std::invalid_argument("the relay URL's scheme is " + scheme + ", not ws or wss");
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) throw std::invalid_argument("the relay URL must not carry a user");
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("the relay URL's host is not closed by ]");
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("the relay URL's port is not a number");
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) throw std::invalid_argument("the relay URL has no host");
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                        std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535))
    throw std::invalid_argument("the relay URL's port is not a number from 1 to 65535");
  a.host = std::string(host);
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  a.target = "/v1/hub?id=" + std::string(keyId);
  return a;
}

std::unique_ptr<RelayLine> RelayLine::make(asio::io_context& io, RelayAddress address, std::chrono::seconds ping) {
  if (address.tls) return std::make_unique<TlsLine>(io, std::move(address), ping);
  return std::make_unique<PlainLine>(io, std::move(address), ping);
}

}  // namespace kep
