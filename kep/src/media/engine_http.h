#pragma once

// A small HTTP/1.1 client for the media engine's API on this machine: one request per connection, a time
// limit on every step and a cap on the answer's body. Failures throw EngineHttpError.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kep {

// The engine could not be reached or did not answer in time; what() says why.
class EngineHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EngineHttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(2)};
  std::chrono::milliseconds response{std::chrono::seconds(10)};  // from the sent request to the header
  std::chrono::milliseconds body{std::chrono::seconds(10)};      // from the header to the body's end
  std::size_t maxBody = 16 * 1024 * 1024;
};

struct EngineHttpAnswer {
  int status = 0;
  std::string contentType;  // as sent, empty when none
  std::string body;
  bool bodyTimedOut = false;  // the body did not come within its limit (it holds what arrived)
};

struct EngineHttpRequest {
  std::string method = "GET";
  std::string target;  // path and query
  std::string body;
  std::string contentType;
};

// Sends the request to 127.0.0.1:port. A body past its time limit is given back as far as it came, marked;
// a body over the cap throws.
// Callers pass a named request: GCC 12 destroys a braced temporary inside a co_await expression twice.
boost::asio::awaitable<EngineHttpAnswer> engineHttp(boost::asio::any_io_executor executor, int port,
                                                    const EngineHttpRequest& request, EngineHttpLimits limits = {});

// The bytes as UTF-8 text, each malformed sequence replaced by U+FFFD.
std::string utf8Replaced(std::string_view bytes);

// A query component: UTF-8 bytes percent-encoded, the blank written "+".
std::string queryComponent(std::string_view text);

}  // namespace kep
