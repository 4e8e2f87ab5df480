// The one HTTP exchange of the maker clients: a fresh connection per request, closed at its end; 5 s to connect
// and between bytes, 8 s for the whole answer, at most 1 MiB of it; no redirect is followed.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/rand.h>

#include "cameras/vendor_lockout.h"
#include "nv_core/onvif/onvif_session.h"
#include "nv_core/text/text.h"
#include "nv_core/rtsp/rtsp_answer.h"
#include "vendor/vendor_client.h"

namespace kep {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

VendorExchangeLimits& limits() {
  static VendorExchangeLimits l;
  return l;
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += n + 1;
  }
  return true;
}

struct Sent {
  int status = 0;
  std::string body;
  std::vector<std::string> challenges;  // every www-authenticate value, in order
};

std::string cnonce() {
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) return nv::makeClientNonce();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

asio::awaitable<Sent> sendOnce(const boost::urls::url& u, const VendorRequest& r,
                               const std::optional<std::string>& authorization) {
  const VendorExchangeLimits lim = limits();
  const std::string host = u.host_address();
  const std::uint16_t port = u.has_port() ? u.port_number() : 80;
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const auto addresses = co_await nv::resolveHostAddresses(host, lim.connect);
  if (addresses.empty()) throw VendorTransportError(where + ": the name did not resolve", false);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : addresses) endpoints.emplace_back(a, port);

  const auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(lim.connect);
  if (auto [ec, ep] = co_await stream.async_connect(endpoints, kNoThrow); ec) {
    if (ec == beast::error::timeout)
      throw VendorTransportError(where + ": no connection within " + std::to_string(lim.connect.count() / 1000) + " s",
                                 true);
    throw VendorTransportError(where + ": " + ec.message(), false);
  }

  const http::verb verb = http::string_to_verb(r.method);
  if (verb == http::verb::unknown) throw std::invalid_argument("unknown HTTP method " + r.method);
  std::string target(u.encoded_target());
  if (target.empty()) target = "/";
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, std::string(u.encoded_authority()));
  req.set(http::field::user_agent, "Norvalight");
  req.set(http::field::connection, "close");
  if (authorization) req.set(http::field::authorization, *authorization);
  if (r.body) {
    req.set(http::field::content_type, r.contentType.value_or("application/json"));
    req.body() = *r.body;
  }
  req.prepare_payload();

  const auto deadline = std::chrono::steady_clock::now() + lim.answer;
  const auto timeLeft = [&]() -> std::chrono::milliseconds {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::min(lim.idle, left);
  };
  const auto late = [&]() {
    return VendorTransportError(where + ": no answer within " + std::to_string(lim.answer.count() / 1000) + " s", true);
  };
  stream.expires_after(timeLeft());
  if (auto [ec, n] = co_await http::async_write(stream, req, kNoThrow); ec) {
    if (ec == beast::error::timeout) throw late();
    throw VendorTransportError(where + ": " + ec.message(), false);
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(lim.maxBody);
  while (!parser.is_done()) {
    const auto left = timeLeft();
    if (left.count() <= 0) throw late();
    stream.expires_after(left);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
    if (ec == http::error::body_limit) throw std::runtime_error(where + ": the camera's answer passed 1 MiB");
    if (ec == beast::error::timeout) throw late();
    if (ec == http::error::end_of_stream && parser.is_header_done() && !parser.is_done() && !parser.content_length()) {
      break;  // an answer that ends with the connection
    }
    if (ec && ec != http::error::header_limit) {
      if (ec.category() == asio::error::get_system_category() || ec.category() == asio::error::get_misc_category() ||
          ec == http::error::end_of_stream)
        throw VendorTransportError(where + ": " + ec.message(), false);
      throw std::runtime_error(where + ": unreadable answer (" + ec.message() + ")");
    }
    if (ec) throw std::runtime_error(where + ": the answer's header is too long");
  }
  Sent out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  const auto [from, to] = res.equal_range(http::field::www_authenticate);
  for (auto it = from; it != to; ++it) out.challenges.emplace_back(it->value());
  out.body = std::move(res.body());
  if (!validUtf8(out.body)) throw std::runtime_error(where + ": the answer is not UTF-8 text");
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

VendorResponse responseOf(Sent s) {
  VendorResponse r;
  r.status = s.status;
  r.body = std::move(s.body);
  if (!s.challenges.empty()) r.wwwAuthenticate = s.challenges.front();
  return r;
}

// The Digest challenge to answer among those offered: SHA-256 before MD5.
std::optional<std::string> digestAuthorizationFor(const std::vector<std::string>& challenges,
                                                  const std::string& username, const std::string& password,
                                                  const std::string& method, const std::string& uri) {
  std::optional<std::string> md5;
  const std::string nonce = cnonce();
  for (const auto& c : challenges) {
    if (!isDigestChallenge(c)) continue;
    auto answer = digestAnswer(c, username, password, method, uri, nonce);
    if (!answer) continue;
    if (nv::text::contains(nv::text::lower(c), "sha-256")) return answer;
    if (!md5) md5 = std::move(answer);
  }
  return md5;
}

// A www-authenticate value that offers the Basic scheme, also as one of several challenges in one value.
bool isBasicChallenge(std::string_view c) {
  const std::string t = nv::text::lower(c);
  for (std::size_t at = t.find("basic"); at != std::string::npos; at = t.find("basic", at + 1)) {
    const bool starts = at == 0 || t[at - 1] == ' ' || t[at - 1] == ',';
    const bool ends = at + 5 == t.size() || t[at + 5] == ' ' || t[at + 5] == ',';
    if (starts && ends) return true;
  }
  return false;
}

asio::awaitable<VendorResponse> exchange(std::optional<std::string> username, std::optional<std::string> password,
                                         VendorSignIn signIn, VendorRequest r) {
  // Makers' CGI keys carry brackets ("Lighting_V2[0][0][1].Mode"), which a URL's path and query may not hold
  // as they are: they go percent-encoded.
  if (const auto authority = r.url.find("://"); authority != std::string::npos) {
    const auto pathAt = r.url.find('/', authority + 3);
    if (pathAt != std::string::npos) {
      std::string tail;
      for (char c : std::string_view(r.url).substr(pathAt)) {
        if (c == '[')
          tail += "%5B";
        else if (c == ']')
          tail += "%5D";
        else
          tail.push_back(c);
      }
      r.url = r.url.substr(0, pathAt) + tail;
    }
  }
  const auto parsed = boost::urls::parse_uri(r.url);
  if (!parsed || parsed->scheme() != "http" || parsed->host().empty() || parsed->has_userinfo())
    throw std::invalid_argument("not a plain http address of a camera");
  const boost::urls::url u(*parsed);
  const bool hasUser = username && !username->empty();

  if (const auto left = VendorLockout::remaining(r.url)) {
    VendorResponse locked;
    locked.status = 403;
    locked.body = "the camera refused a sign-in and is left alone for another " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*left).count()) +
                  " s, until it recovers";
    co_return locked;
  }
  Sent first = co_await sendOnce(u, r, std::nullopt);
  if (first.status == 403) {
    VendorLockout::lock(r.url);
    co_return responseOf(std::move(first));
  }
  if (first.status != 401 || !hasUser) co_return responseOf(std::move(first));

  const std::string pass = password.value_or("");
  std::optional<std::string> authorization;
  const bool digest = std::any_of(first.challenges.begin(), first.challenges.end(),
                                  [](const std::string& c) { return isDigestChallenge(c); });
  if (digest) {
    const std::string uri = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
    authorization = digestAuthorizationFor(first.challenges, *username, pass, r.method, uri);
    // A challenge the hub cannot answer: no credentials go out, and the refusal stands as it came.
    if (!authorization) co_return responseOf(std::move(first));
  } else {
    // The password goes in the clear only to a camera that asks for Basic, and never where the maker's profile
    // says its cameras speak Digest: a 401 without a challenge, or with a Basic one then, is a refusal as it came.
    const bool basicAsked = std::any_of(first.challenges.begin(), first.challenges.end(),
                                        [](const std::string& c) { return isBasicChallenge(c); });
    if (!basicAsked || signIn == VendorSignIn::digestOnly) co_return responseOf(std::move(first));
    authorization = nv::basicAuthorization(*username, pass);
  }
  Sent second = co_await sendOnce(u, r, authorization);
  if (second.status == 401 || second.status == 403) VendorLockout::lock(r.url);
  co_return responseOf(std::move(second));
}

}  // namespace

void setVendorExchangeLimits(VendorExchangeLimits l) { limits() = l; }
VendorExchangeLimits vendorExchangeLimits() { return limits(); }

VendorHttp vendorExchange(std::optional<std::string> username, std::optional<std::string> password,
                          VendorSignIn signIn) {
  return [username = std::move(username), password = std::move(password), signIn](VendorRequest r) {
    return exchange(username, password, signIn, std::move(r));
  };
}

asio::awaitable<std::string> defaultVendorPost(std::string url, std::string body) {
  VendorRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.contentType = "application/json";
  const VendorHttp http = vendorExchange(std::nullopt, std::nullopt);
  const VendorResponse answer = co_await http(std::move(r));
  co_return answer.body;
}

}  // namespace kep
