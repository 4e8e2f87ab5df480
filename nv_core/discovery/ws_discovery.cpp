#include "nv_core/discovery/ws_discovery.h"

#include "nv_core/logging.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/onvif_messages.h"
#include "nv_core/onvif/onvif_session.h"
#include "nv_core/onvif/soap.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>

namespace nv {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDatagramLimit = 65536;
constexpr const char* kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

std::string errorWords(const boost::system::error_code& ec) { return ec.message(); }

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80)
      n = 0;
    else if ((c >> 5) == 0x6)
      n = 1;
    else if ((c >> 4) == 0xE)
      n = 2;
    else if ((c >> 3) == 0x1E)
      n = 3;
    else
      return false;
    if (n > 0 && i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

// A SOAP fault counts: a camera that wants a sign-in even for its clock faults, declaring only the envelope and
// error namespaces. A bare HTTP 401, a web page or other XML does not: any web server can send those.
bool answersAsOnvif(std::string_view body) {
  SoapAnswer answer;
  try {
    answer = parseSoapAnswer(body);
  } catch (const std::exception&) {
    return false;
  }
  const std::string envelopeNs = xml::namespaceOf(answer.envelope);
  if (envelopeNs != ns::soap12 && envelopeNs != kSoap11) return false;
  const auto payload = answer.payload();
  return xml::is(payload, ns::device, "GetSystemDateAndTimeResponse") || xml::is(payload, envelopeNs.c_str(), "Fault");
}

namespace {

struct Pass {
  explicit Pass(const asio::any_io_executor& ex) : socket(ex), repeat(ex), window(ex) {}
  udp::socket socket;
  asio::steady_timer repeat;
  asio::steady_timer window;
  std::vector<DiscoveredCamera> cameras;
  bool sent = false;
  std::optional<DiscoveryFailure> failure;

  void record(const DiscoveredCamera& c) {
    auto it = std::find_if(cameras.begin(), cameras.end(), [&](const auto& k) { return k.ip == c.ip; });
    if (it != cameras.end())
      *it = c;
    else
      cameras.push_back(c);
  }

  void refused(const boost::system::error_code& ec) {
    if (!failure) failure = DiscoveryFailure::from(DiscoveryStage::send, ec);
    coreLog("ws-discovery: the system refused the probe: " + errorWords(ec));
  }

  void send() {
    static const std::string probe = wsDiscoveryProbeMessage();
    boost::system::error_code ec;
    const auto n =
        socket.send_to(asio::buffer(probe), udp::endpoint(asio::ip::make_address_v4("239.255.255.250"), 3702), 0, ec);
    if (ec)
      refused(ec);
    else if (n > 0)
      sent = true;
  }
};

asio::awaitable<void> receiveAnswers(std::shared_ptr<Pass> pass) {
  std::string buffer(kDatagramLimit, '\0');
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await pass->socket.async_receive_from(asio::buffer(buffer), sender, kNoThrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !pass->socket.is_open()) co_return;
    if (ec) {
      pass->refused(ec);
      continue;
    }
    for (const auto& c : parseProbeMatches(std::string_view(buffer.data(), n), sender.address().to_string())) {
      pass->record(c);
    }
  }
}

}  // namespace

asio::awaitable<std::vector<DiscoveredCamera>> discoverOnvifCameras() {
  const auto ex = co_await asio::this_coro::executor;
  auto pass = std::make_shared<Pass>(ex);
  boost::system::error_code ec;
  pass->socket.open(udp::v4(), ec);
  if (!ec) pass->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    coreLog("ws-discovery: " + DiscoveryFailure::from(DiscoveryStage::bind, ec).text() + "; no probe sent");
    co_return std::vector<DiscoveredCamera>{};
  }
  asio::co_spawn(ex, receiveAnswers(pass), asio::detached);
  pass->send();
  pass->repeat.expires_after(kDiscoveryRepeat);
  pass->repeat.async_wait([pass](boost::system::error_code e) {
    if (!e && pass->socket.is_open()) pass->send();
  });
  pass->window.expires_after(kDiscoveryWindow);
  co_await pass->window.async_wait(kNoThrow);
  pass->repeat.cancel();
  pass->socket.close(ec);
  if (!pass->sent && pass->failure) {
    coreLog("ws-discovery: the probe never left this device (" + pass->failure->text() + ")");
  } else if (pass->sent) {
    coreLog("ws-discovery: " + std::to_string(pass->cameras.size()) + " camera(s) answered in 4000 ms");
  } else {
    coreLog("ws-discovery: no probe went out, and no error was reported");
  }
  co_return pass->cameras;
}

