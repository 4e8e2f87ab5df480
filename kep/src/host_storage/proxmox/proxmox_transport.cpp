/*
 * Talks HTTPS to a Proxmox host and accepts it by the fingerprint of its certificate rather than
 * by an authority. IoProxmoxTransport::send opens a fresh connection per request, runs exchange on
 * it and turns network errors into sentences, guided by a step text that says how far it came.
 * checkCertificate runs inside the handshake and leaves its findings in a CertCheck, which must
 * live as long as the handshake can reach it. close() reaches exchanges under way through the
 * shared State. fetchCertificateFingerprint is a separate path that accepts any certificate and
 * only reports it.
 */
#include "host_storage/proxmox/proxmox_client.h"
#include "nv_core/net/resolve_within.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace kep {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Both flags go one way: once mismatchSeen or closed is set, nothing here resets it. The weak
// pointers let a finished stream be destroyed although it is still listed.
struct IoProxmoxTransport::State {
  std::string expected;
  bool mismatchSeen = false;
  bool closed = false;
  // The streams of the exchanges under way, closed at once by close().
  std::vector<std::weak_ptr<beast::ssl_stream<beast::tcp_stream>>> open;
};

namespace {

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// What a certificate check sees: either the fingerprint to accept, or a place to record the certificate.
struct CertCheck {
  // Unset means record only. send() sets it every time, and the fetch leaves it unset.
  std::optional<std::string> expected;
  bool refused = false;
  std::optional<std::string> seen;
};

// Replaces OpenSSL's chain verification: no certificate authority is trusted, only the presented leaf counts.
int checkCertificate(X509_STORE_CTX* store, void* arg) {
  // Returns 1 to go on with the handshake and 0 to break it off.
  auto* check = static_cast<CertCheck*>(arg);
  // A borrowed pointer that belongs to the store and must not be freed here.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    check->refused = check->expected.has_value();
    return check->expected ? 0 : 1;
  }
  const std::string fingerprint = fingerprintOfDer(derOf(leaf));
  // Recorded before the comparison, so seen is filled for a refused certificate too.
  check->seen = fingerprint;
  if (!check->expected) return 1;
  if (fingerprint == *check->expected) return 1;
  check->refused = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// The context keeps only the raw pointer, so the caller must keep check alive until the handshake
// is over.
std::unique_ptr<asio::ssl::context> makeContext(CertCheck* check) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  // Without verify_peer, an OpenSSL client goes on with the handshake even when the callback
  // returns 0.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_cert_verify_callback(ctx->native_handle(), checkCertificate, check);
  return ctx;
}

asio::awaitable<tcp::resolver::results_type> resolveWithin(asio::any_io_executor ex, std::string host, int port,
                                                           std::chrono::milliseconds limit) {
  std::string service = std::to_string(port);
  auto [ec, results] = co_await nv::net::resolveWithin(ex, std::move(host), std::move(service), limit);
  // Gives a slow name lookup the same code as an expired Beast stream, so callers test for one
  // timeout only.
  if (ec == asio::error::timed_out) throw boost::system::system_error(beast::error::timeout);
  if (ec) throw boost::system::system_error(ec);
  co_return results;
}

std::string systemMessage(const boost::system::error_code& ec) {
  std::string m = ec.message();
  return m.empty() ? std::string("error ") + std::to_string(ec.value()) : m;
}

