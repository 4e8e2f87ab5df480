/*
 * Runs the server side of TLS over a socket, with OpenSSL working on memory only. receiveRecord
 * puts one record into in_, from which OpenSSL reads through bioRead; what OpenSSL writes through
 * bioWrite gathers in out_ until flush or sendNow sends it. The loops therefore share one pattern:
 * call OpenSSL, flush, receive a record, try again. sending_ and sendDone_ keep one send under way
 * at a time, so records leave in the order they were made. The handshake has to finish before
 * application data is read or written.
 */
#include "http/tls_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kep {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The largest TLS 1.2 ciphertext record (RFC 5246 section 6.2.3); TLS 1.3 records are smaller.
constexpr std::size_t kMaxRecordBody = 16384 + 2048;

// The method table is made on the first call and shared by the connections after it; the arguments
// of later calls are not looked at.
BIO_METHOD* bioMethod(int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                      long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nvhub tls records");
    if (!m || !BIO_meth_set_write(m, write) || !BIO_meth_set_read(m, read) || !BIO_meth_set_ctrl(m, ctrl))
      throw std::runtime_error("tls: could not make the record BIO");
    return m;
  }();
  return method;
}

error_code sslError(unsigned long code) { return error_code(static_cast<int>(code), asio::error::get_ssl_category()); }

// Record buffers that a connection gave back while it waits, for the next connection that reads or sends: a
// busy connection then takes no allocation per record, and an idle one still holds none. Bounded in count and
// size; the loop's thread is the only user.
constexpr std::size_t kPooledBuffers = 16;
// With 16 buffers of at most 96 KiB, the pool holds no more than 1.5 MiB per thread.
constexpr std::size_t kPooledCapacity = 96 * 1024;
thread_local std::vector<std::vector<unsigned char>> pooled;

// Acts only on a buffer without room of its own, so bytes already gathered are not swapped away.
// With an empty pool the vector simply allocates when it grows.
void takePooled(std::vector<unsigned char>& into) {
  if (into.capacity() > 0 || pooled.empty()) return;
  into.swap(pooled.back());
  pooled.pop_back();
}

// Drops the contents, so the caller must be done with them. Afterwards `from` holds no memory,
// whether the pool took it or not.
void givePooled(std::vector<unsigned char>& from) {
  if (from.capacity() == 0) return;
  if (pooled.size() < kPooledBuffers && from.capacity() <= kPooledCapacity) {
    from.clear();
    pooled.push_back(std::move(from));
  }
  // Swapping with a temporary frees the memory of a buffer the pool did not take; clear() would
  // keep it.
  std::vector<unsigned char>().swap(from);
}

}  // namespace

// sendDone_ is a timer set to the end of time, used as a signal: it is cancelled to wake whoever
// waits on it.
TlsStream::TlsStream(next_layer_type&& next, asio::ssl::context& context)
    : next_(std::move(next)), sendDone_(next_.get_executor(), asio::steady_timer::time_point::max()) {
  ssl_ = SSL_new(context.native_handle());
  if (!ssl_) throw std::runtime_error("tls: could not make a connection");
  BIO* bio = BIO_new(bioMethod(bioWrite, bioRead, bioCtrl));
  if (!bio) {
    // The destructor does not run when a constructor throws, so ssl_ is freed by hand.
    SSL_free(ssl_);
    throw std::runtime_error("tls: could not make the record BIO");
  }
  BIO_set_data(bio, this);
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways; SSL_free frees it once
  SSL_set_accept_state(ssl_);
}

