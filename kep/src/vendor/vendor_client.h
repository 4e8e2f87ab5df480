#pragma once

// The common frame of the makers' own HTTP interfaces: the abstract client with its operations, the one HTTP
// exchange every client talks through (time limits, Basic and Digest sign-in, the per-host sign-in lock), the
// states the operations read, the failure of an operation overtaken by a close, and the factory that picks a
// client by the camera's door.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nv_core/models/camera.h"
#include "nv_core/vendor/vendor_control_refused.h"

namespace kep {

using nv::VendorControlRefused;
using nv::VendorRefusalDetails;

// One HTTP answer of a camera.
struct VendorResponse {
  int status = 0;
  std::string body;  // the whole answer, UTF-8
  std::optional<std::string> wwwAuthenticate;
};

// One request of an exchange; named before it is awaited.
struct VendorRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::optional<std::string> contentType;  // "application/json" when a body goes without one
};

// The exchange a client talks through: the real one is `vendorExchange`, tests put their own in its place.
using VendorHttp = std::function<boost::asio::awaitable<VendorResponse>(VendorRequest)>;
// The Reolink client's POST: the URL and the body text in, the answer's body text out whatever the status.
using VendorPost = std::function<boost::asio::awaitable<std::string>(std::string url, std::string body)>;

// The camera did not answer at the socket level (refused, unreachable, reset, name unknown) or in time.
// Replies call such a failure silent.
class VendorTransportError : public std::runtime_error {
 public:
  VendorTransportError(const std::string& text, bool timedOut) : std::runtime_error(text), timedOut_(timedOut) {}
  bool timedOut() const noexcept { return timedOut_; }

 private:
  bool timedOut_;
};

// `close` came between the start of an operation and one of its commands.
class VendorClientClosed : public std::runtime_error {
 public:
  VendorClientClosed(std::string what, bool afterWrite);
  const std::string& notSent() const noexcept { return what_; }
  bool afterWrite() const noexcept { return afterWrite_; }

 private:
  std::string what_;
  bool afterWrite_;
};

// An operation the client's family does not offer at all.
class VendorUnsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SpotlightState {
  std::optional<bool> on;
  std::optional<int> brightness;
  std::optional<std::string> mode;  // the camera's own mode word
  std::string text() const;         // "Spotlight(on: true, mode: -, brightness: 80)"
  bool operator==(const SpotlightState&) const = default;
};

struct MicrophoneState {
  bool on = false;
  std::string semantic;      // what "on" means for this maker
  std::string text() const;  // "Microphone(on: true, semantic: ...)"
  bool operator==(const MicrophoneState&) const = default;
};

struct OsdNameState {
  std::string text;
  std::optional<nv::OsdCorner> corner;  // where the name sits now, when at an offered corner
  std::vector<nv::OsdCorner> corners;   // where the client can place it
  bool operator==(const OsdNameState&) const = default;
};

struct VendorDeviceInfo {
  std::optional<std::string> model, firmware, hardware, serial;
  std::optional<int> channelCount;
};

class VendorControlClient : public std::enable_shared_from_this<VendorControlClient> {
 public:
  explicit VendorControlClient(std::string host) : host_(std::move(host)) {}
  virtual ~VendorControlClient() = default;
  VendorControlClient(const VendorControlClient&) = delete;
  VendorControlClient& operator=(const VendorControlClient&) = delete;

  // None: no white light the client can switch.
  virtual boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() = 0;
  virtual boost::asio::awaitable<void> setSpotlight(bool on) = 0;
  // None: microphone capture cannot be read on this camera.
  virtual boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() = 0;
  virtual boost::asio::awaitable<void> setMicrophone(bool on) = 0;
  virtual boost::asio::awaitable<std::optional<OsdNameState>> readOsdName();
  // Without a corner the name keeps its place. By default: VendorUnsupported.
  virtual boost::asio::awaitable<void> writeOsdName(std::string text, std::optional<nv::OsdCorner> corner);
  // Ends whatever session the client holds; never waits.
  virtual void close() {}