asio::awaitable<std::optional<DiscoveredCamera>> confirmByDirectProbe(std::string host,
                                                                      std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) co_return std::nullopt;
  const auto ex = co_await asio::this_coro::executor;
  struct Probe {
    explicit Probe(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    udp::socket socket;
    asio::steady_timer timer;
    std::optional<DiscoveredCamera> found;
    bool done = false;
  };
  auto p = std::make_shared<Probe>(ex);
  p->socket.open(udp::v4(), ec);
  if (!ec) p->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    coreLog("confirm " + host + ": no socket for a direct WS-Discovery probe: " + errorWords(ec));
    co_return std::nullopt;
  }
  const auto finish = [p] {
    if (p->done) return;
    p->done = true;
    p->timer.cancel();
    boost::system::error_code ignored;
    p->socket.close(ignored);
  };
  asio::co_spawn(
      ex,
      [p, host, finish]() -> asio::awaitable<void> {
        std::string buffer(kDatagramLimit, '\0');
        while (!p->done) {
          udp::endpoint sender;
          auto [rec, n] = co_await p->socket.async_receive_from(asio::buffer(buffer), sender, kNoThrow);
          if (p->done) co_return;
          if (rec) {
            coreLog("confirm " + host + ": direct WS-Discovery probe refused: " + errorWords(rec));
            finish();
            co_return;
          }
          if (auto c = directProbeAnswer(std::string_view(buffer.data(), n), sender.address().to_string(), host)) {
            p->found = std::move(c);
            finish();
          }
        }
      },
      asio::detached);
  const std::string probe = wsDiscoveryProbeMessage();
  p->socket.send_to(asio::buffer(probe), udp::endpoint(address, 3702), 0, ec);
  if (ec) {
    coreLog("confirm " + host + ": direct WS-Discovery probe not sent: " + errorWords(ec));
    finish();
    co_return std::nullopt;
  }
  p->timer.expires_after(timeout);
  co_await p->timer.async_wait(kNoThrow);
  finish();
  co_return p->found;
}

std::vector<int> deviceServicePorts(std::optional<int> openPort) {
  std::vector<int> ports;
  if (openPort && *openPort != 554) ports.push_back(*openPort);
  for (int p : {80, 8000, 8899}) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

asio::awaitable<std::optional<DiscoveredCamera>> confirmByDeviceService(std::string host, std::optional<int> openPort,
                                                                        std::chrono::milliseconds timeout) {
  const std::string body = plainSoapEnvelope(getSystemDateAndTimeBody());
  for (int port : deviceServicePorts(openPort)) {
    const std::string url = "http://" + joinHostPort(host, port) + "/onvif/device_service";
    std::optional<HttpReply> reply;
    try {
      reply = co_await httpPost(url, body, "application/soap+xml; charset=utf-8", timeout);
    } catch (...) {
      reply.reset();
    }
    if (!reply || !validUtf8(reply->body)) continue;
    if (answersAsOnvif(reply->body)) {
      DiscoveredCamera c;
      c.ip = host;
      c.serviceUrl = url;
      c.verified = true;
      co_return c;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<DiscoveredCamera>> confirmOnvifHost(std::string host, ConfirmOptions options) {
  if (auto c = co_await confirmByDirectProbe(host, options.probeTimeout)) co_return c;
  if (auto c = co_await confirmByDeviceService(host, options.openPort, options.httpTimeout)) co_return c;
  coreLog("confirm " + host + ": no WS-Discovery or ONVIF device-service answer, left unconfirmed");
  co_return std::nullopt;
}

}  // namespace nv
