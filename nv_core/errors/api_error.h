#pragma once
// A request refused or failed, said in the caller's terms: a kind and a message. A route or a service throws or
// returns one; the request pipeline alone turns the kind into an HTTP status, so no code below it names one.

#include <stdexcept>
#include <string>

namespace nv {

enum class ApiErrorKind {
  badRequest,       // the request itself is wrong: its shape, a value out of range
  signInNeeded,     // no caller, or not one that may ask this
  forbidden,        // the caller is known and may not do this
  notFound,         // what the request names does not exist
  conflict,         // the state of the hub does not allow it now
  gone,             // it existed and is no more
  tooLarge,         // the body is longer than the route accepts
  unsupportedType,  // a body of a type the route does not read
  unprocessable,    // well formed, but a device or a rule would not take it
  failed,           // the hub failed at it
  notSupported,     // this hub or device has no such feature
  upstreamFailed,   // a camera, the media engine or another program the hub asked failed
  unavailable,      // not now: try again later
};

class ApiError : public std::runtime_error {
 public:
  ApiError(ApiErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ApiErrorKind kind() const { return kind_; }
  std::string message() const { return what(); }

 private:
  ApiErrorKind kind_;
};

}  // namespace nv