  const std::string& host() const noexcept { return host_; }
  // "http://" + host + path. The path must be a plain path on the camera itself (it begins with one "/" and holds
  // no "@", no scheme, no blank or control character), else the profile refusal for `name`.
  std::string urlFor(std::string_view path, std::string_view name = "endpoint") const;

 protected:
  std::string host_;
};

using VendorClientPtr = std::shared_ptr<VendorControlClient>;

// A profile path that keeps a request on the camera's own host.
bool isCameraPath(std::string_view path);

// "the profile carries no \"<name>\" <kind>; see data/vendor-controls.json"
std::string profileGapMessage(std::string_view name, std::string_view kind = "endpoint");

// ---- the exchange ----

struct VendorExchangeLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds answer{8000};  // from the sent request to the answer's end
  std::size_t maxBody = 1024 * 1024;
};

// Which HTTP sign-ins an exchange answers: Digest always, Basic only when the camera's 401 asks for it.
enum class VendorSignIn { digestOrBasic, digestOnly };

// A fresh connection per request, closed at its end, redirects not followed, at most 1 MiB of answer.
// Bound to a user name and password (none: HTTP sign-in is never attempted).
VendorHttp vendorExchange(std::optional<std::string> username, std::optional<std::string> password,
                          VendorSignIn signIn = VendorSignIn::digestOrBasic);

// The sign-in a door's profile allows: "http_sign_in": "digest" keeps the password off the wire in the clear.
VendorSignIn vendorSignInOf(const nlohmann::json& profile);
// Tests shorten the limits.
void setVendorExchangeLimits(VendorExchangeLimits limits);
VendorExchangeLimits vendorExchangeLimits();

// POST through an exchange bound to no credentials, content type "application/json"; the body whatever the status.
boost::asio::awaitable<std::string> defaultVendorPost(std::string url, std::string body);

bool isDigestChallenge(std::string_view wwwAuthenticate);
std::string digestRealm(std::string_view wwwAuthenticate);

// The Authorization value answering one Digest challenge (RFC 7616: MD5, SHA-256 and their -sess forms, qop
// "auth" when offered); none for an algorithm or qop it cannot answer. `challenge` is one header value.
std::optional<std::string> digestAnswer(std::string_view challenge, std::string_view username,
                                        std::string_view password, std::string_view method, std::string_view uri,
                                        std::string_view cnonce);

// ---- shared text helpers ----

// Every "[KEY]" of the table replaced by its value, in the table's order; placeholders without a value stay.
std::string fillTextTemplate(std::string text, const std::vector<std::pair<std::string, std::string>>& values);
bool lampIsOn(std::string_view mode, const std::optional<std::string>& autoWord, std::string_view offWord);

// ---- profile reading ----
// A member read as a type must have that JSON type or be absent; another type fails the operation.

namespace profile {
const nlohmann::json* at(const nlohmann::json& p, std::string_view dottedKey);
std::optional<std::string> text(const nlohmann::json& p, std::string_view key);    // a text member
std::optional<std::string> asText(const nlohmann::json& p, std::string_view key);  // any value's text form
std::optional<bool> boolean(const nlohmann::json& p, std::string_view key);
std::optional<double> number(const nlohmann::json& p, std::string_view key);
std::optional<std::vector<std::string>> texts(const nlohmann::json& p, std::string_view key);
std::string jsonText(const nlohmann::json& value);  // a text as itself, anything else as its JSON text
}  // namespace profile

// ---- the factory ----

struct VendorClientArgs {
  std::optional<std::string> controlApi, host, manufacturer, model, password, username;
};

// The client for the door (the given one, else the camera database's pairing for the maker and model); none for
// a door the hub does not speak. The executor runs what a close starts without waiting (Reolink's Logout).
VendorClientPtr vendorClientFor(boost::asio::any_io_executor executor, const VendorClientArgs& args);

}  // namespace kep
