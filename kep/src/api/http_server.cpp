/*
 * Accepts TCP connections, with or without TLS, and runs each as a coroutine that reads a request,
 * passes it to one handler and writes the answer until either side ends the connection. An answer
 * that asks for a web socket moves the stream out of its session into a channel, which queues
 * outgoing text and reads only to notice the end. Sessions and channels register in one shared
 * table, used to cap connections and to close them on stop. That state has no locks, so the
 * io_context has to be run by one thread at a time.
 */
#include "api/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <sstream>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "api/capped_body.h"
#include "api/kep_error.h"
#include "api/redact.h"
#include "nv_core/logging.h"

namespace kep {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// A slow or silent client holds a connection only this long: the TLS handshake, then each whole request.
constexpr auto kHandshakeTime = 10s;
// Covers header and body together and also the wait for the next request on a kept connection, so
// an idle client is dropped after these 20 seconds; the handler's own time is not counted.
constexpr auto kRequestTime = 20s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kMaxConnections = 4096;
// Counts messages waiting behind the one being written: with 256 queued, the next sendText() drops
// the subscriber.
constexpr std::size_t kPushQueueLimit = 256;
constexpr std::size_t kFileChunk = 64 * 1024;

struct Closable {
  virtual ~Closable() = default;
  virtual void closeNow() = 0;
};

Response htmlPage(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/html; charset=utf-8");
  r.body = "<!doctype html><html><body><p>" + text + "</p></body></html>\n";
  return r;
}

std::string peerText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Only the header value is lower-cased, so the token must be passed in lower case. In "keep-alive,
// Upgrade" the first piece ends at the comma at 10; the second starts at 11 and is trimmed to
// "upgrade", which matches.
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

}  // namespace

// Held by shared_ptr because the accept loop, sessions and channels each keep a reference, so it
// can outlive the HttpServer until the last of them finishes. The io_context is only referenced
// and must live longer still.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Handler h, HttpServerOptions o)
      : io(io), handler(std::move(h)), options(std::move(o)), acceptor(io) {}

  asio::io_context& io;
  Handler handler;
  HttpServerOptions options;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor;
  // Weak, so the table does not keep a finished connection alive; the running coroutines own the
  // sessions and channels. Its size is what the connection cap is measured against.
  std::unordered_map<std::uint64_t, std::weak_ptr<Closable>> live;
  std::uint64_t nextId = 1;
  bool stopped = false;
  std::uint16_t boundPort = 0;

  std::uint64_t track(const std::shared_ptr<Closable>& c) {
    live.emplace(nextId, c);
    return nextId++;
  }
  void untrack(std::uint64_t id) { live.erase(id); }

  asio::awaitable<void> acceptLoop();
};

namespace {

// One accepted web socket. A writer coroutine drains the queue and a reader waits for the end;
// both hold a shared_ptr to the channel, and whichever fails first calls closeNow(), after which
// end() runs the closed hook just once.
template <class Stream>
class WsChannel : public WebSocketChannel, public Closable, public std::enable_shared_from_this<WsChannel<Stream>> {
 public:
  WsChannel(std::shared_ptr<HttpServer::Impl> server, Stream&& stream)
      : server_(std::move(server)), ws_(std::move(stream)) {}

  // Tracks the channel only after the handshake succeeds, so a refused one leaves no entry. The
  // stream's own timer is switched off first because Beast's web socket timeouts take its place.
  asio::awaitable<bool> accept(const http::request<http::string_body>& req) {
    beast::get_lowest_layer(ws_).expires_never();
    // Idle sockets are pinged; one that stops answering is closed.
    ws_.set_option(websocket::stream_base::timeout{30s, 60s, true});
    ws_.read_message_max(64 * 1024);
    error_code ec;
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    id_ = server_->track(this->shared_from_this());
    co_return true;
  }

  void startReading() { asio::co_spawn(ws_.get_executor(), readLoop(this->shared_from_this()), asio::detached); }

