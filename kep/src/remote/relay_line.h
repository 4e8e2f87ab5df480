#pragma once
// One web-socket line to the relay, over TCP (ws) or TLS (wss, verified against the system trust store and the
// relay's host name). Every step has a time limit; a ping goes out after 30 s without traffic and a line that
// then stays silent for 30 s more ends.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace kep {

// The relay's TLS certificate did not pass: what() is the reason ("self-signed certificate", ...).
class RelayCertificateRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RelayAddress {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
};

// The relay URL with its path replaced by "/v1/hub" and its query by "id=<key id>"; throws
// std::invalid_argument with a short text for a URL the line cannot dial.
RelayAddress relayHubAddress(std::string_view relayUrl, std::string_view keyId);

class RelayLine {
 public:
  virtual ~RelayLine() = default;
  // TCP, TLS and the opening handshake; throws boost::system::system_error, or RelayCertificateRefused.
  virtual boost::asio::awaitable<void> open() = 0;
  // The next text message, valid until the next read; throws boost::system::system_error when the line ends.
  virtual boost::asio::awaitable<std::string_view> read() = 0;
  // Writes one text message, one write at a time: what onWritten() set runs once it went out or failed, never
  // within this call, and also when the line object is gone by then.
  virtual void write(std::string text) = 0;
  using Written = std::function<void(boost::system::error_code)>;
  virtual void onWritten(Written written) = 0;
  virtual boost::asio::awaitable<void> close(std::string reason) = 0;
  // Ends the socket at once.
  virtual void abort() = 0;
  // The close frame the relay sent, when it sent one.
  virtual std::optional<int> closeCode() const = 0;
  virtual std::string closeReason() const = 0;
  // Whether the message that read() gave last came as a binary message.
  virtual bool lastBinary() const = 0;

  static std::unique_ptr<RelayLine> make(boost::asio::io_context& io, RelayAddress address,
                                         std::chrono::seconds pingInterval);
};

}  // namespace kep
