#pragma once
// The HTTPS client of a Proxmox VE host's API: the address the admin types, the certificate fetch, a transport
// pinned to the certificate the admin confirmed, token and ticket sign-in, refusals worded for the admin, and
// following the host's background tasks. Credentials live only in memory, in the client.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kep {

using PveJson = nlohmann::ordered_json;
// Form fields and query parameters, in the order they are sent.
using PveFields = std::vector<std::pair<std::string, std::string>>;

struct ProxmoxAddress {
  std::string host;  // an IPv6 address without brackets
  int port = 8006;
  // None for anything that is not a host name or address with an optional port.
  static std::optional<ProxmoxAddress> parse(std::string_view text);
  // "host:port", the host in brackets when it holds a colon.
  std::string text() const;
};

struct ProxmoxCredentials {
  enum class Kind { token, password };
  Kind kind = Kind::token;
  std::string id;      // token ID (user@realm!name) or user name (user@realm)
  std::string secret;  // token secret or password
  // "user" for a password, "token" for a token.
  std::string_view kindWord() const { return kind == Kind::token ? "token" : "user"; }
  // Never the contents.
  std::string text() const { return kind == Kind::token ? "ProxmoxToken(<redacted>)" : "ProxmoxPassword(<redacted>)"; }
};

// What one call needs, only to word its refusals.
struct ProxmoxNeed {
  std::string action;
  std::string privilege = "none";
  std::string path = "/";
};

class ProxmoxRefusal : public std::runtime_error {
 public:
  ProxmoxRefusal(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class ProxmoxUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProxmoxHttpResponse {
  int status = 0;
  std::string body;
  std::string reasonPhrase;
  // The reason phrase, the body's message and errors, for a refusal sentence.
  std::string details() const;
};

// The refusal sentence of a failed answer; `kindWord` is "user", "token" or "login".
ProxmoxRefusal refusalFor(const ProxmoxHttpResponse& response, std::string_view kindWord, const ProxmoxNeed& need);

// Null when both look right, else the sentence to show; both are trimmed by the caller.
std::optional<std::string> checkToken(std::string_view tokenId, std::string_view secret);
// Whether the text is a task identifier a path may carry.
bool isTaskId(std::string_view text);
// URI-component encoding (RFC 3986 unreserved characters kept) and a form body of fields in order.
std::string encodeComponent(std::string_view text);
std::string formEncode(const PveFields& fields);
// "AA:BB:..." of the SHA-256 of DER bytes.
std::string fingerprintOfDer(std::string_view der);
// Outside text as it may be logged or shown: control characters become blanks.
std::string hostText(std::string_view text);

class ProxmoxTransport {
 public:
  virtual ~ProxmoxTransport() = default;
  // `target` is the path with its query; throws ProxmoxUnreachable.
  virtual boost::asio::awaitable<ProxmoxHttpResponse> send(std::string method, const ProxmoxAddress& address,
                                                           std::string target, std::string body, PveFields headers) = 0;
  virtual void close() = 0;
};

struct ProxmoxTransportLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds exchange{60'000};  // each of request, answer head and answer body
  std::size_t maxBody = 16 * 1024 * 1024;
};

// HTTPS that accepts exactly the certificate whose fingerprint the admin confirmed, and nothing else.
class IoProxmoxTransport : public ProxmoxTransport {
 public:
  IoProxmoxTransport(boost::asio::any_io_executor executor, std::string expectedFingerprint,
                     ProxmoxTransportLimits limits = {});
  ~IoProxmoxTransport() override;
  boost::asio::awaitable<ProxmoxHttpResponse> send(std::string method, const ProxmoxAddress& address,
                                                   std::string target, std::string body, PveFields headers) override;
  void close() override;
  bool mismatchSeen() const;

  struct State;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  ProxmoxTransportLimits limits_;
};

// The fingerprint of the certificate the host presents; nothing is sent. Throws ProxmoxUnreachable.
boost::asio::awaitable<std::string> fetchCertificateFingerprint(
    boost::asio::any_io_executor executor, std::string host, int port,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct ProxmoxTaskResult {
  std::string exitStatus;
  std::optional<std::string> failure;
  std::vector<std::string> logTail;
};

struct ProxmoxClientTiming {
  std::chrono::milliseconds taskDeadline{1'200'000};
  std::chrono::milliseconds poll{2'000};
};

using ProxmoxDelay = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

class ProxmoxClient {
 public:
  ProxmoxClient(ProxmoxAddress address, std::shared_ptr<ProxmoxTransport> transport, ProxmoxCredentials credentials,
                ProxmoxDelay delay, ProxmoxClientTiming timing = {});
  ~ProxmoxClient();
  ProxmoxClient(const ProxmoxClient&) = delete;
  ProxmoxClient& operator=(const ProxmoxClient&) = delete;

  const ProxmoxAddress& address() const { return address_; }
  // The host's version answer (an object, possibly empty). Throws ProxmoxRefusal.
  boost::asio::awaitable<PveJson> signIn();
  // The `data` of the answer, null when absent. Throw ProxmoxRefusal.
  boost::asio::awaitable<PveJson> get(std::string path, ProxmoxNeed need, PveFields query = {});
  boost::asio::awaitable<PveJson> post(std::string path, PveFields form, ProxmoxNeed need);
  boost::asio::awaitable<PveJson> put(std::string path, PveFields form, ProxmoxNeed need);
  // Waits for the task to stop (at most the deadline); refusals of the status polls are thrown.
  boost::asio::awaitable<ProxmoxTaskResult> followTask(std::string node, std::string upid, std::string label);
  // Drops the credentials and the ticket and closes the transport; later calls are refused.
  void close();

 private:
  boost::asio::awaitable<PveJson> request(std::string method, std::string path, ProxmoxNeed need,
                                          std::optional<PveFields> form, PveFields query);
  boost::asio::awaitable<ProxmoxHttpResponse> sendNow(std::string method, std::string target, std::string body,
                                                      PveFields headers);
  std::string_view kindWord() const { return credentials_ ? credentials_->kindWord() : "login"; }

  ProxmoxAddress address_;
  std::shared_ptr<ProxmoxTransport> transport_;
  std::optional<ProxmoxCredentials> credentials_;
  ProxmoxDelay delay_;
  ProxmoxClientTiming timing_;
  std::optional<std::string> ticket_;
  std::optional<std::string> csrfToken_;
};

}  // namespace kep