// stream_truncated has a category of its own in Asio, so the category test alone would miss it.
bool isTlsError(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

// One request on a fresh connection; `step` says how far it came. No try block here (GCC 12 coroutines).
asio::awaitable<ProxmoxHttpResponse> exchange(std::shared_ptr<Stream> stream, tcp::resolver::results_type endpoints,
                                              std::string method, std::string host, std::string target,
                                              std::string body, PveFields headers, ProxmoxTransportLimits limits,
                                              std::shared_ptr<std::string> step) {
  // The deadlines belong to the TCP layer below TLS; when one expires, the pending operation fails
  // with beast::error::timeout.
  auto& lowest = beast::get_lowest_layer(*stream);
  *step = "connect";
  lowest.expires_after(limits.connect);
  co_await lowest.async_connect(endpoints, asio::use_awaitable);
  *step = "handshake";
  // Sets a new deadline, so the connect and the handshake each get the full limits.connect.
  lowest.expires_after(limits.connect);
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  *step = "request";
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, host);
  req.set(http::field::connection, "close");
  // set() replaces a field of the same name, so a caller's header wins over the host and
  // connection set above.
  for (const auto& [name, value] : headers) req.set(name, value);
  // An empty POST or PUT goes through prepare_payload too, which then states a content length of
  // 0. Other methods without a body send no length.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  lowest.expires_after(limits.exchange);
  co_await http::async_write(*stream, req, asio::use_awaitable);
  *step = "answer";
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over the limit makes the read fail, so a huge answer cannot fill the memory.
  parser.body_limit(limits.maxBody);
  // Writing, the header and the body each get limits.exchange, so a slow answer may take up to
  // three times that in total.
  lowest.expires_after(limits.exchange);
  co_await http::async_read_header(*stream, buffer, parser, asio::use_awaitable);
  *step = "body";
  lowest.expires_after(limits.exchange);
  boost::system::error_code ec;
  // The error goes into ec instead of being thrown, so that end_of_stream can be let through
  // below; any other code is thrown for send() to word.
  co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && ec != http::error::end_of_stream) throw boost::system::system_error(ec);
  ProxmoxHttpResponse answer;
  // An HTTP error status is an ordinary result here, not an exception; judging it is left to the
  // caller.
  answer.status = static_cast<int>(parser.get().result_int());
  answer.reasonPhrase = std::string(parser.get().reason());
  answer.body = std::move(parser.get().body());
  lowest.close();
  co_return answer;
}

}  // namespace

IoProxmoxTransport::IoProxmoxTransport(asio::any_io_executor executor, std::string expectedFingerprint,
                                       ProxmoxTransportLimits limits)
    : executor_(std::move(executor)), state_(std::make_shared<State>()), limits_(limits) {
  // fingerprintOfDer prints upper case and the comparison is exact, so "ab:cd" has to become
  // "AB:CD".
  for (auto& c : expectedFingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  state_->expected = std::move(expectedFingerprint);
}

IoProxmoxTransport::~IoProxmoxTransport() { close(); }

bool IoProxmoxTransport::mismatchSeen() const { return state_->mismatchSeen; }

void IoProxmoxTransport::close() {
  if (state_->closed) return;
  // Set before the streams are closed, so that a send() failing because of it can report the
  // closing instead of a network error.
  state_->closed = true;
  for (auto& weak : state_->open)
    if (auto s = weak.lock()) beast::get_lowest_layer(*s).close();
  state_->open.clear();
}

// Returns the answer whatever its status, or throws ProxmoxUnreachable when a network error
// prevents one.
asio::awaitable<ProxmoxHttpResponse> IoProxmoxTransport::send(std::string method, const ProxmoxAddress& address,
                                                              std::string target, std::string body, PveFields headers) {
  if (state_->closed) throw ProxmoxUnreachable("the connection was closed");
  const std::string where = address.text();
  // A copy of the shared pointer keeps State alive while the coroutine is suspended.
  const auto state = state_;
  // Created before the context and the stream, so it is destroyed after these locals, whose
  // handshake reaches it by raw pointer.
  auto check = std::make_shared<CertCheck>();
  check->expected = state->expected;
  auto ctx = makeContext(check.get());
  auto stream = std::make_shared<Stream>(executor_, *ctx);
  // Drops the entries of finished exchanges, so the list does not grow with every request.
  state->open.erase(std::remove_if(state->open.begin(), state->open.end(), [](auto& w) { return w.expired(); }),
                    state->open.end());
  state->open.push_back(stream);
  // Shared with exchange, which advances it; after a failure it still names the step that failed.
  auto step = std::make_shared<std::string>("resolve");
  std::optional<ProxmoxHttpResponse> answer;
  std::optional<boost::system::error_code> failure;
  try {
    const std::string host = address.host;
    auto endpoints = co_await resolveWithin(executor_, host, address.port, limits_.connect);
    answer = co_await exchange(stream, endpoints, method, where, target, body, headers, limits_, step);
  } catch (const boost::system::system_error& e) {
    failure = e.code();
  }
  // The callback knows only its CertCheck, so the refusal is carried over here, where
  // mismatchSeen() can report it.
  if (check->refused) state->mismatchSeen = true;
  if (answer) co_return *answer;
  // Holds a value here, since exchange either returns an answer or throws; exceptions other than
  // system_error leave send() directly.
  const auto ec = *failure;
  // Tested before the TLS case, because a refused certificate also surfaces as a TLS error. The
  // request is written only after the handshake, so nothing of it has left yet.
  if (*step == "handshake" && state->mismatchSeen)
    throw ProxmoxUnreachable("the certificate at " + where +
                             " is not the one you confirmed. It changed after you checked it, or something else "
                             "answered. Nothing was sent.");
  if (ec == beast::error::timeout) {
    if (*step == "handshake" || *step == "connect" || *step == "resolve")
      throw ProxmoxUnreachable("could not reach " + where + ": no answer within 10s");
    throw ProxmoxUnreachable(where + " did not answer within 60s");
  }
  // An end of file counts as well: a peer that does not speak TLS may just hang up.
  if (*step == "handshake" && (isTlsError(ec) || ec == asio::error::eof))
    throw ProxmoxUnreachable("TLS with " + where + " failed: " + systemMessage(ec));
  // Compares the category, so every HTTP parser error lands here, an exceeded body limit included.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() ||
      ((*step == "answer" || *step == "body") && isTlsError(ec)))
    throw ProxmoxUnreachable(where + " broke off the answer: " + systemMessage(ec));
  // Closing a socket surfaces as an ordinary error code, so the flag is what tells a deliberate
  // close from a lost connection.
  if (state->closed) throw ProxmoxUnreachable("the connection was closed");
  throw ProxmoxUnreachable("could not reach " + where + ": " + systemMessage(ec));
}

