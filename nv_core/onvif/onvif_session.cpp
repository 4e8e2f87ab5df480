#include "nv_core/onvif/onvif_session.h"

#include "nv_core/errors/app_error.h"
#include "nv_core/logging.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/async_util.h"
#include "nv_core/onvif/onvif_messages.h"
#include "nv_core/text/text.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdint>
#include <map>

namespace nv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::map<std::string, int>& learnedPorts() {
  static std::map<std::string, int> ports;
  return ports;
}

[[noreturn]] void noAnswer(const std::string& where, const boost::system::error_code& ec) {
  throw OnvifTransportError(std::nullopt, "no answer from " + where + " (" + ec.message() + ")");
}

bool hostHasPort(std::string_view host) {
  std::string text(host);
  if (!text::startsWith(text::lower(text), "http")) text = "http://" + text;
  const auto u = boost::urls::parse_uri(text);
  return u && u->has_port() && !u->port().empty();
}

}  // namespace

std::string scrubCameraText(std::string_view text, std::string_view password) {
  // A window a little wider than the limit spares a huge answer the pattern work; a secret that crosses the
  // limit lies whole inside the window, so it is hidden before the final cut.
  const std::size_t window = kScrubbedTextLimit + 512 + password.size();
  std::string out = redactSecrets(text.substr(0, std::min(text.size(), window)));
  if (!password.empty()) out = text::replaceAll(std::move(out), password, "<redacted>");
  if (out.size() > kScrubbedTextLimit || text.size() > window) out = text::cut(out, kScrubbedTextLimit - 3);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

asio::awaitable<HttpReply> httpPost(std::string url, std::string body, std::string contentType,
                                    std::chrono::milliseconds stepLimit) {
  const auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty()) throw OnvifTransportError(std::nullopt, "not an address: " + redactSecrets(url));
  const std::string host = u->host_address();
  const std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string target = std::string(u->encoded_target());
  if (target.empty()) target = "/";
  const std::string where = host + ":" + port;

  const auto ex = co_await asio::this_coro::executor;
  const auto addresses = co_await resolveHostAddresses(host, stepLimit);
  if (addresses.empty()) {
    throw OnvifTransportError(std::nullopt, "no answer from " + where + " (the name did not resolve)");
  }
  const std::uint16_t portNumber = u->has_port() ? u->port_number() : 80;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : addresses) endpoints.emplace_back(a, portNumber);

  beast::tcp_stream stream(ex);
  stream.expires_after(stepLimit);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kNoThrow);
  if (cec) noAnswer(where, cec);

  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, u->has_port() ? urlHost(host) + ":" + port : urlHost(host));
  req.set(http::field::content_type, contentType);
  req.set(http::field::user_agent, "Norvalight");
  req.set(http::field::connection, "close");
  req.body() = std::move(body);
  req.prepare_payload();
  stream.expires_after(stepLimit);
  auto [wec, written] = co_await http::async_write(stream, req, kNoThrow);
  if (wec) noAnswer(where, wec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kSoapAnswerLimit);
  parser.header_limit(16 * 1024);
  stream.expires_after(stepLimit);
  auto [rdec, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (rdec == http::error::body_limit) {
    throw OnvifTransportError(std::nullopt, "the answer from " + where + " is larger than 1 MiB");
  }
  if (rdec) noAnswer(where, rdec);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  auto res = parser.release();
  HttpReply reply{static_cast<int>(res.result_int()), std::move(res.body()), std::nullopt};
  if (const auto date = res.find(http::field::date); date != res.end()) reply.date = std::string(date->value());
  co_return reply;
}

asio::awaitable<std::vector<asio::ip::address>> resolveHostAddresses(std::string host,
                                                                     std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  // A bracketed IPv6 literal, as URLs write it, is still a literal.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  // The lookup runs on a resolver thread and a cancel only lands once it returns, so the limit is a race: the
  // lookup keeps its own state and may finish after the caller has given up on it.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex) {}
    tcp::resolver resolver;
    asio::steady_timer done;
    std::vector<asio::ip::address> addresses;
    bool finished = false;
  };
  const auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->done.expires_after(limit);
  lookup->resolver.async_resolve(host, "", [lookup](boost::system::error_code rec, tcp::resolver::results_type r) {
    if (!rec) {
      for (const auto& entry : r) {
        const auto a = entry.endpoint().address();
        if (std::find(lookup->addresses.begin(), lookup->addresses.end(), a) == lookup->addresses.end()) {
          lookup->addresses.push_back(a);
        }
      }
    }
    lookup->finished = true;
    lookup->done.cancel();
  });
  co_await lookup->done.async_wait(kNoThrow);
  if (!lookup->finished) {
    lookup->resolver.cancel();
    co_return std::vector<asio::ip::address>{};
  }
  co_return lookup->addresses;
}

