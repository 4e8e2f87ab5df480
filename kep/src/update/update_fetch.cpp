/*
 * Downloads one URL over HTTP or HTTPS, handing the body to a sink piece by piece and following
 * redirects by hand. httpFetch runs the loop: targetOf splits the address, requestOnce resolves,
 * connects and does TLS, and exchange sends the GET and reads the answer on a connection used
 * once. From the second request on, each resolved address must be on the open internet or in an
 * address space the home address also uses. Failures found here surface as UpdateFetchError, and
 * the sink may already hold part of the body by then.
 */
#include "update/update_fetch.h"
#include "nv_core/net/resolve_within.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kep {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

// The read buffer's size, and so the most the sink is given in one call.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint64_t kMaxDrain = 64 * 1024;  // a redirect's own body is read this far, then dropped

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query as sent
};

Target targetOf(const std::string& url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) throw UpdateFetchError("not an absolute URL: " + url);
  Target t;
  const std::string scheme(parsed->scheme());
  if (scheme == "https")
    t.tls = true;
  else if (scheme != "http")
    throw UpdateFetchError("only http and https addresses are fetched: " + url);
  t.host = std::string(parsed->host_address());
  if (t.host.empty()) throw UpdateFetchError("no host in " + url);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

// Turns the resolver's error code into an exception, so callers hold a usable result or none.
asio::awaitable<tcp::resolver::results_type> resolveWithin(asio::any_io_executor ex, const Target& t,
                                                           std::chrono::milliseconds limit) {
  auto [ec, results] = co_await nv::net::resolveWithin(ex, t.host, t.port, limit);
  if (ec == asio::error::timed_out)
    throw UpdateFetchError("no address for " + t.host + " within " + std::to_string(limit.count() / 1000) + " s");
  if (ec) throw UpdateFetchError("no address for " + t.host + ": " + ec.message());
  co_return results;
}

// The limit is shown in whole seconds: 30000 ms reads "30 s".
std::string timeoutText(std::string_view what, const Target& t, std::chrono::milliseconds limit) {
  return std::string(what) + " " + t.host + " timed out after " + std::to_string(limit.count() / 1000) + " s";
}

// One request on an open stream. Gives the status and, for a redirect, its one location.
struct Head {
  int status = 0;
  std::optional<std::string> location;
  // Counts the Location headers seen, while `location` keeps just the last, so httpFetch can
  // refuse an answer that names more than one.
  std::size_t locations = 0;
};

// A template because the plain and TLS streams share this code; the deadlines always sit on the
// TCP layer beneath. Body bytes reach the sink only for status 200. The caller must have connected
// the stream and finished any handshake.
template <class Stream>
asio::awaitable<Head> exchange(Stream& stream, const Target& t, const FetchHeaders& headers,
                               const UpdateFetchLimits& limits, const ChunkSink& sink) {
  auto& lowest = beast::get_lowest_layer(stream);
  http::request<http::empty_body> req(http::verb::get, t.target, 11);
  // The port is named only when it differs from the scheme's own: https on 443 sends
  // "feed.example", on 8443 "feed.example:8443".
  const bool defaultPort = t.port == (t.tls ? "443" : "80");
  req.set(http::field::host, defaultPort ? t.host : t.host + ":" + t.port);
  req.set(http::field::user_agent, "nvhub/0.12.6");
  req.set(http::field::connection, "close");
  // Set last, and set() replaces, so a caller's header overrides the hub's own of the same name.
  for (const auto& [name, value] : headers) req.set(name, value);
  boost::system::error_code ec;
  // Armed once for both sending the request and reading the header, which share this one limit.
  lowest.expires_after(limits.step);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Beast caps a response body by default. That cap is lifted so that limits.maxBytes below is the
  // one that counts.
  parser.body_limit(boost::none);
  if (!ec) co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw UpdateFetchError(timeoutText("waiting for", t, limits.step));
  if (ec) throw UpdateFetchError(t.host + ": " + ec.message());

  Head head;
  head.status = static_cast<int>(parser.get().result_int());
  const bool redirect = head.status >= 300 && head.status <= 399;
  // Every 3xx is treated as a redirect, so a 304 without a Location also ends as an error in
  // httpFetch. Other statuses than 200 return at once, their body unread.
  if (redirect) {
    auto [from, to] = parser.get().equal_range(http::field::location);
    for (auto it = from; it != to; ++it) {
      ++head.locations;
      head.location = std::string(it->value());
    }
  } else if (head.status != 200) {
    co_return head;
  }

  std::vector<char> piece(kPiece);
  std::uint64_t total = 0;
  // buffer_body writes into memory lent to it and moves `data` and `size` on as it fills, so both
  // must be set again before each read.
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    // Renewed for each piece, so a long download has no overall time limit.
    lowest.expires_after(limits.idle);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only says that the lent piece is full while more of the body follows; it is no
    // failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout)
      throw UpdateFetchError("no data for " + std::to_string(limits.idle.count() / 1000) + " s from " + t.host);
    if (ec) throw UpdateFetchError(t.host + ": " + ec.message());
    // After the read, `size` is the room left over: 15536 left of 65536 means 50000 bytes arrived.
    const std::size_t n = piece.size() - parser.get().body().size;
    total += n;
    if (redirect) {
      if (total > kMaxDrain) break;  // the redirect's body is of no use; the connection closes anyway
      continue;
    }
    // Tested before the sink call, so the piece that crosses the limit is not delivered, though
    // earlier ones were. A maxBytes of 0 means no limit.
    if (limits.maxBytes && total > limits.maxBytes)
      throw UpdateFetchError("the answer is longer than " + std::to_string(limits.maxBytes) + " bytes");
    if (n) sink(std::string_view(piece.data(), n));
  }
  lowest.expires_never();
  co_return head;
}

