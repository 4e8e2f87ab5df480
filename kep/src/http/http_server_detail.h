#pragma once
// Inside the HTTP server: its shared state, an admitted connection's place in the counts, and the web-socket
// channel a connection becomes. Included by the server alone.

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/connection_shares.h"
#include "http/handshake_gate.h"
#include "http/http_server.h"

namespace kep {

namespace server_detail {

using namespace std::chrono_literals;

// After a burst of at least this many connections has gone, the freed memory is handed back to the system.
constexpr std::size_t kTrimAfterPeak = 256;
constexpr std::size_t kPushQueueLimit = 256;
constexpr std::size_t kSpareRequests = 32;

struct Closable {
  virtual ~Closable() = default;
  virtual void closeNow() = 0;
};

}  // namespace server_detail

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(boost::asio::io_context& io, Handler h, HttpServerOptions o)
      : io(io), handler(std::move(h)), options(std::move(o)), acceptor(io) {}

  boost::asio::io_context& io;
  Handler handler;
  HttpServerOptions options;
  std::optional<boost::asio::ssl::context> ssl;
  // The handshakes' costly steps, a few a turn (TLS only).
  std::optional<HandshakeGate> gate;
  boost::asio::ip::tcp::acceptor acceptor;
  std::unordered_map<std::uint64_t, std::weak_ptr<server_detail::Closable>> live;
  std::uint64_t nextId = 1;
  ConnectionShares shares;
  // The open connection (or web socket) of each admitted place, so that one can be closed to make room.
  std::unordered_map<ConnectionShares::Id, std::weak_ptr<server_detail::Closable>> holders;
  std::size_t peak = 0;
  // Requests whose answers are done, with the room their texts took, for the next ones on any connection.
  std::vector<std::unique_ptr<Request>> spareRequests;
  bool stopped = false;
  std::uint16_t boundPort = 0;

  std::uint64_t track(const std::shared_ptr<server_detail::Closable>& c) {
    live.emplace(nextId, c);
    return nextId++;
  }
  void untrack(std::uint64_t id) { live.erase(id); }

  std::optional<ConnectionShares::Id> admit(const std::string& address) {
    auto admission = shares.admit(address);
    if (!admission) return std::nullopt;
    if (admission->evicted) {
      auto it = holders.find(*admission->evicted);
      if (it != holders.end()) {
        auto victim = it->second.lock();
        holders.erase(it);
        if (victim) victim->closeNow();
      }
    }
    peak = std::max(peak, shares.count());
    return admission->id;
  }
  void release(ConnectionShares::Id id) {
    holders.erase(id);
    shares.release(id);
    if (shares.count() == 0 && peak >= server_detail::kTrimAfterPeak) {
      peak = 0;
      ::malloc_trim(0);
    }
  }

  std::unique_ptr<Request> takeRequest() {
    if (spareRequests.empty()) return std::make_unique<Request>();
    std::unique_ptr<Request> req = std::move(spareRequests.back());
    spareRequests.pop_back();
    return req;
  }
  void giveBack(std::unique_ptr<Request> req) {
    if (spareRequests.size() >= server_detail::kSpareRequests) return;
    req->method.clear();
    req->path.clear();
    req->query.clear();
    req->headers.clear();
    req->body.clear();
    req->context.clear();
    req->params.clear();
    req->clientGone = nullptr;
    spareRequests.push_back(std::move(req));
  }

  boost::asio::awaitable<void> acceptLoop();
};

namespace server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

// One admitted connection's place in the counts, held by the connection and then by its web socket.
struct ConnectionSlot {
  ConnectionSlot(std::shared_ptr<HttpServer::Impl> s, ConnectionShares::Id i) : server(std::move(s)), id(i) {}
  ~ConnectionSlot() { server->release(id); }
  // Who closes when this place is taken for another address.
  void heldBy(const std::shared_ptr<Closable>& c) { server->holders[id] = c; }
  std::shared_ptr<HttpServer::Impl> server;
  ConnectionShares::Id id;
};

template <class Stream>
class WsChannel : public WebSocketChannel, public Closable, public std::enable_shared_from_this<WsChannel<Stream>> {
 public:
  WsChannel(std::shared_ptr<HttpServer::Impl> server, Stream&& stream, std::shared_ptr<ConnectionSlot> slot)
      : server_(std::move(server)), ws_(std::move(stream)), slot_(std::move(slot)) {}

  asio::awaitable<bool> accept(const http::request<http::string_body>& req) {
    beast::get_lowest_layer(ws_).expires_never();
    // Idle sockets are pinged; one that stops answering is closed.
    ws_.set_option(websocket::stream_base::timeout{30s, 60s, true});
    ws_.read_message_max(64 * 1024);
    error_code ec;
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    id_ = server_->track(this->shared_from_this());
    slot_->heldBy(this->shared_from_this());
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

  void close() override {
    if (closing_ || ended_) return;
    closing_ = true;
    kick();
  }

  void onClosed(std::function<void()> hook) override { hook_ = std::move(hook); }

  void closeNow() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    end();
  }

 private:
  void kick() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<WsChannel> self) {
    error_code ec;
    while (!self->queue_.empty() && !self->ended_) {
      std::string msg = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->ws_.text(true);
      co_await self->ws_.async_write(asio::buffer(msg), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->closeNow();
        break;
      }
    }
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
      co_await self->ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    self->closeNow();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    if (id_) server_->untrack(id_);
    auto hook = std::move(hook_);
    hook_ = nullptr;
    if (hook) hook();
  }

  std::shared_ptr<HttpServer::Impl> server_;
  websocket::stream<Stream> ws_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::deque<std::string> queue_;
  std::function<void()> hook_;
  std::uint64_t id_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace server_detail

}  // namespace kep
