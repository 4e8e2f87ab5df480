#pragma once
// One connection of the HTTP server: its first byte, the TLS handshake, each request read and answered in turn,
// and the web socket it may become. Included by the server alone.

#include <fcntl.h>
#include <poll.h>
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
#include "http/connection_watch.h"
#include "http/http_server_detail.h"
#include "http/http_wire.h"
#include "http/kep_error.h"
#include "http/redact.h"
#include "http/tls_stream.h"
#include "footage/footage_io.h"
#include "nv_core/logging.h"

namespace kep::server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A slow or silent client holds a connection only this long: its first byte, the TLS handshake, then each whole
// request.
constexpr auto kFirstByteTime = 5s;
constexpr auto kHandshakeTime = 10s;
constexpr auto kRequestTime = 20s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// An answer's write may take this long.
constexpr auto kWriteTime = 60s;
// An idle connection keeps at most this much of its read buffer.
constexpr std::size_t kIdleBuffer = 4096;
constexpr std::size_t kFileChunk = 256 * 1024;
// The answer buffer a connection keeps between answers; a larger one is let go once sent.
constexpr std::size_t kKeptAnswer = 16 * 1024;

inline Response htmlPage(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/html; charset=utf-8");
  r.body = "<!doctype html><html><body><p>" + text + "</p></body></html>\n";
  return r;
}