// The BIO keeps a raw pointer to its stream, which has to be turned to the new address. Move a
// stream only while no operation on it is under way, since a coroutine keeps using the old `this`.
TlsStream::TlsStream(TlsStream&& other) noexcept
    : next_(std::move(other.next_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      in_(std::move(other.in_)),
      inTaken_(other.inTaken_),
      out_(std::move(other.out_)),
      sendDone_(std::move(other.sendDone_)),
      sending_(other.sending_),
      readEnded_(other.readEnded_),
      step_(other.step_),
      place_(std::move(other.place_)) {
  if (ssl_) BIO_set_data(SSL_get_rbio(ssl_), this);
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

// Takes all the bytes whatever the socket's state, so OpenSSL does not have to wait for room to
// write.
int TlsStream::bioWrite(BIO* bio, const char* data, int len) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  takePooled(self->out_);
  self->out_.insert(self->out_.end(), bytes, bytes + len);
  return len;
}

int TlsStream::bioRead(BIO* bio, char* out, int len) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t have = self->in_.size() - self->inTaken_;
  if (have == 0) {
    if (self->readEnded_) return 0;
    // The retry flag is what makes SSL_get_error report SSL_ERROR_WANT_READ; a bare -1 would look
    // like a failed connection. Once readEnded_ is set, the 0 above reports the end instead.
    BIO_set_retry_read(bio);
    return -1;
  }
  // A record may be taken in pieces: 5 bytes of 305 leave inTaken_ at 5, and the next 300 empty
  // in_ while its capacity stays.
  const std::size_t n = std::min<std::size_t>(have, static_cast<std::size_t>(std::max(len, 0)));
  std::memcpy(out, self->in_.data() + self->inTaken_, n);
  self->inTaken_ += n;
  if (self->inTaken_ == self->in_.size()) {
    self->in_.clear();
    self->inTaken_ = 0;
  }
  return static_cast<int>(n);
}

long TlsStream::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes during the handshake and cannot go on if that reports failure.
    case BIO_CTRL_FLUSH: return 1;  // sending is the stream's business
    default: return 0;
  }
}

// A buffer that still holds unread or unsent bytes is kept.
void TlsStream::releaseIdleBuffers() {
  if (in_.empty()) givePooled(in_);
  if (out_.empty()) givePooled(out_);
}

