#include "nv_core/rtsp/rtsp_probe.h"

#include "nv_core/net/url_credentials.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cctype>
#include <memory>
#include <optional>

#include "nv_core/text/text.h"

namespace nv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Runs `onExpiry` when the time limit passes before the guard is dropped. The flag keeps a handler that was
// already queued from touching what the guard protected once the guard is gone.
class Deadline {
 public:
  template <class F>
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit, F onExpiry)
      : timer_(ex), alive_(std::make_shared<bool>(true)) {
    timer_.expires_after(limit);
    timer_.async_wait([alive = alive_, f = std::move(onExpiry)](boost::system::error_code ec) {
      if (!ec && *alive) f();
    });
  }
  ~Deadline() {
    *alive_ = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
};

// One TCP connection for one or two requests.
class RtspConnection {
 public:
  RtspConnection(const asio::any_io_executor& ex, std::chrono::milliseconds limit) : socket_(ex), limit_(limit) {}

  asio::awaitable<bool> open(const std::string& host, std::uint16_t port) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    Deadline deadline(ex, limit_, [&] {
      resolver.cancel();
      boost::system::error_code ignored;
      socket_.close(ignored);
    });
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kNoThrow);
    if (rec) co_return false;
    auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, kNoThrow);
    co_return !cec;
  }

  // The answer to one request: what arrived until it was complete, passed the size limit, the peer closed,
  // the socket failed or the time limit ended. None when the request could not be sent.
  asio::awaitable<std::optional<std::string>> request(const std::string& text) {
    if (closed_ || !socket_.is_open()) co_return std::nullopt;
    const auto ex = co_await asio::this_coro::executor;
    auto [wec, written] = co_await asio::async_write(socket_, asio::buffer(text), kNoThrow);
    if (wec) {
      closed_ = true;
      co_return std::nullopt;
    }
    std::string buffer;
    bool timedOut = false;
    Deadline deadline(ex, limit_, [&] {
      timedOut = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
    std::array<char, 4096> chunk{};
    while (!rtspAnswerComplete(buffer) && buffer.size() <= kRtspAnswerLimit) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kNoThrow);
      buffer.append(chunk.data(), n);
      if (rec) {
        if (!timedOut) closed_ = true;  // closed by the peer, or a socket error
        break;
      }
    }
    co_return buffer;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  std::chrono::milliseconds limit_;
  bool closed_ = false;
};

std::string_view trimmed(std::string_view s) { return nv::text::trim(s); }

asio::awaitable<RtspProbeVerdict> probe(std::string url, std::chrono::milliseconds timeout) {
  auto parsed = boost::urls::parse_uri_reference(url);
  std::string withoutUserinfo;
  if (!parsed) {
    // A password with a raw "%" makes the whole URL unparsable; the rest of it may be fine. The userinfo ends
    // at the last at sign, as the credential helpers read it.
    const auto schemeEnd = url.find("://");
    const auto at = url.rfind('@');
    if (schemeEnd != std::string::npos && at != std::string::npos && at > schemeEnd) {
      withoutUserinfo = url.substr(0, schemeEnd + 3) + url.substr(at + 1);
      parsed = boost::urls::parse_uri_reference(withoutUserinfo);
    }
  }
  if (!parsed || parsed->host_address().empty()) co_return RtspProbeVerdict::absent;
  boost::urls::url requestUrl(*parsed);
  requestUrl.remove_userinfo();
  const std::string target(requestUrl.buffer());
  const std::string host(parsed->host_address());
  const std::uint16_t port = parsed->has_port() ? parsed->port_number() : 554;
  if (parsed->has_port() && port == 0) co_return RtspProbeVerdict::absent;
  const auto [username, password] = splitUserInfo(url);

  const auto ex = co_await asio::this_coro::executor;
  RtspConnection first(ex, timeout);
  if (!co_await first.open(host, port)) co_return RtspProbeVerdict::absent;

  // The first request carries no credentials: they go only to a camera that asks for them.
  const auto answer = co_await first.request(rtspDescribeRequest(target, 1, std::nullopt));
  if (!answer) {
    first.close();
    co_return RtspProbeVerdict::absent;
  }
  RtspProbeVerdict verdict = classifyRtspAnswer(*answer);
  if (verdict != RtspProbeVerdict::ambiguous || username.empty()) {
    first.close();
    co_return verdict;
  }
  std::optional<std::string> authorization;
  if (const auto challenge = readDigestChallenge(*answer)) {
    authorization = digestAuthorization(*challenge, username, password, target, makeClientNonce());
  } else if (offersBasicAuth(*answer)) {
    authorization = basicAuthorization(username, password);
  }
  if (!authorization) {
    first.close();
    co_return verdict;
  }
  const std::string retry = rtspDescribeRequest(target, 2, authorization);
  auto second = co_await first.request(retry);
  if (!second || trimmed(*second).empty()) {
    // Many cameras hang up after a 401: ask once more on a fresh connection.
    first.close();
    RtspConnection again(ex, timeout);
    second.reset();
    if (co_await again.open(host, port)) second = co_await again.request(retry);
    again.close();
  }
  first.close();
  // Silence after our credentials says no more than the 401 did.
  if (second && !trimmed(*second).empty()) verdict = classifyRtspAnswer(*second);
  co_return verdict;
}

}  // namespace

asio::awaitable<RtspProbeVerdict> probeRtspPath(std::string url, std::chrono::milliseconds timeout) {
  try {
    co_return co_await probe(std::move(url), timeout);
  } catch (const std::exception&) {
    co_return RtspProbeVerdict::absent;  // e.g. out of memory or a resolver failure: never thrown to callers
  }
}

}  // namespace nv
