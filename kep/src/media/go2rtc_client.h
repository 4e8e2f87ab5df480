#pragma once

// The hub's client of the media engine's local API. It never throws: a failure is false, none, or an answer
// with status 502.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kep {

struct Go2rtcAnswer {
  int status = 0;
  std::string body;
};

struct StreamConsumers {
  int consumers = 0;  // everything the engine serves the stream to
  int viewers = 0;    // those that are neither this hub nor a loopback reader
  bool operator==(const StreamConsumers&) const = default;
};

// The address in an engine consumer's "remote_addr" ("1.2.3.4:5", "[::1]:5", or words around one).
std::optional<std::string> parseConsumerAddress(std::string_view text);
// Reads the engine's GET /api/streams answer; none when it is not a JSON object.
std::optional<std::map<std::string, StreamConsumers>> readStreamConsumers(std::string_view body,
                                                                          const std::set<std::string>& ownAddresses);

class Go2rtcClient {
 public:
  using AuthFailure = std::function<void(const std::string& streamName)>;

  Go2rtcClient(boost::asio::any_io_executor executor, int apiPort, AuthFailure onAuthFailure = {});

  boost::asio::awaitable<bool> addStream(std::string name, std::string source);
  boost::asio::awaitable<bool> removeStream(std::string name);
  boost::asio::awaitable<std::optional<std::string>> frameJpeg(std::string name);
  boost::asio::awaitable<std::optional<std::map<std::string, StreamConsumers>>> streamConsumers(
      std::set<std::string> ownAddresses = {});
  boost::asio::awaitable<std::optional<std::map<std::string, int>>> streamCounts();
  boost::asio::awaitable<Go2rtcAnswer> webrtcAnswer(std::string name, std::string offer);

  int apiPort() const noexcept { return port_; }
  std::string baseUri() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::any_io_executor executor_;
  int port_;
  AuthFailure onAuthFailure_;
};

}  // namespace kep