// Sends until out_ is empty, including bytes added while it waits. A second caller waits for the
// send under way and then looks again, as the first may have taken its bytes too.
asio::awaitable<error_code> TlsStream::flush() {
  while (!out_.empty()) {
    if (sending_) {
      error_code woken;
      co_await sendDone_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      continue;
    }
    sending_ = true;
    std::vector<unsigned char> batch;
    // The batch is taken out of out_ because bioWrite may append there during the asynchronous
    // write and move the memory being sent.
    batch.swap(out_);
    // Mostly the socket takes it all at once: a plain send first, the asynchronous write only for what is left.
    error_code ec;
    std::size_t sent = 0;
    if (const ssize_t n =
            ::send(next_.socket().native_handle(), batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        n > 0) {
      sent = static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = error_code(errno, asio::error::get_system_category());
    }
    // If 600 of 1000 bytes went at once, this writes the 400 from offset 600. After EAGAIN or
    // EINTR sent is 0 and the whole batch goes this way.
    if (!ec && sent < batch.size())
      co_await asio::async_write(next_, asio::buffer(batch.data() + sent, batch.size() - sent),
                                 asio::redirect_error(asio::use_awaitable, ec));
    givePooled(batch);
    sending_ = false;
    // Waiters wake with an error they ignore; sending_ is already false, so one of them can send
    // next.
    sendDone_.cancel();
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// True means nothing is left to wait for: the record is whole, the stream has ended or ec holds an
// error. False means missing_ bytes of the body must still be read by restOfRecord.
bool TlsStream::takeRecord(error_code& ec) {
  if (ec == asio::error::eof) {
    // The end is not reported as an error here: bioRead passes it to OpenSSL, whose answer then
    // decides how the connection ended.
    readEnded_ = true;
    ec = {};
    return true;
  }
  if (ec) return true;
  // The length is big-endian in the header's last two bytes: 0x01 0x2c is 300.
  const std::size_t length = (std::size_t{header_[3]} << 8) | header_[4];
  takePooled(in_);
  in_.assign(header_, header_ + kRecordHeader);
  inTaken_ = 0;
  missing_ = 0;
  // A longer record is not read: OpenSSL refuses its header alone.
  if (length > kMaxRecordBody) return true;
  in_.resize(kRecordHeader + length);
  // The body mostly came with its header: a plain read first, the asynchronous one only for what is missing.
  std::size_t got = 0;
  if (const ssize_t n = ::recv(next_.socket().native_handle(), in_.data() + kRecordHeader, length, MSG_DONTWAIT);
      n > 0) {
    got = static_cast<std::size_t>(n);
  } else if (n == 0 && length > 0) {
    ec = asio::ssl::error::stream_truncated;
    return true;
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = error_code(errno, asio::error::get_system_category());
    return true;
  }
  // With a length of 300 and 200 bytes at hand, 100 are missing.
  missing_ = length - got;
  return missing_ == 0;
}

asio::awaitable<error_code> TlsStream::restOfRecord() {
  error_code ec;
  // The missing bytes are the tail of in_: with 100 missing of 305, reading starts at offset 205.
  co_await asio::async_read(next_, asio::buffer(in_.data() + in_.size() - missing_, missing_),
                            asio::redirect_error(asio::use_awaitable, ec));
  missing_ = 0;
  if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
  co_return ec;
}

asio::awaitable<error_code> TlsStream::receiveRecord() {
  auto [ec, got] = co_await recordHeader();
  if (!takeRecord(ec)) ec = co_await restOfRecord();
  co_return ec;
}

// Turns a failed OpenSSL call into an error code: eof when the peer closed TLS properly,
// stream_truncated when the bytes just stopped. SSL_get_error looks at the thread's error queue,
// so it comes before the queue is cleared; an entry left there could be blamed on the next
// connection.
error_code TlsStream::failure(int result) {
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (kind == SSL_ERROR_SSL) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return sslError(code ? code : SSL_R_UNEXPECTED_EOF_WHILE_READING);
  }
  ERR_clear_error();
  if (kind == SSL_ERROR_SYSCALL || readEnded_) return asio::ssl::error::stream_truncated;
  return sslError(SSL_R_UNEXPECTED_MESSAGE);
}

// Works on in_ and out_ alone and leaves its result in step_, since the gate runs it as a function
// that returns nothing.
void TlsStream::handshakeStep() {
  const int r = SSL_do_handshake(ssl_);
  step_ = {};
  if (r == 1)
    step_.done = true;
  else if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ && !readEnded_)
    step_.wantsRead = true;
  else
    step_.failure = failure(r);
}

// Repeats step, flush and receive until OpenSSL is done or fails. With a gate, steps go through it
// from the client's first record until the server has produced output; the others run directly. A
// null gate runs them all directly.
asio::awaitable<error_code> TlsStream::handshake(HandshakeGate* gate, HandshakeGate::Clock::time_point deadline) {
  bool heard = false;  // a record of the client's has arrived
  bool spoke = false;  // the server has made its first flight
  for (;;) {
    if (gate && heard && !spoke && !readEnded_) {
      // The first call with the client's hello makes the server's first flight: that is the costly one.
      if (!place_) place_ = std::make_shared<HandshakeGate::Place>(get_executor());
      std::function<void()> step = [this] { handshakeStep(); };
      if (!co_await gate->run(place_, deadline, std::move(step)))
        co_return HandshakeGate::Clock::now() >= deadline ? error_code(asio::error::timed_out)
                                                          : error_code(asio::error::operation_aborted);
      // A hello spread over several records gives no output at first, so the next step goes
      // through the gate again.
      spoke = !out_.empty();
    } else {
      handshakeStep();
    }
    if (step_.done) {
      place_.reset();
      const error_code ec = co_await flush();
      releaseIdleBuffers();
      co_return ec;
    }
    if (!step_.wantsRead) {
      co_await flush();  // the alert, where OpenSSL made one
      co_return step_.failure;
    }
    // The client may be waiting for these bytes before it sends more, so they go out before the
    // next read.
    if (error_code ec = co_await flush()) co_return ec;
    if (error_code ec = co_await receiveRecord()) co_return ec;
    heard = true;
  }
}

asio::awaitable<error_code> TlsStream::serverHandshake(HandshakeGate& gate, HandshakeGate::Clock::time_point deadline) {
  return handshake(&gate, deadline);
}

// Does nothing when no place was made or the handshake has succeeded, which resets place_.
void TlsStream::leaveHandshakeLine() {
  if (place_) HandshakeGate::leave(*place_);
}

// Sends the closing alert without waiting for the client's. The error queue is cleared on both
// sides of the call because its result is not looked at.
asio::awaitable<error_code> TlsStream::shutdown() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  const error_code ec = co_await flush();
  releaseIdleBuffers();
  co_return ec;
}