const char* spaceName(AddressSpace s) {
  switch (s) {
    case AddressSpace::loopback: return "loopback";
    case AddressSpace::linkLocal: return "link-local";
    case AddressSpace::privateNet: return "private";
    case AddressSpace::open: break;
  }
  return "public";
}

// The spaces a redirect may lead into: those of the home address.
using Spaces = std::vector<AddressSpace>;

void checkSpaces(const Target& t, const tcp::resolver::results_type& endpoints, const Spaces& allowed);

// `allowed`: for a redirect, the spaces it may lead into besides the open internet.
asio::awaitable<Head> requestOnce(asio::any_io_executor ex, const Target& t, const FetchHeaders& headers,
                                  const UpdateFetchLimits& limits, const ChunkSink& sink, const Spaces* allowed) {
  auto endpoints = co_await resolveWithin(ex, t, limits.step);
  // Checked on the addresses actually dialled, so a name that resolves into the LAN is held back too.
  if (allowed) checkSpaces(t, endpoints, *allowed);
  boost::system::error_code ec;
  if (!t.tls) {
    beast::tcp_stream stream(ex);
    stream.expires_after(limits.step);
    // Takes the endpoints already resolved and checked above; a second lookup here could give
    // other addresses than those checked.
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) throw UpdateFetchError(timeoutText("connecting to", t, limits.step));
    if (ec) throw UpdateFetchError("could not connect to " + t.host + ": " + ec.message());
    auto head = co_await exchange(stream, t, headers, limits, sink);
    // The error code is ignored: the answer has been dealt with, and a peer that closed first is
    // no failure.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return head;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();  // the system trust store
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  // Only a host name goes into the TLS server name; the standard does not allow address literals
  // there. An error from make_address means that the host is a name. This must be set before the
  // handshake.
  boost::system::error_code addressEc;
  asio::ip::make_address(t.host, addressEc);
  if (addressEc && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
    throw UpdateFetchError("could not name " + t.host + " to TLS");
  // verify_peer alone accepts a trusted certificate for any host; this callback ties it to the one
  // asked for.
  stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(limits.step);
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw UpdateFetchError(timeoutText("connecting to", t, limits.step));
  if (ec) throw UpdateFetchError("could not connect to " + t.host + ": " + ec.message());
  lowest.expires_after(limits.step);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw UpdateFetchError(timeoutText("TLS with", t, limits.step));
  if (ec) throw UpdateFetchError("TLS with " + t.host + " failed: " + ec.message());
  auto head = co_await exchange(stream, t, headers, limits, sink);
  lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return head;
}

}  // namespace

