#pragma once
// The server's TLS stream: OpenSSL over a Beast TCP stream, with the ciphertext held only while it is in flight.
// Asio's own TLS stream keeps four record buffers (about 68 KB) for the life of every connection, most of an
// idle connection's cost. Here a waiting read holds five bytes (a record header); the record, the ciphertext
// to send and OpenSSL's own record buffers (SSL_MODE_RELEASE_BUFFERS) are freed whenever the connection waits.
// Reads and writes go through the TCP stream, so its time limits and its closing end them as before.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "http/handshake_gate.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace kep {

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using error_code = boost::system::error_code;

  TlsStream(next_layer_type&& next, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return start<void(error_code)>(std::forward<Token>(token), [this]() { return handshake(nullptr, {}); });
  }

  // Sends close_notify; the peer's own is not waited for.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(error_code)>(std::forward<Token>(token), [this]() { return shutdown(); });
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = firstOf(buffers);
    return start<void(error_code, std::size_t)>(std::forward<Token>(token),
                                                [this, first]() { return readSome(first); });
  }

  // The server's handshake, awaited in place: its costly step (the server's first flight, which holds its
  // signature) waits its turn at `gate`, within `deadline`.
  boost::asio::awaitable<error_code> serverHandshake(HandshakeGate& gate, HandshakeGate::Clock::time_point deadline);
  // Gives up the handshake's place at the gate, when it waits there: the connection is closing.
  void leaveHandshakeLine();

  // The server's own reads and writes, awaited in place: no coroutine of their own and no composed operation per
  // call, which the asynchronous forms above need for Beast.
  boost::asio::awaitable<std::pair<error_code, std::size_t>> readSome(boost::asio::mutable_buffer into);
  // Sends all of `from`, at most a write batch encrypted at a time.
  boost::asio::awaitable<error_code> writeAll(boost::asio::const_buffer from);

  // The same without a wait, for the server's usual request and answer. readNow gives the plaintext that is
  // already there; would_block when a record must come first: the server then sends what OpenSSL wrote on the
  // way (flushOut, when pendingOutput), waits for the record (below) and reads again. After any other error
  // the alert OpenSSL made goes out with flushOut.
  std::pair<error_code, std::size_t> readNow(boost::asio::mutable_buffer into);
  // The wait for the next record, in three steps so that the usual one takes no coroutine frame: its header,
  // awaited as an operation (while nothing has arrived, only those five bytes are waited for); then takeRecord,
  // which takes the body too when it came with its header (false: the rest must be awaited with restOfRecord).
  auto recordHeader() {
    releaseIdleBuffers();
    return boost::asio::async_read(next_, boost::asio::buffer(header_), boost::asio::as_tuple(boost::asio::deferred));
  }
  bool takeRecord(error_code& ec);
  boost::asio::awaitable<error_code> restOfRecord();
  bool pendingOutput() const noexcept { return !out_.empty(); }
  boost::asio::awaitable<error_code> flushOut() { return flush(); }
  // Encrypts `from` (at most a write batch) and sends what the socket takes now. True when nothing is left to do;
  // false when the rest (or the alert of a failure, with `ec` set) waits, encrypted, for flushOut.
  bool sendNow(boost::asio::const_buffer from, error_code& ec);
  static constexpr std::size_t writeBatch() noexcept { return kWriteBatch; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> pieces;
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (total >= kWriteBatch) break;
      pieces.push_back(b);
      total += b.size();
    }
    return start<void(error_code, std::size_t)>(std::forward<Token>(token),
                                                [this, p = std::move(pieces)]() { return writeSome(p); });
  }

 private:
  // At most this much plaintext is encrypted per write: four full records.
  static constexpr std::size_t kWriteBatch = 64 * 1024;
  static constexpr std::size_t kRecordHeader = 5;

  template <class Buffers>
  static boost::asio::mutable_buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  // Runs the operation's coroutine and completes the caller's token with its result.
  template <class Signature, class Token, class Op>
  auto start(Token&& token, Op op) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, Op op) {
          boost::asio::co_spawn(get_executor(), op(),
                                [h = std::move(handler)](std::exception_ptr e, auto result) mutable {
                                  // Only a failed allocation can throw here; the connection then ends.
                                  if (e) result = failed(result);
                                  complete(h, std::move(result));
                                });
        },
        token, std::move(op));
  }
  static error_code failed(error_code) { return boost::asio::error::no_memory; }
  static std::pair<error_code, std::size_t> failed(std::pair<error_code, std::size_t>) {
    return {boost::asio::error::no_memory, 0};
  }
  template <class Handler>
  static void complete(Handler& h, error_code ec) {
    std::move(h)(ec);
  }
  template <class Handler>
  static void complete(Handler& h, std::pair<error_code, std::size_t> r) {
    std::move(h)(r.first, r.second);
  }

  boost::asio::awaitable<error_code> handshake(HandshakeGate* gate, HandshakeGate::Clock::time_point deadline);
  // One SSL_do_handshake, its outcome read at once (a later call on another connection may change OpenSSL's error
  // queue, and a gated step is followed up later).
  void handshakeStep();
  boost::asio::awaitable<error_code> shutdown();
  boost::asio::awaitable<std::pair<error_code, std::size_t>> writeSome(std::vector<boost::asio::const_buffer> from);
  // Receives one whole record into in_.
  boost::asio::awaitable<error_code> receiveRecord();
  boost::asio::awaitable<error_code> flush();
  error_code failure(int result);
  void releaseIdleBuffers();

  static int bioWrite(BIO* bio, const char* data, int len);
  static int bioRead(BIO* bio, char* out, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  next_layer_type next_;
  SSL* ssl_ = nullptr;
  std::vector<unsigned char> in_;  // received ciphertext not yet taken by OpenSSL
  std::size_t inTaken_ = 0;
  unsigned char header_[kRecordHeader] = {};  // the next record's header, while it is waited for
  std::size_t missing_ = 0;                   // of the record in in_, the bytes still to come
  std::vector<unsigned char> out_;            // ciphertext OpenSSL made, not yet sent
  // A web socket reads and writes at once, and both may have ciphertext to send: one sends at a time, the
  // other waits on this timer, which the sender cancels when it is done.
  boost::asio::steady_timer sendDone_;
  bool sending_ = false;
  bool readEnded_ = false;
  struct Step {
    bool done = false;
    bool wantsRead = false;
    error_code failure;
  } step_;
  std::shared_ptr<HandshakeGate::Place> place_;  // while the handshake may wait at a gate

  friend void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);
};

// The server's context: TLS 1.2 and 1.3 only, forward-secret AEAD suites in the server's order, no compression
// or renegotiation, record buffers released while idle; the certificate chain and key from PEM.
void configureServerTls(boost::asio::ssl::context& context, const std::string& certificatePem,
                        const std::string& keyPem);

// What Beast's web socket calls to close the connection under it.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown([&stream, role, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    using boost::beast::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

}  // namespace kep