inline bool headerHasToken(std::string_view value, std::string_view token) {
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
inline bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Stream>
class Session : public Closable, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
  using Clock = std::chrono::steady_clock;

  Session(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::string peer,
          std::shared_ptr<ConnectionSlot> slot)
      : server_(std::move(server)),
        tcp_(std::move(socket)),
        watch_(std::make_shared<DeadlineWatch>(tcp_.get_executor(), [this] { closeNow(); })),
        peer_(std::move(peer)),
        slot_(std::move(slot)) {}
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
    if (self->req_) self->server_->giveBack(std::move(self->req_));
    self->server_->untrack(self->id_);
    *self->open_ = false;
    if (!self->upgraded_) self->closeNow();
    self->watch_->stop();
  }

 private:
  void limit(Clock::duration within) { watch_->limit(within); }
  void unlimit() noexcept { watch_->unlimit(); }

  asio::awaitable<void> serve() {
    error_code ec;
    // Nothing is allocated for a connection before its first byte, and one that sends none soon is closed.
    limit(kFirstByteTime);
    co_await tcp_.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !tcp_.socket().is_open()) co_return;
    if constexpr (kTls)
      stream_.emplace(std::move(tcp_), *server_->ssl);
    else
      stream_.emplace(std::move(tcp_));
    if constexpr (kTls) {
      limit(kHandshakeTime);
      ec = co_await stream_->serverHandshake(*server_->gate, watch_->deadline());
      if (ec) co_return;
    }
    for (;;) {
      limit(kRequestTime);
      // The fields are read as views into buf_, where the header stays until the request is filled from them.
      RequestReader reader(fields_, body_);
      reader.header_limit(kHeaderLimit);
      // The limit depends on the path, so the declared length is judged once the header is in.
      reader.body_limit(std::numeric_limits<std::uint64_t>::max());
      std::size_t headerLength = 0;
      const HeaderRead got = co_await readHeader(reader, headerLength);
      if (got != HeaderRead::ok) {
        if (got == HeaderRead::tooLarge)
          co_await send(plainTextResponse(431, "request header fields too large"), false, 11, false);
        else if (got == HeaderRead::malformed)
          co_await send(plainTextResponse(400, "Bad Request"), false, 11, false);
        co_return;
      }
      if (!framedSoundly(reader.fields(), reader.version())) {
        co_await send(plainTextResponse(400, "Bad Request"), false, 11, false);
        co_return;
      }
      const std::string_view target = reader.target();
      const std::string_view path = target.substr(0, target.find('?'));
      const std::size_t limit = bodyReadLimitFor(path);
      const std::size_t shownLimit = limit == kSmallBodyDrain ? kSmallBodyLimit : limit;
      const bool isHead = reader.method() == http::verb::head;
      const unsigned version = reader.version();
      if (auto declared = reader.content_length(); declared && *declared > limit) {
        co_await send(tooLargeResponse(BodyTooLarge(shownLimit)), isHead, version, false);
        co_return;
      }
      reader.body_limit(limit);
      const bool keep = reader.keepsAlive();
      const bool hadQuery = target.find('?') != std::string_view::npos;
      requestVersion_ = version;
      req_ = server_->takeRequest();
      fillRequest(*req_, reader, peer_, kTls);
      buf_.consume(headerLength);
      // A request without a body is whole once its header is in; only a body is read on.
      if (!reader.is_done())
        co_await http::async_read(*stream_, buf_, reader, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await send(tooLargeResponse(BodyTooLarge(shownLimit)), isHead, version, false);
        co_return;
      }
      if (ec) {
        if (isParseError(ec)) co_await send(plainTextResponse(400, "Bad Request"), false, 11, false);
        co_return;
      }
      req_->body.swap(body_);
      unlimit();
      bool again = false;
      Response res;
      // Awaited here, not in a coroutine of its own; an error that escapes the pipeline is answered 500.
      {
        lendClientGone();
        bool failed = false;
        try {
          res = co_await server_->handler(*req_);
        } catch (const std::exception& e) {
          const std::string what = e.what();
          nv::coreLog("http: " + withoutControls(req_->method) + " " +
                      loggableTarget(hadQuery ? req_->path + "?" + req_->query : req_->path) +
                      " failed: " + withoutControls(redactForClient(what)));
          failed = true;
        }
        clientGone_ = std::move(req_->clientGone);
        if (failed) res = plainTextResponse(500, "Internal Server Error");
      }
      if (res.upgradeToWebSocket) {
        again = co_await upgrade(res, keep);
      } else if (!res.file && !res.stream && (isHead || res.body.size() <= TlsStream::writeBatch())) {
        again = co_await sendFromMemory(res, isHead, version, keep);
      } else {
        again = co_await send(std::move(res), isHead, version, keep);
      }
      if (req_) {
        // The body's room goes back to the connection; the rest of the request to the server's spares, unless
        // its header was a large one.
        req_->body.swap(body_);
        if (headerLength <= kIdleBuffer) server_->giveBack(std::move(req_));
        req_.reset();
      }
      if (!again) co_return;
      if (buf_.size() == 0 && buf_.capacity() > kIdleBuffer) buf_.shrink_to_fit();
      if (body_.capacity() > kIdleBuffer) std::string().swap(body_);
    }
  }

  enum class HeaderRead { ok, ended, tooLarge, malformed };

  // The header block is gathered as bytes before Beast reads it, so that a folded line, which Beast would join
  // silently, is refused as the other framing faults are. On success the header is still at the front of buf_,
  // `length` bytes long.
  asio::awaitable<HeaderRead> readHeader(RequestReader& reader, std::size_t& length) {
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
        // Without a wait while the plaintext is there; a record is waited for only when none is.
        for (;;) {
          std::tie(ec, n) = stream_->readNow(buf_.prepare(room));
          if (ec != asio::error::would_block) break;
          if (stream_->pendingOutput())
            if ((ec = co_await stream_->flushOut())) break;
          auto [arrived, headerBytes] = co_await stream_->recordHeader();
          ec = arrived;
          if (!stream_->takeRecord(ec)) ec = co_await stream_->restOfRecord();
          if (ec) break;
        }
        if (ec && ec != asio::error::would_block && stream_->pendingOutput()) co_await stream_->flushOut();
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
    const std::size_t used = reader.put(asio::buffer(header.data(), header.size()), ec);
    if (ec || !reader.is_header_done())
      co_return ec == http::error::header_limit ? HeaderRead::tooLarge : HeaderRead::malformed;
    length = used;
    co_return HeaderRead::ok;
  }

  // Made once per connection and lent to each request in turn: routes that keep it take a copy.
  void lendClientGone() {
    if (!clientGone_)
      clientGone_ = [fd = beast::get_lowest_layer(*stream_).socket().native_handle(), open = open_] {
        return !*open || peerHungUp(fd);
      };
    req_->clientGone = std::move(clientGone_);
  }

  asio::awaitable<bool> upgrade(Response& res, bool keep) {
    const Request& req = *req_;
    const std::string_view connection = req.headers.get("connection").value_or("");
    const std::string_view upgradeHdr = req.headers.get("upgrade").value_or("");
    const unsigned version = requestVersion_;
    if (version != 11)
      co_return co_await send(htmlPage(400, "Invalid WebSocket upgrade request: HTTP/1.1 is required"), false, version,
                              false);
    if (!headerHasToken(connection, "upgrade") || !headerHasToken(upgradeHdr, "websocket"))
      co_return co_await send(htmlPage(404, "Only WebSocket connections are supported."), false, 11, keep);
    const std::string_view wsVersion = req.headers.get("sec-websocket-version").value_or("");
    const std::string_view key = req.headers.get("sec-websocket-key").value_or("");
    if (wsVersion.empty() || key.empty())
      co_return co_await send(
          htmlPage(400, "Invalid WebSocket upgrade request: Sec-WebSocket-Version and Sec-WebSocket-Key are required"),
          false, 11, false);
    if (trim(wsVersion) != "13")
      co_return co_await send(htmlPage(404, "Only WebSocket connections are supported."), false, 11, keep);

    // The web socket's own handshake reads the request as a message: made here, for this rare request only.
    http::request<http::string_body> message;
    message.method_string(req.method);
    message.target(req.query.empty() ? req.path : req.path + "?" + req.query);
    message.version(version);
    for (const auto& [name, value] : req.headers.all()) message.insert(name, value);
    upgraded_ = true;
    auto channel = std::make_shared<WsChannel<Stream>>(server_, std::move(*stream_), slot_);
    if (!co_await channel->accept(message)) co_return false;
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
    limit(kWriteTime);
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
        limit(kWriteTime);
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
        limit(kWriteTime);
        co_await writeAll(rest, ec);
        if (ec) co_return false;
      }
    }
    piece.clear();
    if (piece.capacity() > kKeptAnswer) std::string().swap(piece);
    unlimit();
    if (!keep) co_await shutdown();
    co_return keep;
  }

  // An answer held in memory, at most a write batch (or a HEAD): the head and the body go out in one write, which
  // mostly the socket takes at once, with no wait and no timer.
  asio::awaitable<bool> sendFromMemory(Response& res, bool isHead, unsigned version, bool keep) {
    const bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
    std::string& piece = out_;
    piece.clear();
    appendResponseHead(piece, version, res.status, res.headers,
                       bodyless ? std::nullopt : std::optional<std::uint64_t>(res.body.size()), false, keep);
    if (!isHead && !bodyless) piece += res.body;
    error_code ec;
    if (!writeNow(piece, ec)) {
      limit(kWriteTime);
      co_await finishWrite(ec);
    }
    piece.clear();
    if (piece.capacity() > kKeptAnswer) std::string().swap(piece);
    unlimit();
    if (ec) co_return false;
    if (!keep) co_await shutdown();
    co_return keep;
  }

  // Sends what the socket takes now: true when all of it went (or `ec` says it failed); false when the rest waits
  // for finishWrite.
  bool writeNow(std::string_view bytes, error_code& ec) {
    if constexpr (kTls) {
      return stream_->sendNow(asio::buffer(bytes.data(), bytes.size()), ec);
    } else {
      const ssize_t n = ::send(beast::get_lowest_layer(*stream_).socket().native_handle(), bytes.data(), bytes.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = error_code(errno, asio::error::get_system_category());
        return true;
      }
      unsent_ = bytes.substr(n < 0 ? 0 : static_cast<std::size_t>(n));
      return unsent_.empty();
    }
  }
  asio::awaitable<void> finishWrite(error_code& ec) {
    if constexpr (kTls) {
      const error_code sent = co_await stream_->flushOut();
      if (!ec) ec = sent;
    } else {
      co_await asio::async_write(*stream_, asio::buffer(unsent_.data(), unsent_.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      unsent_ = {};
    }
  }

  // After the last answer on the connection: close_notify for TLS, allowing 2 s; the sending side shut for TCP.
  asio::awaitable<void> shutdown() {
    error_code ec;
    if constexpr (kTls) {
      limit(2s);
      co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      unlimit();
    } else {
      beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    }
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
    HangUpWatch hangUp(lowest.get_executor(), lowest.socket().native_handle(), body);
    // Ended by the producer (cap, idle, window): the socket is shut so that a write blocked on a client that
    // takes nothing gives up too.
    body->onAbandon = [&hangUp, fd = lowest.socket().native_handle()] {
      if (!hangUp.stopped()) ::shutdown(fd, SHUT_RDWR);
    };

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
      limit(10min);
      co_await writeAll(pending, ec);
      pending.clear();
      if (ec || ended) break;
    }
    hangUp.stop();
    body->onAbandon = nullptr;
    body->cancel();
    unlimit();
    if (ended && !ec) co_await shutdown();
    co_return false;
  }

  std::shared_ptr<HttpServer::Impl> server_;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  beast::tcp_stream tcp_;         // until the first byte
  std::optional<Stream> stream_;  // from then on
  std::shared_ptr<DeadlineWatch> watch_;
  beast::flat_buffer buf_;
  std::vector<RequestReader::Field> fields_;
  std::string body_;
  std::unique_ptr<Request> req_;  // the request being answered, one of the server's
  unsigned requestVersion_ = 11;
  std::string out_;
  std::string_view unsent_;  // what a plain TCP write left for finishWrite
  std::function<bool()> clientGone_;
  std::string peer_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::uint64_t id_ = 0;
  bool upgraded_ = false;
};

}  // namespace kep::server_detail
