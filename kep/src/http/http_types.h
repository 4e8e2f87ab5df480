#pragma once
// The hub's own view of an HTTP exchange. Beast stays inside the server; stages and routes see only these types.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/byte_stream.h"
#include "platform/file_reader.h"

namespace kep {

// Header names are kept lower-cased; lookups are by lower-case name.
class Headers {
 public:
  using Header = std::pair<std::string, std::string>;
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void set(std::string_view name, std::string value);  // replaces every header of that name
  void add(std::string_view name, std::string value);
  // Adds a copy of the header into the room an earlier one left (see clear).
  void append(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void reserve(std::size_t count) { items_.reserve(count); }
  // Forgets every header but keeps the room they took, for the headers of the next request on a connection.
  void clear() noexcept { used_ = 0; }
  std::span<const Header> all() const noexcept { return {items_.data(), used_}; }

 private:
  Header& next();
  // The headers in order, then the room left by those a clear or a remove forgot.
  std::vector<Header> items_;
  std::size_t used_ = 0;
};

struct Request {
  std::string method;  // upper-case as sent
  std::string path;    // the target's path without the query, percent-decoding left to the routes
  std::string query;   // raw text after "?", empty when none
  Headers headers;
  std::string body;
  // Peer address of the connection that carried the request; empty for a request that did not arrive on one
  // (a request replayed from the relay).
  std::string peerAddress;
  bool viaConnection = false;
  bool https = false;
  std::map<std::string, std::any, std::less<>> context;
  // Named parts of the matched route pattern.
  std::map<std::string, std::string, std::less<>> params;

  // True once the client that sent the request has hung up; empty for a request that came on no connection.
  std::function<bool()> clientGone;

  // The first value of a query parameter, percent-decoded.
  std::optional<std::string> queryParam(std::string_view name) const;
};

class WebSocketChannel;

// A file streamed as the body: `length` bytes from `offset`, read through `reader` (none: the shared file
// workers, with no guard of their own).
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<FileReader> reader;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;
  // A body produced while it is sent, passed on as it comes (chunked) and stopped when the client goes.
  std::shared_ptr<ByteStream> stream;
  // Kept until the answer has been sent or given up: what must outlive the body (a file deleted once sent).
  std::shared_ptr<void> hold;
  // Set by a route that wants the connection upgraded to a web socket; the server performs the handshake
  // and hands the open channel over.
  std::function<void(std::shared_ptr<WebSocketChannel>)> upgradeToWebSocket;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Stage = std::function<Handler(Handler)>;

// One open web socket as the push hub uses it.
class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  // Queues one text message; false when the channel is closed or its queue is full (the channel then closes).
  virtual bool sendText(std::string text) = 0;
  virtual void close() = 0;
  // Runs once when the channel ends, whatever the reason.
  virtual void onClosed(std::function<void()> hook) = 0;
};

std::string toLower(std::string_view s);
std::string_view trim(std::string_view s);
// Query values read "+" as a blank; path segments keep it.
std::string percentDecode(std::string_view s, bool plusAsSpace = false);
// A decimal integer of up to 12 digits with an optional sign, nothing else around it but blanks; none otherwise.
std::optional<std::int64_t> strictInteger(const std::optional<std::string>& text);

}  // namespace kep