// Reads without touching the socket; would_block means OpenSSL needs another record. Bytes that do
// not fit stay in OpenSSL: a record of 1000 read into 400 bytes at a time gives 400, 400 and 200.
std::pair<error_code, std::size_t> TlsStream::readNow(asio::mutable_buffer into) {
  if (into.size() == 0) return {error_code{}, 0};
  std::size_t got = 0;
  const int r = SSL_read_ex(ssl_, into.data(), into.size(), &got);
  // What OpenSSL wrote on the way (a key update, session tickets) goes out with the next flush.
  if (r == 1) return {error_code{}, got};
  if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ && !readEnded_) return {asio::error::would_block, 0};
  return {failure(r), 0};
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsStream::readSome(asio::mutable_buffer into) {
  for (;;) {
    const auto [ec, got] = readNow(into);
    if (ec != asio::error::would_block) {
      // An alert OpenSSL made for the failure is sent before the error is returned.
      if (ec) co_await flush();
      co_return std::pair{ec, got};
    }
    // Only what OpenSSL wrote on the way needs sending first; a frame for nothing is not made.
    if (!out_.empty())
      if (error_code sent = co_await flush()) co_return std::pair{sent, std::size_t{0}};
    if (error_code received = co_await receiveRecord()) co_return std::pair{received, std::size_t{0}};
  }
}

// Encrypts `from` and tries one send without waiting. Look at ec first; false without an error
// means that encrypted bytes remain in out_ and need a flush. Do not pass the same bytes again, or
// they are sent twice.
bool TlsStream::sendNow(asio::const_buffer from, error_code& ec) {
  ec = {};
  std::size_t n = 0;
  if (from.size() > 0 && SSL_write_ex(ssl_, from.data(), from.size(), &n) != 1) {
    ec = failure(0);
    return false;
  }
  // A send under way (a web socket's other side) takes these bytes with its own.
  if (sending_) return out_.empty();
  if (out_.empty()) return true;
  const ssize_t sent = ::send(next_.socket().native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    ec = error_code(errno, asio::error::get_system_category());
    out_.clear();
    givePooled(out_);
    return true;
  }
  if (static_cast<std::size_t>(sent) < out_.size()) {
    out_.erase(out_.begin(), out_.begin() + sent);
    return false;
  }
  out_.clear();
  givePooled(out_);
  return true;
}

// Encrypts the buffers one after another and flushes once, so small pieces can share a send. The
// count returned is of plain bytes, not of the longer encrypted ones.
asio::awaitable<std::pair<error_code, std::size_t>> TlsStream::writeSome(std::vector<asio::const_buffer> from) {
  std::size_t written = 0;
  for (const auto& b : from) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, b.data(), b.size(), &n) != 1) {
      const error_code fail = failure(0);
      if (written > 0) break;
      co_await flush();
      co_return std::pair{fail, std::size_t{0}};
    }
    written += n;
  }
  const error_code ec = co_await flush();
  co_return std::pair{ec, ec ? std::size_t{0} : written};
}

asio::awaitable<error_code> TlsStream::writeAll(asio::const_buffer from) {
  const auto* bytes = static_cast<const unsigned char*>(from.data());
  std::size_t left = from.size();
  while (left > 0) {
    // Flushing after each batch keeps out_ from growing to the size of the whole body.
    const std::size_t batch = std::min(left, kWriteBatch);
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, bytes, batch, &n) != 1) {
      const error_code fail = failure(0);
      co_await flush();
      co_return fail;
    }
    bytes += n;
    left -= n;
    if (error_code ec = co_await flush()) co_return ec;
  }
  co_return error_code{};
}

void configureServerTls(asio::ssl::context& context, const std::string& certificatePem, const std::string& keyPem) {
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                      asio::ssl::context::single_dh_use);
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 only with forward secrecy and authenticated encryption, in the server's order; TLS 1.3 offers
  // nothing else anyway. Idle connections hand their record buffers back.
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    throw std::runtime_error("tls: the cipher suites were refused");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // The certificate comes first: OpenSSL then checks the key against it, and a key that does not
  // match throws here.
  context.use_certificate_chain(asio::buffer(certificatePem));
  context.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
}

// Closes synchronously for Beast: the closing alert and other unsent bytes are written first, then
// Beast's own teardown closes the socket and sets the final ec.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  ERR_clear_error();
  SSL_shutdown(stream.ssl_);
  ERR_clear_error();
  if (!stream.out_.empty()) {
    asio::write(stream.next_.socket(), asio::buffer(stream.out_), ec);
    stream.out_.clear();
  }
  using boost::beast::teardown;
  teardown(role, stream.next_, ec);
}

}  // namespace kep
