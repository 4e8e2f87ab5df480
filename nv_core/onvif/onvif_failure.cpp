#include "nv_core/onvif/onvif_failure.h"

#include "nv_core/net/url_credentials.h"
#include "nv_core/text/text.h"

namespace nv {

namespace {
constexpr std::array<int, 6> kCandidatePorts{80, 8899, 8000, 8080, 5000, 2020};
}

std::span<const int> candidatePorts() { return kCandidatePorts; }

std::string onvifHostPort(std::string_view host, int port) {
  // Also bare: "http://" and "/onvif/device_service" are put around it.
  if (port == 80) return urlHost(host);
  return joinHostPort(host, port);
}

std::string errorText(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool isOnvifAuthFailure(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OnvifTransportError& e) {
    if (e.status == 401 || e.status == 403) return true;
  } catch (...) {
  }
  static constexpr std::array<std::string_view, 11> kPhrases{
      "notauthorized",    "not authorized", "unauthorized", "authorization", "authentication fail", "invalid username",
      "invalid password", "wrong password", "http 401",     "status: 401",   "statuscode: 401"};
  const std::string lowered = text::lower(errorText(error));
  for (auto phrase : kPhrases) {
    if (text::contains(lowered, phrase)) return true;
  }
  return false;
}

OnvifConnectFailure OnvifConnectFailure::fromAttempts(std::string_view host, const std::vector<int>& portsTried,
                                                      const PortFailure& last) {
  const std::string h(host);
  if (last.authRejected) {
    return {true, last.error, last.errorText,
            "ONVIF on " + h +
                " rejected the sign-in. Check the username and password, and note that Hikvision and Dahua often "
                "need a SEPARATE ONVIF user: the web admin account does not authenticate ONVIF on either. Last "
                "error: " +
                last.errorText};
  }
  if (!portsTried.empty()) {
    std::string ports;
    for (int p : portsTried) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
    return {false, last.error, last.errorText,
            "Could not reach ONVIF on " + h + " (tried port(s): " + ports +
                "). The camera may use a different ONVIF port, or the username/password may be wrong. Last error: " +
                last.errorText};
  }
  return {false, last.error, last.errorText, "Could not reach ONVIF on " + h + ". Last error: " + last.errorText};
}

}  // namespace nv
