/*
 * Performs one HTTP exchange with a loopback port as a coroutine, and supplies the text helpers
 * its callers need for queries and answers. engineHttp awaits exchange and turns its system errors
 * into EngineHttpError. The two share a step string that exchange advances, so a timeout message
 * can name the phase it struck. Connecting, waiting for the header and reading the body each get a
 * fresh deadline on the same stream.
 */
#include "media/engine_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace kep {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The exchange itself, without a try block: GCC 12 destroys coroutine locals of a try block that spans a
// suspension unsoundly. `step` says how far it came.
asio::awaitable<EngineHttpAnswer> exchange(asio::any_io_executor executor, int port, const EngineHttpRequest& request,
                                           EngineHttpLimits limits, std::shared_ptr<std::string> step) {
  // Copied into the coroutine frame, so nothing after the first suspension depends on the caller's
  // request object.
  const std::string method = request.method, target = request.target, body = request.body,
                    contentType = request.contentType;
  beast::tcp_stream stream(executor);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  EngineHttpAnswer answer;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  // A POST or PUT without a body still passes through here, so that it carries a Content-Length of
  // 0.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.maxBody);
  boost::system::error_code ec;

  stream.expires_after(limits.connect);
  co_await stream.async_connect(endpoint, asio::use_awaitable);
  *step = "waiting for the answer";
  // One deadline covers both sending the request and receiving the header.
  stream.expires_after(limits.response);
  co_await http::async_write(stream, req, asio::use_awaitable);
  // The header is read on its own so that status and content type are already saved if the body
  // then times out.
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  answer.status = static_cast<int>(parser.get().result_int());
  answer.contentType = std::string(parser.get()[http::field::content_type]);

  *step = "reading the answer";
  stream.expires_after(limits.body);
  // The error goes into ec instead of being thrown, which keeps the part of the body that arrived.
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  answer.body = parser.get().body();
  if (ec == beast::error::timeout) {
    answer.bodyTimedOut = true;
  } else if (ec == http::error::body_limit) {
    // Not a system_error, so it passes the handler in engineHttp with its text unchanged.
    throw EngineHttpError("the answer is longer than " + std::to_string(limits.maxBody) + " bytes");
  } else if (ec && ec != http::error::end_of_stream) {
    throw boost::system::system_error(ec);
  }
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  co_return answer;
}

}  // namespace

asio::awaitable<EngineHttpAnswer> engineHttp(asio::any_io_executor executor, int port, const EngineHttpRequest& request,
                                             EngineHttpLimits limits) {
  // Shared, so the last phase can still be read after exchange has ended by throwing.
  auto step = std::make_shared<std::string>("connecting");
  std::optional<EngineHttpAnswer> answer;
  std::optional<EngineHttpError> failure;
  try {
    answer = co_await exchange(executor, port, request, limits, step);
  } catch (const boost::system::system_error& e) {
    // A connect that runs out of time reads "no answer within the time limit while connecting".
    failure.emplace(e.code() == beast::error::timeout ? "no answer within the time limit while " + *step
                                                      : e.code().message());
  }
  if (failure) throw *failure;
  co_return std::move(*answer);
}

std::string utf8Replaced(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    // The lead byte's high bits give the length: 0xE2 shifted right by 4 is 14, so 3 bytes. A
    // stray continuation byte gives 0 and is malformed.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(b[i + k]);
      if ((d >> 6) != 2) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed too.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a valid character right after a bad byte is not lost. A
      // cut-off E2 82 gives two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string queryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The unsigned loop variable matters: std::isalnum and the hex index must not see a negative
    // value.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // A literal "+" becomes "%2B", which keeps it apart from a blank; "é" becomes "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kep