asio::awaitable<bool> isPortOpen(std::vector<asio::ip::address> addresses, int port, std::chrono::milliseconds limit) {
  if (addresses.empty()) co_return false;
  const auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : addresses) endpoints.emplace_back(a, static_cast<unsigned short>(port));
  beast::tcp_stream stream(ex);
  stream.expires_after(limit);  // one limit for all the addresses, tried in turn
  auto [cec, ep] = co_await stream.async_connect(endpoints, kNoThrow);
  boost::system::error_code ignored;
  stream.socket().close(ignored);
  co_return !cec;
}

std::string rebaseServiceUrl(std::string_view advertised, std::string_view deviceAddress) {
  const auto a = boost::urls::parse_uri(advertised);
  const auto d = boost::urls::parse_uri(deviceAddress);
  if (!d) return std::string(advertised);
  if (a && a->host() == d->host() && a->port_number() == d->port_number() && a->has_port() == d->has_port()) {
    return std::string(advertised);
  }
  boost::urls::url out(*d);
  if (a) {
    out.set_encoded_path(a->encoded_path());
    if (a->has_query() && !a->encoded_query().empty())
      out.set_encoded_query(a->encoded_query());
    else
      out.remove_query();
    if (a->has_fragment() && !a->encoded_fragment().empty())
      out.set_encoded_fragment(a->encoded_fragment());
    else
      out.remove_fragment();
  }
  return std::string(out.buffer());
}

MediaLevel OnvifSession::mediaLevel() const {
  const bool m1 = !services.media1.empty(), m2 = !services.media2.empty();
  if (m1 && m2) return MediaLevel::both;
  if (m1) return MediaLevel::media1Only;
  if (m2) return MediaLevel::media2Only;
  return MediaLevel::none;
}

std::string OnvifSession::scrub(std::string_view t) const { return scrubCameraText(t, password); }

asio::awaitable<SoapAnswer> OnvifSession::call(std::string address, std::string bodyFragment, bool anonymous) const {
  std::string envelope =
      anonymous ? plainSoapEnvelope(bodyFragment) : signedSoapEnvelope(bodyFragment, clockOffset, password, username);
  co_return co_await postEnvelope(std::move(address), std::move(envelope));
}

asio::awaitable<SoapAnswer> OnvifSession::postEnvelope(std::string address, std::string envelope) const {
  const HttpReply reply = co_await httpPost(address, envelope, "application/soap+xml; charset=utf-8");
  std::optional<SoapAnswer> answer;
  try {
    answer = parseSoapAnswer(reply.body);
  } catch (const FormatError&) {
    if (reply.status != 200) {
      throw OnvifTransportError(reply.status,
                                "HTTP " + std::to_string(reply.status) + " from " + redactSecrets(address));
    }
    throw;
  }
  if (auto fault = soapFaultText(*answer)) throw SoapFault(reply.status, *fault);
  if (reply.status != 200) {
    throw OnvifTransportError(reply.status, "HTTP " + std::to_string(reply.status) + " from " + redactSecrets(address));
  }
  co_return std::move(*answer);
}

asio::awaitable<SoapAnswer> OnvifSession::callDeviceUnsignedFirst(std::string body) const {
  std::exception_ptr anonymousError;
  try {
    co_return co_await call(deviceAddress, body, true);
  } catch (...) {
    anonymousError = std::current_exception();
  }
  if (username.empty() || !isOnvifAuthFailure(anonymousError)) std::rethrow_exception(anonymousError);
  co_return co_await call(deviceAddress, body, false);
}

