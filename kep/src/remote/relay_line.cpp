#include "remote/relay_line.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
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
constexpr std::size_t kKeptRoom = 64 * 1024;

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

using Clock = std::chrono::steady_clock;

// When the line last heard from the relay, and whether its watch ended it.
struct Watch {
  explicit Watch(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  Clock::time_point heard = Clock::now();
  bool stopped = false;
  bool timedOut = false;
};

template <class Next>
class BasicLine : public RelayLine {
 public:
  BasicLine(asio::io_context& io, RelayAddress address, std::chrono::seconds ping, Next& next, ws::stream<Next>* stream,
            std::shared_ptr<void> owner)
      : io_(io), address_(std::move(address)), ping_(ping), stream_(stream), owner_(std::move(owner)) {
    (void)next;
  }
  ~BasicLine() override { stopWatch(); }

 protected:
  asio::awaitable<void> handshake() {
    ws::stream_base::timeout t{};
    t.handshake_timeout = kStepLimit;
    // Silence is watched by the line itself (watch() below), not by the stream: the stream's idle timer is set
    // again for every message read.
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    stream_->set_option(t);
    stream_->read_message_max(kMaxMessage);
    const bool defaultPort = address_.port == (address_.tls ? "443" : "80");
    std::string host = address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host;
    if (!defaultPort) host += ":" + address_.port;
    co_await stream_->async_handshake(host, address_.target, asio::use_awaitable);
    watch_ = std::make_shared<Watch>(io_);
    // Pings and pongs are heard too: they answer the watch's ping.
    stream_->control_callback([w = std::weak_ptr<Watch>(watch_)](ws::frame_type, beast::string_view) {
      if (auto watch = w.lock()) watch->heard = Clock::now();
    });
    asio::co_spawn(io_, watch(watch_, owner_, this, stream_, ping_), asio::detached);
  }

  // A ping after `ping` without a word from the relay; no word within `ping` more ends the line.
  // `owner` keeps the stream while the watch runs.
  static asio::awaitable<void> watch(std::shared_ptr<Watch> w, std::shared_ptr<void> owner, BasicLine* line,
                                     ws::stream<Next>* stream, std::chrono::seconds ping) {
    (void)owner;
    std::optional<Clock::time_point> pinged;
    while (!w->stopped) {
      w->timer.expires_at((pinged ? *pinged : w->heard) + ping);
      boost::system::error_code ec;
      co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (w->stopped) co_return;  // the line is gone or ended: neither may be touched
      const auto now = Clock::now();
      if (pinged && w->heard > *pinged) pinged.reset();
      if (!pinged) {
        if (now - w->heard < ping) continue;
        pinged = now;
        co_await stream->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (now - *pinged < ping) continue;
      w->timedOut = true;
      line->abort();
      co_return;
    }
  }

  void stopWatch() {
    if (!watch_) return;
    watch_->stopped = true;
    watch_->timer.cancel();
  }

 public:
  asio::awaitable<std::string_view> read() override {
    // One buffer for every message: its room is made once, not per frame (and given back after a large one).
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptRoom) buffer_.shrink_to_fit();
    auto watch = watch_;
    boost::system::error_code ec;
    co_await stream_->async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && watch && watch->timedOut) throw boost::system::system_error(beast::error::timeout);
    if (ec) throw boost::system::system_error(ec);
    if (watch) watch->heard = Clock::now();
    binary_ = !stream_->got_text();
    const auto data = buffer_.cdata();
    co_return std::string_view(static_cast<const char*>(data.data()), data.size());
  }
  void write(std::string text) override {
    // The text and the stream are held by the write until it ends, whatever becomes of this line.
    writes_->text = std::move(text);
    stream_->text(true);
    stream_->async_write(asio::buffer(writes_->text),
                         [writes = writes_, owner = owner_](boost::system::error_code ec, std::size_t) {
                           if (writes->written) writes->written(ec);
                         });
  }
  void onWritten(Written written) override { writes_->written = std::move(written); }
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
  // The text being written and what its end calls: set once, not per write.
  struct Writes {
    std::string text;
    Written written;
  };
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
  std::shared_ptr<Watch> watch_;
  beast::flat_buffer buffer_;
  bool binary_ = false;
};

// Over the socket itself: beast's tcp_stream would add a layer (an operation and a time check) to every read and
// write of every frame, and its time limits are needed only for the connect, which has its own below.
class PlainLine : public BasicLine<tcp::socket> {
 public:
  PlainLine(asio::io_context& io, RelayAddress a, std::chrono::seconds ping)
      : PlainLine(io, std::move(a), ping, std::make_shared<ws::stream<tcp::socket>>(io)) {}
  asio::awaitable<void> open() override {
    auto results = co_await resolve(io_, address_);
    auto& socket = ws_->next_layer();
    asio::steady_timer limit(io_, kStepLimit);
    limit.async_wait([&socket](boost::system::error_code ec) {
      boost::system::error_code ignored;
      if (!ec) socket.close(ignored);
    });
    boost::system::error_code ec;
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    const bool late = limit.expiry() <= asio::steady_timer::clock_type::now();
    limit.cancel();
    if (ec) throw boost::system::system_error(late ? make_error_code(beast::error::timeout) : ec);
    co_await handshake();
  }
  void abort() override {
    stopWatch();
    boost::system::error_code ec;
    ws_->next_layer().close(ec);
  }

 private:
  PlainLine(asio::io_context& io, RelayAddress a, std::chrono::seconds ping, std::shared_ptr<ws::stream<tcp::socket>> s)
      : BasicLine(io, std::move(a), ping, s->next_layer(), s.get(), s), ws_(std::move(s)) {}
  std::shared_ptr<ws::stream<tcp::socket>> ws_;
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
    stopWatch();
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