  bool sendText(std::string text) override {
    if (closing_ || ended_) return false;
    if (queue_.size() >= kPushQueueLimit) {
      // A subscriber this far behind is dropped; it reconnects and starts again from a fresh hello.
      closeNow();
      return false;
    }
    queue_.push_back(std::move(text));
    kick();
    return true;
  }

  // Orderly end: new text is refused from here on, but messages already queued are still written
  // before the close frame goes out.
  void close() override {
    if (closing_ || ended_) return;
    closing_ = true;
    kick();
  }

  void onClosed(std::function<void()> hook) override { hook_ = std::move(hook); }

  // Abrupt end without a close frame. Closing the socket makes pending reads and writes finish
  // with an error; their loops then call this again, which changes nothing because end() acts
  // once.
  void closeNow() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    end();
  }

 private:
  // Beast allows one write at a time, so a single writer loop runs. An active loop finds a new
  // message or the closing flag by itself when its current write completes.
  void kick() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<WsChannel> self) {
    error_code ec;
    while (!self->queue_.empty() && !self->ended_) {
      // Moved into a local so the bytes stay in place during the write, even when end() clears the
      // queue meanwhile.
      std::string msg = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->ws_.text(true);
      co_await self->ws_.async_write(asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->closeNow();
        break;
      }
    }
    // Done in the writer loop so that the close frame cannot overlap a text frame. When it
    // succeeds, the pending read fails and the read loop finishes the teardown.
    if (self->closing_ && !self->ended_) {
      co_await self->ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) self->closeNow();
    }
    self->writing_ = false;
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<WsChannel> self) {
    // Messages from the client carry nothing for the hub; they are read and dropped.
    for (;;) {
      beast::flat_buffer buf;
      error_code ec;
      // Reading must go on although the content is unused: Beast handles incoming pings, pongs and
      // close frames as part of a read.
      co_await self->ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    self->closeNow();
  }

  void end() {
    if (ended_) return;
    // Set before the hook runs, so a hook that calls sendText() or close() is turned away and a
    // second closeNow() cannot run it again.
    ended_ = true;
    queue_.clear();
    if (id_) server_->untrack(id_);
    auto hook = std::move(hook_);
    hook_ = nullptr;
    if (hook) hook();
  }

  std::shared_ptr<HttpServer::Impl> server_;
  websocket::stream<Stream> ws_;
  std::deque<std::string> queue_;
  std::function<void()> hook_;
  std::uint64_t id_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

// One connection and the requests that follow each other on it. The bool that handle(), upgrade()
// and send() return tells serve() whether to read another request from the stream.
template <class Stream>
class Session : public Closable, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(std::shared_ptr<HttpServer::Impl> server, Stream&& stream)
      : server_(std::move(server)), stream_(std::move(stream)) {}

  void closeNow() override {
    if (upgraded_) return;
    error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  // Static, with the pointer taken by value, so the coroutine frame owns the session while it
  // serves. Untracking follows the catch, so a thrown error also frees the slot.
  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    self->id_ = self->server_->track(self);
    try {
      co_await self->serve();
    } catch (const std::exception& e) {
      nv::coreLog(std::string("http: connection ended: ") + withoutControls(redactForClient(e.what())));
    }
    self->server_->untrack(self->id_);
    if (!self->upgraded_) self->closeNow();
  }

 private:
  asio::awaitable<void> serve() {
    auto& lowest = beast::get_lowest_layer(stream_);
    error_code ec;
    try {
      peer_ = peerText(lowest.socket().remote_endpoint());
    } catch (...) {
      co_return;
    }
    if constexpr (kTls) {
      lowest.expires_after(kHandshakeTime);
      co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      // The limit depends on the path, so the declared length is judged once the header is in.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      lowest.expires_after(kRequestTime);
      co_await http::async_read_header(stream_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Only an oversized or malformed header gets an answer; a timeout or closed connection ends
      // silently. The version is given as 11 because none may have been parsed.
      if (ec) {
        if (ec == http::error::header_limit)
          co_await send(plainTextResponse(431, "request header fields too large"), false, 11, false);
        else if (isParseError(ec))
          co_await send(plainTextResponse(400, "Bad Request"), false, 11, false);
        co_return;
      }
      std::string_view target = parser.get().target();
      std::string_view path = target.substr(0, target.find('?'));
      const std::size_t limit = bodyReadLimitFor(path);
      const std::size_t shownLimit = limit == kSmallBodyDrain ? kSmallBodyLimit : limit;
      const bool isHead = parser.get().method() == http::verb::head;
      // An announced length over the limit is refused before the body is read; exactly the limit
      // passes. A chunked body announces none, so the parser's body limit below stops it while
      // reading.
      if (auto declared = parser.content_length(); declared && *declared > limit) {
        co_await send(tooLargeResponse(BodyTooLarge(shownLimit)), isHead, parser.get().version(), false);
        co_return;
      }
      parser.body_limit(limit);
      co_await http::async_read(stream_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await send(tooLargeResponse(BodyTooLarge(shownLimit)), isHead, parser.get().version(), false);
        co_return;
      }
      if (ec) {
        if (isParseError(ec))
          co_await send(plainTextResponse(400, "Bad Request"), false, 11, false);
        co_return;
      }
      lowest.expires_never();
      http::request<http::string_body> req = parser.release();
      if (!co_await handle(req)) co_return;
    }
  }

  asio::awaitable<bool> handle(http::request<http::string_body>& breq) {
    Request req;
    req.method = std::string(breq.method_string());
    std::string_view target = breq.target();
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : breq) req.headers.add(std::string_view(f.name_string()), std::string(f.value()));
    req.body = std::move(breq.body());
    req.peerAddress = peer_;
    req.viaConnection = true;
    req.https = kTls;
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

  // Checks the handshake headers in turn. Missing or outdated handshake parts get 400 and end the
  // connection; a request that is no version 13 web socket gets 404 and may leave it usable. Past
  // the checks the session ends, since its stream is gone.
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

    // Set before the stream moves, so that a closeNow() from stop() or run() no longer touches the
    // session's emptied stream.
    upgraded_ = true;
    auto channel = std::make_shared<WsChannel<Stream>>(server_, std::move(stream_));
    if (!co_await channel->accept(breq)) co_return false;
    // The route wires up the channel before reading starts, so its closed hook is in place when
    // the read loop can first end the channel.
    res.upgradeToWebSocket(channel);
    channel->startReading();
    co_return false;
  }

  // Writes the answer; for HEAD the headers only, with the length the GET would have.
  asio::awaitable<bool> send(Response res, bool isHead, unsigned version, bool keep) {
    // Opened before any byte is written, while a failure can still become a 503. HEAD needs just
    // the stored length and opens nothing.
    int fd = -1;
    if (res.file && !isHead) {
      fd = ::open(res.file->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) res = plainTextResponse(503, std::strerror(errno));
    }
    struct FdGuard {
      int fd;
      ~FdGuard() {
        if (fd >= 0) ::close(fd);
      }
    } guard{fd};

    http::response<http::empty_body> head;
    head.version(version);
    head.result(static_cast<unsigned>(res.status));
    // Framing is decided here from the real length and keep, so the handler's own three framing
    // headers are dropped. insert() rather than set() lets a repeated header, such as set-cookie,
    // go out more than once.
    for (const auto& [k, v] : res.headers.all())
      if (k != "content-length" && k != "connection" && k != "transfer-encoding") head.insert(k, v);
    const std::uint64_t length = res.file ? res.file->length : res.body.size();
    const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
    if (!bodyless) head.set(http::field::content_length, std::to_string(length));
    head.keep_alive(keep);

    error_code ec;
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.expires_after(60s);
    std::ostringstream headText;
    headText << head.base();
    const std::string headBytes = headText.str();
    // The header goes out together with the first piece of the body: one record, one system call.
    std::string_view first;
    std::vector<char> chunk;
    std::uint64_t offset = 0, left = 0;
    if (!isHead && !bodyless) {
      if (res.file) {
        chunk.resize(kFileChunk);
        offset = res.file->offset;
        left = res.file->length;
      } else {
        first = res.body;
      }
    }
    bool headSent = false;
    // pread() may return less than asked; only the bytes read are subtracted, so the rest comes in
    // a later round. Zero stands for both end of file and failure.
    auto readChunk = [&]() -> std::size_t {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
      if (n <= 0) return 0;
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    };
    // Runs at least once so that the header goes out even with no body. A file part of 150000
    // bytes takes three rounds of 65536, 65536 and 18928 bytes, the first also carrying the
    // header.
    do {
      if (res.file && left > 0) {
        std::size_t n = readChunk();
        if (n == 0) co_return false;  // the file changed under the answer; the connection ends
        first = std::string_view(chunk.data(), n);
      }
      std::array<asio::const_buffer, 2> bufs{asio::buffer(headSent ? std::string_view{} : std::string_view(headBytes)),
                                             asio::buffer(first)};
      headSent = true;
      // Restarted for each piece, so a long download may run on as long as every piece gets
      // through within a minute.
      lowest.expires_after(60s);
      co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      first = {};
    } while (res.file && left > 0);
    lowest.expires_never();
    // TLS gets at most 2 seconds to exchange its closing messages; plain TCP only ends the sending
    // side, and run() closes the socket afterwards.
    if (!keep) {
      if constexpr (kTls) {
        lowest.expires_after(2s);
        co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    co_return keep;
  }

  std::shared_ptr<HttpServer::Impl> server_;
  Stream stream_;
  // Kept across requests because one read may already take in the start of the next request.
  beast::flat_buffer buf_;
  std::string peer_;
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
    if (live.size() >= kMaxConnections) continue;  // the socket closes as it goes out of scope
    socket.set_option(tcp::no_delay(true), ec);
    if (options.tls) {
      using S = beast::ssl_stream<beast::tcp_stream>;
      auto s = std::make_shared<Session<S>>(self, S(beast::tcp_stream(std::move(socket)), *ssl));
      asio::co_spawn(io, Session<S>::run(s), asio::detached);
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(self, beast::tcp_stream(std::move(socket)));
      asio::co_spawn(io, Session<beast::tcp_stream>::run(s), asio::detached);
    }
  }
}

HttpServer::HttpServer(asio::io_context& io, Handler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

// Throws SocketError when the socket cannot be opened, bound or listened on; certificate and key
// errors come earlier and pass through as they are. Accepting is spawned last, once all of it has
// succeeded.
void HttpServer::start() {
  Impl& s = *impl_;
  if (s.options.tls) {
    s.ssl.emplace(asio::ssl::context::tls_server);
    s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(s.ssl->native_handle(), TLS1_2_VERSION);
    s.ssl->use_certificate_chain(asio::buffer(s.options.certificatePem));
    s.ssl->use_private_key(asio::buffer(s.options.keyPem), asio::ssl::context::pem);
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
    // Read back from the socket, so with port 0 port() tells the one the system picked.
    s.boundPort = s.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw SocketError(s.options.address, "could not listen on port " + std::to_string(s.options.port) + ": " + e.what());
  }
  asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
}

// The flag is set before the acceptor closes, so the accept loop quits instead of retrying. Later
// calls, such as the destructor's, return at once.
void HttpServer::stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  error_code ec;
  s.acceptor.close(ec);
  // Strong references are gathered first because closing a channel erases its entry from the
  // table, which must not happen while the table is walked.
  std::vector<std::shared_ptr<Closable>> open;
  for (auto& [id, weak] : s.live)
    if (auto c = weak.lock()) open.push_back(c);
  for (auto& c : open) c->closeNow();
}

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

}  // namespace kep
