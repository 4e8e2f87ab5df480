#pragma once

// The update service's HTTP GET over http or https: a fresh connection per request, redirects followed by hand
// (at most five requests, never to another scheme, never with the caller's headers), a time limit on every
// step, an idle limit on the body and a cap on its length. The body is handed on in pieces as it comes, never
// held whole. https verifies the certificate and host name against the system trust store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace kep {

// Why a fetch gave no body; what() is the text the refusals carry.
class UpdateFetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdateFetchLimits {
  std::chrono::milliseconds step{std::chrono::seconds(15)};  // resolving, connecting, and up to the answer's head
  std::chrono::milliseconds idle{std::chrono::seconds(30)};  // no body data for this long fails
  int maxRequests = 5;
  std::uint64_t maxBytes = 0;  // the body may not be longer
  // The feed's address. A redirect may lead into loopback, link-local or private space only where this address
  // itself lies (empty: the first URL of the fetch), so that an answer from outside cannot aim the hub at the LAN.
  std::string home;
};

// Where an address lies, as far as redirects care.
enum class AddressSpace { open, loopback, linkLocal, privateNet };
AddressSpace addressSpaceOf(const boost::asio::ip::address& address);

using FetchHeaders = std::vector<std::pair<std::string, std::string>>;
// Takes each piece of the body; may throw to stop the fetch.
using ChunkSink = std::function<void(std::string_view piece)>;

// Throws UpdateFetchError: "<status> with no location", "too many redirects from <URL>", "<status> from <URL>",
// "a redirect to <host> is refused: ...", a time-out, a body over the cap, or the network's own error.
boost::asio::awaitable<void> httpFetch(boost::asio::any_io_executor executor, std::string url, FetchHeaders headers,
                                       UpdateFetchLimits limits, ChunkSink sink);

}  // namespace kep
