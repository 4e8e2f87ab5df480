#pragma once

// What opening an ONVIF session needs besides the session itself: the candidate ports, the "host" or
// "host:port" text of a camera's ONVIF address, the errors of a SOAP exchange, the test that tells a refused
// sign-in from other failures, and the failure that no session could be opened.

#include <array>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// The ports an ONVIF device service is looked for on, in the order they are tried.
std::span<const int> candidatePorts();

// "host" for port 80, else "host:port".
std::string onvifHostPort(std::string_view host, int port);

// A SOAP exchange that failed on the way: `status` is the HTTP status when the camera answered, none when
// nothing answered (refused, timed out, cut off).
class OnvifTransportError : public std::runtime_error {
 public:
  OnvifTransportError(std::optional<int> status, const std::string& message)
      : std::runtime_error(message), status(status) {}
  std::optional<int> status;
};

// The camera answered with a SOAP fault; the text is the fault's codes and reason.
class SoapFault : public OnvifTransportError {
 public:
  using OnvifTransportError::OnvifTransportError;
};

// A well-formed answer that does not have the shape ONVIF's schema gives it (the strict reading failed).
class OnvifTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error's text form: what() of a standard exception, "unknown error" otherwise.
std::string errorText(const std::exception_ptr& error);

// A transport error with HTTP status 401 or 403, or an error whose text names a refused sign-in.
bool isOnvifAuthFailure(const std::exception_ptr& error);

// One failed attempt at one address.
struct PortFailure {
  std::exception_ptr error;
  std::string errorText;  // already stripped of secrets
  bool authRejected = false;
};

// No session could be opened. Its text form is its message.
class OnvifConnectFailure : public std::runtime_error {
 public:
  OnvifConnectFailure(bool authRejected, std::exception_ptr lastError, std::string lastErrorText,
                      const std::string& message)
      : std::runtime_error(message),
        authRejected(authRejected),
        lastError(std::move(lastError)),
        lastErrorText(std::move(lastErrorText)) {}

  // The message names the ports tried when there are any; a refused sign-in says so whatever was tried.
  static OnvifConnectFailure fromAttempts(std::string_view host, const std::vector<int>& portsTried,
                                          const PortFailure& last);

  std::string message() const { return what(); }

  bool authRejected;
  std::exception_ptr lastError;
  std::string lastErrorText;
};

}  // namespace nv
