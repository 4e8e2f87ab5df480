#include "http/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/capped_body.h"
#include "http/connection_shares.h"
#include "http/http_server_detail.h"
#include "http/http_wire.h"
#include "http/kep_error.h"
#include "http/redact.h"
#include "http/tls_stream.h"
#include "footage/footage_io.h"
#include "nv_core/logging.h"

namespace kep {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A slow or silent client holds a connection only this long: its first byte, the TLS handshake, then each whole
// request.
constexpr auto kFirstByteTime = 5s;
constexpr auto kHandshakeTime = 10s;
constexpr auto kRequestTime = 20s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// An idle connection keeps at most this much of its read buffer.
constexpr std::size_t kIdleBuffer = 4096;
constexpr std::size_t kFileChunk = 256 * 1024;
// The answer buffer a connection keeps between answers; a larger one is let go once sent.
constexpr std::size_t kKeptAnswer = 16 * 1024;

// Whether the peer has closed its side: a hang-up shows as RDHUP even while unread bytes (a TLS alert) wait.
bool peerHungUp(int fd) noexcept {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Response htmlPage(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/html; charset=utf-8");
  r.body = "<!doctype html><html><body><p>" + text + "</p></body></html>\n";
  return r;
}

std::string peerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool headerHasToken(std::string_view value, std::string_view token) {
  std::string v = toLower(value);
  std::size_t pos = 0;
  while (pos <= v.size()) {
    auto comma = v.find(',', pos);
    if (trim(std::string_view(v).substr(pos, comma - pos)) == token) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

// A request that arrived but does not read as HTTP (as opposed to a connection that ended or timed out).
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

using server_detail::Closable;
using server_detail::ConnectionSlot;
using server_detail::WsChannel;

template <class Stream>
class Session : public Closable, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::string peer,
          std::shared_ptr<ConnectionSlot> slot)
      : server_(std::move(server)), tcp_(std::move(socket)), peer_(std::move(peer)), slot_(std::move(slot)) {}
  ~Session() { *open_ = false; }

  void closeNow() override {
    if (upgraded_) return;
    error_code ec;
    if (stream_) {
      if constexpr (kTls) stream_->leaveHandshakeLine();
      beast::get_lowest_layer(*stream_).socket().close(ec);
    } else {
      tcp_.socket().close(ec);
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    self->id_ = self->server_->track(self);
    try {
      co_await self->serve();
    } catch (const std::exception& e) {
      nv::coreLog(std::string("http: connection ended: ") + withoutControls(redactForClient(e.what())));
    }
    self->server_->untrack(self->id_);
    *self->open_ = false;
    if (!self->upgraded_) self->closeNow();
  }

 private:
  asio::awaitable<void> serve() {
    error_code ec;
    {
      // Nothing is allocated for a connection before its first byte, and one that sends none soon is closed.
      std::weak_ptr<Session> weak = this->shared_from_this();
      asio::steady_timer quiet(tcp_.get_executor(), kFirstByteTime);
      quiet.async_wait([weak](const error_code& e) {
        if (auto self = weak.lock(); self && !e) self->closeNow();
      });
      co_await tcp_.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      quiet.cancel();
      if (ec || !tcp_.socket().is_open()) co_return;
    }
    if constexpr (kTls)
      stream_.emplace(std::move(tcp_), *server_->ssl);
    else
      stream_.emplace(std::move(tcp_));
    auto& lowest = beast::get_lowest_layer(*stream_);
    if constexpr (kTls) {
      lowest.expires_after(kHandshakeTime);
      ec = co_await stream_->serverHandshake(*server_->gate, HandshakeGate::Clock::now() + kHandshakeTime);
      if (ec) co_return;
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // The limit depends on the path, so the declared length is judged once the header is in.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      lowest.expires_after(kRequestTime);
      const HeaderRead got = co_await readHeader(parser);
      if (got != HeaderRead::ok) {
        if (got == HeaderRead::tooLarge)
          co_await send(plainTextResponse(431, "request header fields too large"), false, 11, false);
        else if (got == HeaderRead::malformed)
          co_await send(plainTextResponse(400, "Bad Request"), false, 11, false);
        co_return;
      }
      if (!framedSoundly(parser.get(), parser.get().version())) {
        co_await send(plainTextResponse(400, "Bad Request"), false, 11, false);
        co_return;
      }
      std::string_view target = parser.get().target();
      std::string_view path = target.substr(0, target.find('?'));
      const std::size_t limit = bodyReadLimitFor(path);
      const std::size_t shownLimit = limit == kSmallBodyDrain ? kSmallBodyLimit : limit;
      const bool isHead = parser.get().method() == http::verb::head;
      if (auto declared = parser.content_length(); declared && *declared > limit) {
        co_await send(tooLargeResponse(BodyTooLarge(shownLimit)), isHead, parser.get().version(), false);
        co_return;
      }
      parser.body_limit(limit);
      // A request without a body is whole once its header is in; only a body is read on.
      if (!parser.is_done())
        co_await http::async_read(*stream_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await send(tooLargeResponse(BodyTooLarge(shownLimit)), isHead, parser.get().version(), false);
        co_return;
      }
      if (ec) {
        if (isParseError(ec)) co_await send(plainTextResponse(400, "Bad Request"), false, 11, false);
        co_return;
      }
      lowest.expires_never();
      http::request<http::string_body> req = parser.release();
      if (!co_await handle(req)) co_return;
      if (buf_.size() == 0 && buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
    }
  }

  enum class HeaderRead { ok, ended, tooLarge, malformed };

  // The header block is gathered as bytes before Beast reads it, so that a folded line, which Beast would join
  // silently, is refused as the other framing faults are.
  asio::awaitable<HeaderRead> readHeader(http::request_parser<http::string_body>& parser) {
    std::size_t searched = 0;
    std::size_t end = 0;
    for (;;) {
      const std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (const auto at = have.find("\r\n\r\n", searched > 3 ? searched - 3 : 0); at != std::string_view::npos) {
        end = at + 4;
        break;
      }
      searched = have.size();
      if (have.size() >= kHeaderLimit) co_return HeaderRead::tooLarge;
      error_code ec;
      if (!have.empty()) {
        // What cannot begin a request is answered at once, not when the time runs out.
        http::request_parser<http::empty_body> probe;
        probe.header_limit(kHeaderLimit);
        probe.put(asio::buffer(have.data(), have.size()), ec);
        if (ec && ec != http::error::need_more) co_return HeaderRead::malformed;
        ec = {};
      }
      const std::size_t room =
          std::min<std::size_t>(kHeaderLimit - have.size(), std::max<std::size_t>(1024, buf_.capacity() - have.size()));
      std::size_t n = 0;
      if constexpr (kTls) {
        std::tie(ec, n) = co_await stream_->readSome(buf_.prepare(room));
      } else {
        n = co_await stream_->async_read_some(buf_.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return HeaderRead::ended;
      buf_.commit(n);
    }
    if (end > kHeaderLimit) co_return HeaderRead::tooLarge;
    const std::string_view header(static_cast<const char*>(buf_.data().data()), end);
    if (foldedHeader(header)) co_return HeaderRead::malformed;
    error_code ec;
    const std::size_t used = parser.put(asio::buffer(header.data(), header.size()), ec);
    if (ec || !parser.is_header_done())
      co_return ec == http::error::header_limit ? HeaderRead::tooLarge : HeaderRead::malformed;
    buf_.consume(used);
    co_return HeaderRead::ok;
  }

  asio::awaitable<bool> handle(http::request<http::string_body>& breq) {
    Request req = toRequest(breq, peer_, kTls);
    // Made once per connection and lent to each request in turn: routes that keep it take a copy.
    if (!clientGone_)
      clientGone_ = [fd = beast::get_lowest_layer(*stream_).socket().native_handle(), open = open_] {
        return !*open || peerHungUp(fd);
      };
    req.clientGone = std::move(clientGone_);
    struct GiveBack {
      std::function<bool()>& to;
      Request& from;
      ~GiveBack() { to = std::move(from.clientGone); }
    } giveBack{clientGone_, req};
    std::string_view target = breq.target();
    const bool isHead = breq.method() == http::verb::head;
    bool keep = breq.keep_alive();

    Response res;
    try {
      res = co_await server_->handler(req);
    } catch (const std::exception& e) {
      nv::coreLog("http: " + withoutControls(req.method) + " " + loggableTarget(target) +
                  " failed: " + withoutControls(redactForClient(e.what())));
      res = plainTextResponse(500, "Internal Server Error");
    }
    if (res.upgradeToWebSocket) co_return co_await upgrade(breq, res, keep);
    co_return co_await send(std::move(res), isHead, breq.version(), keep);
  }

  asio::awaitable<bool> upgrade(http::request<http::string_body>& breq, Response& res, bool keep) {
    const auto connection = breq[http::field::connection];
    const auto upgradeHdr = breq[http::field::upgrade];
    if (breq.version() != 11)
      co_return co_await send(htmlPage(400, "Invalid WebSocket upgrade request: HTTP/1.1 is required"), false,
                              breq.version(), false);
    if (!headerHasToken(connection, "upgrade") || !headerHasToken(upgradeHdr, "websocket"))
      co_return co_await send(htmlPage(404, "Only WebSocket connections are supported."), false, 11, keep);
    const auto version = breq[http::field::sec_websocket_version];
    const auto key = breq[http::field::sec_websocket_key];
    if (version.empty() || key.empty())
      co_return co_await send(
          htmlPage(400, "Invalid WebSocket upgrade request: Sec-WebSocket-Version and Sec-WebSocket-Key are required"),
          false, 11, false);
    if (trim(version) != "13")
      co_return co_await send(htmlPage(404, "Only WebSocket connections are supported."), false, 11, keep);

    upgraded_ = true;
    auto channel = std::make_shared<WsChannel<Stream>>(server_, std::move(*stream_), slot_);
    if (!co_await channel->accept(breq)) co_return false;
    res.upgradeToWebSocket(channel);
    channel->startReading();
    co_return false;
  }

  // Writes the answer; for HEAD the headers only, with the length the GET would have.
  asio::awaitable<bool> send(Response res, bool isHead, unsigned version, bool keep) {
    if (res.stream) {
      if (!isHead) co_return co_await sendStream(std::move(res), version);
      res.stream->cancel();  // a HEAD never needed the body
      res.stream.reset();
    }
    // A file is opened and read on the file workers (through the guard its route chose): a share whose server
    // has gone blocks those calls, never the loop.
    std::shared_ptr<FileReader> reader;
    if (res.file && !isHead) {
      reader = res.file->reader ? res.file->reader : plainFileReader();
      if (auto refused = co_await reader->open(res.file->path)) {
        res = plainTextResponse(503, *refused);
        reader.reset();
      }
    }

    const std::uint64_t length = res.file ? res.file->length : res.body.size();
    const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
    // The connection's own answer buffer: the header and the body's first piece go out in one write.
    std::string& piece = out_;
    piece.clear();
    appendResponseHead(piece, version, res.status, res.headers,
                       bodyless ? std::nullopt : std::optional<std::uint64_t>(length), false, keep);

    error_code ec;
    auto& lowest = beast::get_lowest_layer(*stream_);
    lowest.expires_after(60s);
    if (!isHead && !bodyless && res.file) {
      std::uint64_t offset = res.file->offset;
      std::uint64_t left = res.file->length;
      auto want = [&] { return static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk)); };
      std::optional<std::string> chunk;
      if (left > 0) chunk = co_await reader->read(offset, want());
      // The header goes out with the first piece; each later piece is read while the one before it is sent.
      while (left > 0) {
        if (!chunk || chunk->empty()) co_return false;  // no answer, a failure, or the file shrank: it ends here
        offset += chunk->size();
        left -= std::min<std::uint64_t>(left, chunk->size());
        if (piece.empty()) {
          piece = std::move(*chunk);
        } else {
          piece.append(*chunk);
        }
        chunk.reset();
        lowest.expires_after(60s);
        if (left > 0) {
          auto sending = writeAll(piece, ec);
          auto reading = reader->read(offset, want());
          chunk = co_await (std::move(sending) && std::move(reading));
        } else {
          co_await writeAll(piece, ec);
        }
        if (ec) co_return false;
        piece.clear();
      }
      if (!piece.empty()) {  // an empty range: the header alone
        co_await writeAll(piece, ec);
        if (ec) co_return false;
      }
    } else {
      // A body held in memory: only its first piece is copied to join the header.
      std::string_view rest;
      if (!isHead && !bodyless) {
        std::string_view body = res.body;
        piece.append(body.substr(0, kFileChunk));
        if (body.size() > kFileChunk) rest = body.substr(kFileChunk);
      }
      co_await writeAll(piece, ec);
      if (ec) co_return false;
      if (!rest.empty()) {
        lowest.expires_after(60s);
        co_await writeAll(rest, ec);
        if (ec) co_return false;
      }
    }
    piece.clear();
    if (piece.capacity() > kKeptAnswer) std::string().swap(piece);
    lowest.expires_never();
    if (!keep) {
      if constexpr (kTls) {
        lowest.expires_after(2s);
        co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    co_return keep;
  }

  // One contiguous buffer: Beast's TLS stream stalls on a sequence whose spent first buffer is followed by one of
  // more than 16 KB, so an answer over that size never left.
  asio::awaitable<void> writeAll(std::string_view bytes, error_code& ec) {
    if constexpr (kTls) {
      ec = co_await stream_->writeAll(asio::buffer(bytes.data(), bytes.size()));
    } else {
      co_await asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // A produced body: chunked for HTTP/1.1 (else ended by the close), each piece asked for only after the last
  // one went out; a client that hangs up stops the producer within a quarter of a second.
  asio::awaitable<bool> sendStream(Response res, unsigned version) {
    std::shared_ptr<ByteStream> body = res.stream;
    const bool chunked = version >= 11;
    std::string pending;
    appendResponseHead(pending, version, res.status, res.headers, std::nullopt, chunked, false);

    auto& lowest = beast::get_lowest_layer(*stream_);
    // A small send buffer: a client that stops reading holds the producer back at once instead of after
    // megabytes of kernel buffer, so its idle limit sees it.
    error_code bufferError;
    lowest.socket().set_option(asio::socket_base::send_buffer_size(128 * 1024), bufferError);
    struct Watch {
      explicit Watch(asio::any_io_executor ex) : timer(ex) {}
      asio::steady_timer timer;
      bool done = false;
    };
    auto watch = std::make_shared<Watch>(lowest.get_executor());
    const int fd = lowest.socket().native_handle();
    std::weak_ptr<ByteStream> weakBody = body;
    // Ended by the producer (cap, idle, window): the socket is shut so that a write blocked on a client that
    // takes nothing gives up too.
    body->onAbandon = [watch, fd] {
      if (!watch->done) ::shutdown(fd, SHUT_RDWR);
    };
    asio::co_spawn(
        lowest.get_executor(),
        [watch, fd, weakBody]() -> asio::awaitable<void> {
          while (!watch->done) {
            watch->timer.expires_after(250ms);
            error_code ignored;
            co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (watch->done) break;
            if (peerHungUp(fd)) {
              if (auto b = weakBody.lock()) b->cancel();
              break;
            }
          }
        },
        asio::detached);

    bool ended = false;
    error_code ec;
    for (;;) {
      std::string piece;
      bool failed = false;
      try {
        piece = co_await body->next();
      } catch (const std::exception&) {
        failed = true;
      }
      if (failed) break;
      if (piece.empty()) {
        ended = true;
        if (chunked) pending += "0\r\n\r\n";
      } else if (chunked) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        pending += size;
        pending += piece;
        pending += "\r\n";
      } else {
        pending += piece;
      }
      // The idle limit of the producer bounds a client that takes nothing; this only bounds a dead peer.
      lowest.expires_after(10min);
      co_await writeAll(pending, ec);
      pending.clear();
      if (ec || ended) break;
    }
    watch->done = true;
    watch->timer.cancel();
    body->onAbandon = nullptr;
    body->cancel();
    lowest.expires_never();
    if (ended && !ec) {
      if constexpr (kTls) {
        lowest.expires_after(2s);
        co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    co_return false;
  }

  std::shared_ptr<HttpServer::Impl> server_;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  beast::tcp_stream tcp_;         // until the first byte
  std::optional<Stream> stream_;  // from then on
  beast::flat_buffer buf_;
  std::string out_;
  std::function<bool()> clientGone_;
  std::string peer_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::uint64_t id_ = 0;
  bool upgraded_ = false;
};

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