namespace {

// Stops after the handshake and sends no request; by then checkCertificate has recorded the
// certificate.
asio::awaitable<void> fetchOnce(std::shared_ptr<Stream> stream, tcp::resolver::results_type endpoints,
                                std::chrono::milliseconds timeout, std::shared_ptr<std::string> step) {
  auto& lowest = beast::get_lowest_layer(*stream);
  *step = "connect";
  lowest.expires_after(timeout);
  co_await lowest.async_connect(endpoints, asio::use_awaitable);
  *step = "handshake";
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::string> fetchCertificateFingerprint(asio::any_io_executor executor, std::string host, int port,
                                                         std::chrono::milliseconds timeout) {
  const std::string where = host + ":" + std::to_string(port);
  // Used for the sentence only and cut to whole seconds: 2500 ms reads as 2s.
  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  // expected stays unset, so the handshake accepts whichever certificate is presented and seen
  // records it.
  CertCheck check;
  auto ctx = makeContext(&check);
  auto stream = std::make_shared<Stream>(executor, *ctx);
  auto step = std::make_shared<std::string>("resolve");
  // The whole fetch has the limit too: the handshake runs under the connect's expiry.
  std::optional<boost::system::error_code> failure;
  try {
    auto endpoints = co_await resolveWithin(executor, host, port, timeout);
    co_await fetchOnce(stream, endpoints, timeout, step);
  } catch (const boost::system::system_error& e) {
    failure = e.code();
  }
  std::optional<std::string> fingerprint = check.seen;
  // Asks the finished connection itself when the callback recorded nothing.
  if (!fingerprint && !failure) {
    // This call hands over a reference of its own, hence the X509_free.
    if (X509* peer = SSL_get1_peer_certificate(stream->native_handle())) {
      fingerprint = fingerprintOfDer(derOf(peer));
      X509_free(peer);
    }
  }
  beast::get_lowest_layer(*stream).close();
  // A failure outweighs a recorded fingerprint: a handshake that breaks after the certificate
  // arrived still throws.
  if (failure) {
    const auto ec = *failure;
    if (ec == beast::error::timeout)
      throw ProxmoxUnreachable(where + " did not answer within " + std::to_string(seconds) + "s");
    if (*step == "handshake")
      throw ProxmoxUnreachable(where + " did not complete a TLS handshake: " + systemMessage(ec));
    throw ProxmoxUnreachable("could not reach " + where + ": " + systemMessage(ec));
  }
  if (!fingerprint) throw ProxmoxUnreachable(where + " presented no certificate");
  co_return *fingerprint;
}

}  // namespace kep
