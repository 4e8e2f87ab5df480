/*
 * Wraps the engine's HTTP API in coroutines that report a failed request by value. The request
 * methods percent-encode names and sources into the target, await engineHttp with their own limits
 * and judge status and body. streamConsumers passes the body to readStreamConsumers, which uses
 * parseConsumerAddress to separate outside viewers from loopback and own readers; streamCounts
 * reduces that result to totals. frameJpeg also reports a refused camera login through the
 * callback given at construction.
 */
#include "media/go2rtc_client.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "media/engine_http.h"
#include "nv_core/text/text.h"

namespace kep {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

bool isLoopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v4() && (a.to_v4().to_uint() >> 24) == 127;
}

std::string lower(std::string_view s) { return nv::text::lower(s); }

}  // namespace

std::optional<std::string> parseConsumerAddress(std::string_view text) {
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !blank(text[j])) ++j;
    if (j == i) break;
    std::string word(text.substr(i, j - i));
    // Advanced before the word is judged, since the continue below would otherwise repeat the same
    // word forever.
    i = j;
    if (word.starts_with('[')) {
      const auto close = word.find(']');
      if (close == std::string::npos) continue;
      // For "[::1]:5" the bracket closes at index 4, so the three characters "::1" remain.
      word = word.substr(1, close - 1);
    } else if (std::count(word.begin(), word.end(), ':') == 1) {
      // Exactly one colon means host and port; a bare IPv6 address has at least two and stays
      // whole.
      word = word.substr(0, word.find(':'));
    }
    if (lower(word).starts_with("::ffff:") && word.find('.') != std::string::npos) word = word.substr(7);
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(word, ec);
    if (!ec) return addr.to_string();
  }
  return std::nullopt;
}

std::optional<std::map<std::string, StreamConsumers>> readStreamConsumers(std::string_view body,
                                                                          const std::set<std::string>& own) {
  const auto json = nlohmann::ordered_json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  std::map<std::string, StreamConsumers> out;
  for (const auto& [name, value] : json.items()) {
    // A stream without a consumers array still gets an entry, with both counts zero.
    StreamConsumers c;
    if (value.is_object() && value.contains("consumers") && value["consumers"].is_array()) {
      const auto& list = value["consumers"];
      c.consumers = static_cast<int>(list.size());
      for (const auto& item : list) {
        // A consumer whose address is missing or unreadable stays non-local and therefore counts
        // as a viewer.
        bool local = false;
        if (item.is_object() && item.contains("remote_addr") && item["remote_addr"].is_string()) {
          if (auto addr = parseConsumerAddress(item["remote_addr"].get<std::string>())) {
            boost::system::error_code ec;
            const auto parsed = asio::ip::make_address(*addr, ec);
            local = (!ec && isLoopback(parsed)) || own.contains(*addr);
          }
        }
        if (!local) ++c.viewers;
      }
    }
    out[name] = c;
  }
  return out;
}

Go2rtcClient::Go2rtcClient(asio::any_io_executor executor, int apiPort, AuthFailure onAuthFailure)
    : executor_(std::move(executor)), port_(apiPort), onAuthFailure_(std::move(onAuthFailure)) {}

asio::awaitable<bool> Go2rtcClient::addStream(std::string name, std::string source) {
  try {
    // Encoding the whole source keeps its own "&" and "?" from splitting this query.
    const EngineHttpRequest req{"PUT", "/api/streams?name=" + queryComponent(name) + "&src=" + queryComponent(source),
                                "", ""};
    const EngineHttpLimits limits{.response = 10s, .body = 10s, .maxBody = 1024 * 1024};
    auto a = co_await engineHttp(executor_, port_, req, limits);
    co_return a.status >= 200 && a.status <= 299;
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::awaitable<bool> Go2rtcClient::removeStream(std::string name) {
  try {
    // Removal names the stream in "src", where adding used "name".
    const EngineHttpRequest req{"DELETE", "/api/streams?src=" + queryComponent(name), "", ""};
    const EngineHttpLimits limits{.response = 10s, .body = 10s, .maxBody = 1024 * 1024};
    auto a = co_await engineHttp(executor_, port_, req, limits);
    co_return a.status >= 200 && a.status <= 299;
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::awaitable<std::optional<std::string>> Go2rtcClient::frameJpeg(std::string name) {
  // Carried out of the try block, so that an exception from the callback is not taken for a failed
  // fetch.
  bool refused = false;
  try {
    const EngineHttpRequest req{"GET", "/api/frame.jpeg?src=" + queryComponent(name), "", ""};
    const EngineHttpLimits limits{.response = 10s, .body = 10s, .maxBody = 32 * 1024 * 1024};
    auto a = co_await engineHttp(executor_, port_, req, limits);
    if (a.status == 200) {
      const auto& b = a.body;
      // A JPEG begins with FF D8. A body that timed out is refused even if it begins that way, as
      // the picture would be incomplete.
      if (a.bodyTimedOut || b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF ||
          static_cast<unsigned char>(b[1]) != 0xD8)
        co_return std::nullopt;
      co_return std::move(a.body);
    }
    const std::string text = a.bodyTimedOut ? std::string() : utf8Replaced(a.body);
    refused = text.find("wrong user/pass") != std::string::npos;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (refused && onAuthFailure_) onAuthFailure_(name);
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::map<std::string, StreamConsumers>>> Go2rtcClient::streamConsumers(
    std::set<std::string> ownAddresses) {
  try {
    const EngineHttpRequest req{"GET", "/api/streams", "", ""};
    const EngineHttpLimits limits{.response = 3s, .body = 3s, .maxBody = 4 * 1024 * 1024};
    auto a = co_await engineHttp(executor_, port_, req, limits);
    // A list cut short by the time limit is dropped: partial counts could make a watched stream
    // look idle.
    if (a.status != 200 || a.bodyTimedOut) co_return std::nullopt;
    co_return readStreamConsumers(a.body, ownAddresses);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<std::map<std::string, int>>> Go2rtcClient::streamCounts() {
  // The empty address set does no harm here, because only the totals are used and not the viewers.
  auto all = co_await streamConsumers();
  // None means the engine gave no usable answer; an empty map means it has no streams.
  // Go2rtcSupervisor::liveUpdate treats the two differently.
  if (!all) co_return std::nullopt;
  std::map<std::string, int> out;
  for (const auto& [name, c] : *all) out[name] = c.consumers;
  co_return out;
}

asio::awaitable<Go2rtcAnswer> Go2rtcClient::webrtcAnswer(std::string name, std::string offer) {
  std::string failure;
  try {
    const EngineHttpRequest req{"POST", "/api/webrtc?src=" + queryComponent(name), std::move(offer), "application/sdp"};
    const EngineHttpLimits limits{.response = 15s, .body = 15s, .maxBody = 1024 * 1024};
    auto a = co_await engineHttp(executor_, port_, req, limits);
    // Caught just below, so an unfinished answer also ends as status 502.
    if (a.bodyTimedOut) throw EngineHttpError("the answer did not end within the time limit");
    // The engine's own status is passed on, so a refusal by the engine keeps its code and text.
    co_return Go2rtcAnswer{a.status, utf8Replaced(a.body)};
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Go2rtcAnswer{502, "media engine did not answer: " + failure};
}

}  // namespace kep
