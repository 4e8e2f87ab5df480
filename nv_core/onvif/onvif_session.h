#pragma once

// An ONVIF session with one camera, and `connectOnvif`, the only way to open one: it finds the port on which
// the camera's device service answers, remembers it per host for the life of the process, and tells a refused
// sign-in from a camera that cannot be reached (OnvifConnectFailure).
//
// Everything runs on the caller's io_context (one thread). Every exchange has a time limit; every service
// address the camera advertises is moved onto the host and port the hub reached, so signed requests never go
// to another host.

#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/soap.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// Limit of each step of a SOAP exchange (connecting, sending, reading the answer).
inline constexpr std::chrono::milliseconds kSoapStepTimeout{8000};
inline constexpr std::chrono::milliseconds kPortTestTimeout{800};

struct HttpReply {
  int status = 0;
  std::string body;
  std::optional<std::string> date;  // the Date header, as sent
};

// One POST. Nothing answering throws OnvifTransportError without status; an answer over 1 MiB is refused.
boost::asio::awaitable<HttpReply> httpPost(std::string url, std::string body, std::string contentType,
                                           std::chrono::milliseconds stepLimit = kSoapStepTimeout);

inline constexpr std::chrono::milliseconds kResolveTimeout{3000};

// The addresses of a host text: the literal itself, else the name resolved within the limit (empty when it
// does not resolve in time).
boost::asio::awaitable<std::vector<boost::asio::ip::address>> resolveHostAddresses(
    std::string host, std::chrono::milliseconds limit = kResolveTimeout);

// A plain TCP connection to one of the addresses on the port is made within the limit (and closed at once).
boost::asio::awaitable<bool> isPortOpen(std::vector<boost::asio::ip::address> addresses, int port,
                                        std::chrono::milliseconds limit = kPortTestTimeout);

// The advertised address unchanged when its host and port are the device service's; otherwise the device
// service's scheme, host and port with the advertised path, query and fragment.
std::string rebaseServiceUrl(std::string_view advertised, std::string_view deviceAddress);

enum class MediaLevel { none, media1Only, media2Only, both };

struct OnvifServices {
  std::string device;
  std::string media1, media2, imaging, ptz, events, recording, replay, search;  // empty: not offered
};

class OnvifSession {
 public:
  std::string host;           // as dialled: "192.168.1.20" or "192.168.1.20:8899"
  std::string deviceAddress;  // "http://" + host + "/onvif/device_service"
  std::string username;
  std::string password;
  std::chrono::seconds clockOffset{0};  // the camera's UTC clock minus the hub's
  bool reachedCamera = false;           // the anonymous clock read was answered
  OnvifServices services;

  MediaLevel mediaLevel() const;

  // Sends a body of the hub's own to `address`, signed unless `anonymous`. A fault throws SoapFault, an HTTP
  // error without fault OnvifTransportError, an answer that is not SOAP FormatError.
  boost::asio::awaitable<SoapAnswer> call(std::string address, std::string bodyFragment, bool anonymous = false) const;
  // Posts a whole envelope of the hub's own and reads the answer as `call` does.
  boost::asio::awaitable<SoapAnswer> postEnvelope(std::string address, std::string envelope) const;

  // A question for the device service that ONVIF lets go unsigned (GetServices, GetCapabilities): asked
  // without WS-Security first, and signed once more when the camera refuses it unsigned.
  boost::asio::awaitable<SoapAnswer> callDeviceUnsignedFirst(std::string bodyFragment) const;

  // `text` with URL credentials hidden, this account's password removed and control characters replaced: for
  // anything that carries the camera's words or a URL into a log line or a message.
  std::string scrub(std::string_view text) const;
};

using OnvifSessionPtr = std::shared_ptr<const OnvifSession>;

// Opens a session: the anonymous clock read, then the service list (GetServices, else GetCapabilities).
// Throws OnvifConnectFailure; never anything else.
boost::asio::awaitable<OnvifSessionPtr> connectOnvif(std::string host, std::string username, std::string password);

// For the first signed question of a session: a camera that lets its service list through unsigned (as ONVIF's
// default access policy does) refuses a wrong account only there, so a sign-in refusal becomes the same
// OnvifConnectFailure that connectOnvif raises for one refused at opening. Anything else is rethrown.
[[noreturn]] void rethrowSignInRefusal(const OnvifSession& session, std::string_view host, std::exception_ptr error);

// The port a session to `host` last opened on, when one was learned.
std::optional<int> learnedOnvifPort(const std::string& host);
void forgetLearnedOnvifPorts();

inline constexpr std::size_t kScrubbedTextLimit = 2000;
// Secrets out of an outside text before it is logged or shown: URL credentials, the password, control characters;
// cut to kScrubbedTextLimit bytes.
std::string scrubCameraText(std::string_view text, std::string_view password);

}  // namespace nv