namespace {

void applyServices(OnvifSession& s, const std::vector<ServiceEntry>& entries) {
  for (const auto& e : entries) {
    const std::string at = rebaseServiceUrl(e.address, s.deviceAddress);
    if (e.namespaceUri == ns::device)
      s.services.device = at;
    else if (e.namespaceUri == ns::media)
      s.services.media1 = at;
    else if (e.namespaceUri == ns::media2)
      s.services.media2 = at;
    else if (e.namespaceUri == ns::imaging)
      s.services.imaging = at;
    else if (e.namespaceUri == ns::ptz)
      s.services.ptz = at;
    else if (e.namespaceUri == ns::events)
      s.services.events = at;
    else if (e.namespaceUri == ns::recording)
      s.services.recording = at;
    else if (e.namespaceUri == ns::replay)
      s.services.replay = at;
    else if (e.namespaceUri == ns::search)
      s.services.search = at;
  }
}

asio::awaitable<void> openSteps(OnvifSession& s) {
  const auto sent = std::chrono::system_clock::now();
  const SoapAnswer clock = co_await s.call(s.deviceAddress, getSystemDateAndTimeBody(), true);
  s.reachedCamera = true;
  if (auto t = readClockTime(clock.body)) {
    const auto received = std::chrono::system_clock::now();
    const auto mid = sent + (received - sent) / 2;
    s.clockOffset = std::chrono::round<std::chrono::seconds>(*t - mid);
  }
  s.services.device = s.deviceAddress;

  std::vector<ServiceEntry> listed;
  try {
    const SoapAnswer answer = co_await s.callDeviceUnsignedFirst(getServicesBody());
    listed = readServices(answer);
  } catch (...) {
    listed.clear();
  }
  if (!listed.empty()) {
    applyServices(s, listed);
    s.services.device = s.deviceAddress;
    co_return;
  }
  const SoapAnswer answer = co_await s.callDeviceUnsignedFirst(getCapabilitiesBody());
  const auto caps = readCapabilities(answer);
  const auto rebase = [&](const std::string& a) { return a.empty() ? a : rebaseServiceUrl(a, s.deviceAddress); };
  s.services.media1 = rebase(caps.media);
  s.services.imaging = rebase(caps.imaging);
  s.services.ptz = rebase(caps.ptz);
  s.services.events = rebase(caps.events);
}

struct Attempt {
  OnvifSessionPtr session;
  PortFailure failure;
};

asio::awaitable<Attempt> openOnvifAt(std::string address, std::string username, std::string password) {
  auto s = std::make_shared<OnvifSession>();
  s->host = address;
  s->deviceAddress = "http://" + address + "/onvif/device_service";
  s->username = username;
  s->password = password;
  std::exception_ptr error;
  try {
    co_await openSteps(*s);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return Attempt{s, {}};
  co_return Attempt{nullptr,
                    PortFailure{error, s->scrub(errorText(error)), s->reachedCamera && isOnvifAuthFailure(error)}};
}

}  // namespace

asio::awaitable<OnvifSessionPtr> connectOnvif(std::string host, std::string username, std::string password) {
  const auto scrub = [&](std::string_view t) { return scrubCameraText(t, password); };
  const std::string shownHost = scrub(host);
  if (hostHasPort(host)) {
    auto a = co_await openOnvifAt(host, username, password);
    if (a.session) co_return a.session;
    throw OnvifConnectFailure::fromAttempts(shownHost, {}, a.failure);
  }

  auto& learned = learnedPorts();
  if (auto it = learned.find(host); it != learned.end()) {
    const int port = it->second;
    auto a = co_await openOnvifAt(onvifHostPort(host, port), username, password);
    if (a.session) co_return a.session;
    if (a.failure.authRejected) throw OnvifConnectFailure::fromAttempts(shownHost, {port}, a.failure);
    learned.erase(host);
    coreLog("ONVIF port " + std::to_string(port) + " no longer answers on " + shownHost + " -> " + a.failure.errorText);
  }

  // A name is resolved once, with its own limit, and its addresses are searched as a literal's would be.
  const auto addresses = co_await resolveHostAddresses(host);
  if (addresses.empty()) coreLog("ONVIF: " + shownHost + " could not be resolved within 3 s; trying port 80 only");
  std::vector<std::function<asio::awaitable<bool>()>> tests;
  for (int port : candidatePorts()) {
    tests.push_back([addresses, port]() { return isPortOpen(addresses, port); });
  }
  const auto open = co_await gatherAll<bool>(std::move(tests), false);
  std::vector<int> tryList;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (open[i]) tryList.push_back(candidatePorts()[i]);
  }
  if (tryList.empty()) tryList.push_back(80);

  PortFailure last;
  for (int port : tryList) {
    auto a = co_await openOnvifAt(onvifHostPort(host, port), username, password);
    if (a.session) {
      learnedPorts()[host] = port;
      co_return a.session;
    }
    coreLog("ONVIF connect failed on " + shownHost + ":" + std::to_string(port) + " -> " + a.failure.errorText);
    if (a.failure.authRejected) throw OnvifConnectFailure::fromAttempts(shownHost, tryList, a.failure);
    last = std::move(a.failure);
  }
  throw OnvifConnectFailure::fromAttempts(shownHost, tryList, last);
}

void rethrowSignInRefusal(const OnvifSession& session, std::string_view host, std::exception_ptr error) {
  if (!isOnvifAuthFailure(error)) std::rethrow_exception(error);
  throw OnvifConnectFailure::fromAttempts(session.scrub(host), {},
                                          PortFailure{error, session.scrub(errorText(error)), true});
}

std::optional<int> learnedOnvifPort(const std::string& host) {
  const auto it = learnedPorts().find(host);
  if (it == learnedPorts().end()) return std::nullopt;
  return it->second;
}

void forgetLearnedOnvifPorts() { learnedPorts().clear(); }

}  // namespace nv