namespace {

void checkSpaces(const Target& t, const tcp::resolver::results_type& endpoints, const Spaces& allowed) {
  for (const auto& e : endpoints) {
    const AddressSpace space = addressSpaceOf(e.endpoint().address());
    if (space == AddressSpace::open || std::find(allowed.begin(), allowed.end(), space) != allowed.end()) continue;
    throw UpdateFetchError("a redirect to " + t.host + " is refused: it leads into " + spaceName(space) +
                           " address space, where the update feed is not");
  }
}

}  // namespace

AddressSpace addressSpaceOf(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return addressSpaceOf(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    if (v6.is_loopback() || v6.is_unspecified()) return AddressSpace::loopback;
    const auto b = v6.to_bytes();
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressSpace::linkLocal;  // fe80::/10
    if ((b[0] & 0xfe) == 0xfc) return AddressSpace::privateNet;                 // fc00::/7
    return AddressSpace::open;
  }
  const auto v = address.to_v4().to_uint();
  if ((v >> 24) == 127 || (v >> 24) == 0) return AddressSpace::loopback;  // 0.0.0.0/8 reaches this host too
  if ((v >> 16) == 0xA9FE) return AddressSpace::linkLocal;                // 169.254/16
  if ((v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8) return AddressSpace::privateNet;
  return AddressSpace::open;
}

// Parameters are taken by value because a coroutine outlives the full expression that called it
// only if it owns them. Returning normally means a 200 whose body went to the sink in full.
asio::awaitable<void> httpFetch(asio::any_io_executor executor, std::string url, FetchHeaders headers,
                                UpdateFetchLimits limits, ChunkSink sink) {
  const std::string first = url;
  std::string current = url;
  FetchHeaders sent = std::move(headers);
  std::optional<Spaces> homeSpaces;
  // Counts requests, not redirects: a limit of 5 allows four redirects, and a fifth redirect
  // answer ends in the error below the loop.
  for (int i = 0; i < limits.maxRequests; ++i) {
    const Target target = targetOf(current);
    // Worked out at the first redirect and kept for later ones, so a fetch without redirects costs
    // no extra lookup. With no home set, the first URL serves as home.
    if (i > 0 && !homeSpaces) {
      homeSpaces.emplace();
      const Target home = targetOf(limits.home.empty() ? first : limits.home);
      boost::system::error_code literal;
      const auto address = asio::ip::make_address(home.host, literal);
      if (!literal) {
        homeSpaces->push_back(addressSpaceOf(address));
      } else {
        // A named local: the awaited result is no temporary of the co_await.
        const auto resolved = co_await resolveWithin(executor, home, limits.step);
        // A name may resolve to several addresses; the spaces of all of them count. Repeats do no
        // harm, as the list is only searched.
        for (const auto& h : resolved) homeSpaces->push_back(addressSpaceOf(h.endpoint().address()));
      }
    }
    // The null pointer leaves the first request unchecked, so the caller's own URL may point into
    // the LAN.
    Head head = co_await requestOnce(executor, target, sent, limits, sink, i > 0 ? &*homeSpaces : nullptr);
    if (head.status >= 300 && head.status <= 399) {
      if (head.locations == 0) throw UpdateFetchError(std::to_string(head.status) + " with no location");
      if (head.locations > 1) throw UpdateFetchError(std::to_string(head.status) + " with more than one location");
      auto base = urls::parse_absolute_uri(current);
      auto ref = urls::parse_uri_reference(*head.location);
      if (!base || !ref) throw UpdateFetchError(std::to_string(head.status) + " to an unreadable location");
      urls::url next;
      if (!urls::resolve(*base, *ref, next))
        throw UpdateFetchError(std::to_string(head.status) + " to an unreadable location");
      // Checked after resolving, since a relative location has no scheme until it takes the
      // base's.
      const std::string scheme(next.scheme());
      if (scheme != "http" && scheme != "https")
        throw UpdateFetchError("a redirect to " + scheme + ": is refused; only http and https are followed");
      current = std::string(next.buffer());
      // The caller's headers (a token among them) were meant for the first host only.
      sent.clear();
      continue;
    }
    if (head.status != 200) throw UpdateFetchError(std::to_string(head.status) + " from " + current);
    co_return;
  }
  throw UpdateFetchError("too many redirects from " + first);
}

}  // namespace kep
