#include "nv_core/errors/app_error.h"

#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/osd_soap.h"
#include "nv_core/text/text.h"
#include "nv_core/vendor/vendor_control_refused.h"

#include <boost/system/system_error.hpp>

#include <array>
#include <filesystem>
#include <system_error>

namespace nv {
namespace {

struct CodeRow {
  NvErrorDomain domain;
  int number;
  NvErrorAction action;
};

constexpr std::array<CodeRow, 18> kCodes{{
    {NvErrorDomain::net, 1, NvErrorAction::checkNetwork},
    {NvErrorDomain::net, 2, NvErrorAction::retry},
    {NvErrorDomain::net, 3, NvErrorAction::checkNetwork},
    {NvErrorDomain::net, 6, NvErrorAction::checkNetwork},
    {NvErrorDomain::net, 7, NvErrorAction::none},
    {NvErrorDomain::net, 9, NvErrorAction::retry},
    {NvErrorDomain::net, 10, NvErrorAction::retry},
    {NvErrorDomain::auth, 1, NvErrorAction::signIn},
    {NvErrorDomain::auth, 5, NvErrorAction::retry},
    {NvErrorDomain::stream, 1, NvErrorAction::redetect},
    {NvErrorDomain::stream, 2, NvErrorAction::openCameraSettings},
    {NvErrorDomain::stream, 4, NvErrorAction::retry},
    {NvErrorDomain::stream, 5, NvErrorAction::openCameraSettings},
    {NvErrorDomain::stream, 6, NvErrorAction::retry},
    {NvErrorDomain::onvif, 1, NvErrorAction::none},
    {NvErrorDomain::onvif, 10, NvErrorAction::retry},
    {NvErrorDomain::storage, 7, NvErrorAction::none},
    {NvErrorDomain::app, 1, NvErrorAction::retry},
}};

const CodeRow& rowOf(NvErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A 4xx/5xx number at `at` that ends a word; its value.
std::optional<int> statusDigitsAt(std::string_view t, std::size_t at) {
  if (at + 3 > t.size()) return std::nullopt;
  if ((t[at] != '4' && t[at] != '5') || !isDigit(t[at + 1]) || !isDigit(t[at + 2])) return std::nullopt;
  if (at + 3 < t.size() && isWordChar(t[at + 3])) return std::nullopt;
  return (t[at] - '0') * 100 + (t[at + 1] - '0') * 10 + (t[at + 2] - '0');
}

struct StatusMatch {
  std::size_t end;
  int status;
};

// The status word pattern tried at one position: a number standing as a word of its own that follows no colon
// or slash, or a number after "statuscode", "status", "code" or "http" and a run of separators.
std::optional<StatusMatch> statusMatchAt(std::string_view t, std::size_t i) {
  if (i == 0 || (!isWordChar(t[i - 1]) && t[i - 1] != ':' && t[i - 1] != '/')) {
    if (auto s = statusDigitsAt(t, i)) return StatusMatch{i + 3, *s};
  }
  if (i > 0) {
    const char p = t[i - 1];
    if ((p >= 'a' && p <= 'z') || isDigit(p) || p == '/' || p == '.' || p == '@') return std::nullopt;
  }
  static constexpr std::array<std::string_view, 4> kWords{"statuscode", "status", "code", "http"};
  for (auto word : kWords) {
    if (t.substr(i, word.size()) != word) continue;
    std::size_t j = i + word.size();
    const std::size_t runStart = j;
    while (j < t.size() && (t[j] == ' ' || t[j] == '\t' || t[j] == '\n' || t[j] == '\r' || t[j] == '\f' ||
                            t[j] == '\v' || t[j] == ':' || t[j] == '=' || t[j] == '_' || t[j] == '"' || t[j] == '\'')) {
      ++j;
    }
    if (j == runStart) continue;
    if (auto s = statusDigitsAt(t, j)) return StatusMatch{j + 3, *s};
  }
  return std::nullopt;
}

bool carries(const std::vector<int>& statuses, int status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

bool containsAny(std::string_view t, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text::contains(t, w)) return true;
  }
  return false;
}

std::optional<NvErrorCode> textRule(std::string_view original) {
  const std::string t = text::lower(original);
  const auto statuses = statusesIn(t);
  if (text::contains(t, "no such file")) return std::nullopt;
  if (carries(statuses, 401) || text::contains(t, "unauthorized") || carries(statuses, 403) ||
      containsAny(t, {"forbidden", "authentication failed", "authorization failed", "notauthorized"})) {
    return speaksOfLockout(t) ? NvErrorCode::authLockedOut : NvErrorCode::authRejected;
  }
  if (carries(statuses, 503) || text::contains(t, "service unavailable")) return NvErrorCode::streamCameraBusy;
  if (carries(statuses, 453) || text::contains(t, "not enough bandwidth")) return NvErrorCode::streamNoBandwidth;
  if (carries(statuses, 454) || text::contains(t, "session not found")) return NvErrorCode::streamSessionLost;
  if (carries(statuses, 429) || text::contains(t, "too many requests")) return NvErrorCode::netRelayStreamLimit;
  if (carries(statuses, 502) || text::contains(t, "bad gateway")) return NvErrorCode::netBadGateway;
  if (text::contains(t, "connection refused")) return NvErrorCode::netConnectionRefused;
  if (text::contains(t, "network is unreachable")) return NvErrorCode::netNoRoute;
  if (containsAny(t, {"connection timed out", "operation timed out", "timed out"})) return NvErrorCode::netTimedOut;
  if (containsAny(t, {"no route to host", "host is down", "host is unreachable", "name or service not known",
                      "failed host lookup", "failed to recognize file format"})) {
    return NvErrorCode::netUnreachable;
  }
  if (containsAny(t, {"unsupported codec", "decoder not found", "no decoder", "could not open codec",
                      "failed to initialize a decoder"})) {
    return NvErrorCode::streamCodecUnsupported;
  }
  const bool notFound = carries(statuses, 404) || text::contains(t, "not found");
  if (notFound && text::contains(t, "onvif")) return NvErrorCode::onvifServiceUnavailable;
  if (notFound || containsAny(t, {"no streams", "does not contain any stream"})) return NvErrorCode::streamNotFound;
  if (containsAny(t, {"no space left", "disk full"})) return NvErrorCode::storageDiskFull;
  if (containsAny(t, {"actionnotsupported", "optionalactionnotimplemented"})) {
    return NvErrorCode::onvifServiceUnavailable;
  }
  return std::nullopt;
}

std::optional<std::string> textDetail(std::string_view original) {
  const std::string t = text::lower(original);
  if (text::contains(t, "no such file")) return "Local file not found";
  const auto statuses = statusesIn(t);
  if (!statuses.empty()) {
    const int s = statuses.front();
    const std::string protocol = (s == 429 || s == 502) ? "HTTP" : "RTSP";
    std::string phrase;
    switch (s) {
      case 401: phrase = "credentials rejected"; break;
      case 403: phrase = "access forbidden"; break;
      case 404: phrase = "stream path not found"; break;
      case 429: phrase = "this device is at its relay stream limit"; break;
      case 453: phrase = "not enough bandwidth"; break;
      case 454: phrase = "session not found"; break;
      case 502: phrase = "the relay could not reach the Hub"; break;
      case 503: phrase = "camera busy or at its stream limit"; break;
      default: phrase = "refused by the camera"; break;
    }
    return protocol + " " + std::to_string(s) + " \xC2\xB7 " + phrase;
  }
  if (text::contains(t, "connection refused")) return "Connection refused";
  if (text::contains(t, "timed out") || text::contains(t, "timeout")) return "Connection timed out";
  if (text::contains(t, "codec") || text::contains(t, "decoder")) return "Codec not supported by this device";
  if (text::contains(t, "not found")) return "Stream path not found";
  return std::nullopt;
}

bool isOsCategory(const boost::system::error_category& c) {
  return c == boost::system::system_category() || c == boost::system::generic_category();
}

// The error-type rule for a socket error given by its operating-system code (none when it carries none).
NvErrorCode socketCode(std::optional<int> os, std::string_view message) {
  if (os) {
    switch (*os) {
      case 28: return NvErrorCode::storageDiskFull;
      case 101: return NvErrorCode::netNoRoute;
      case 110: return NvErrorCode::netTimedOut;
      case 111: return NvErrorCode::netConnectionRefused;
      case 112:
      case 113: return NvErrorCode::netUnreachable;
      default: break;
    }
  }
  return textRule(message).value_or(NvErrorCode::netUnreachable);
}

std::optional<std::string> onvifDetail(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SoapFault& f) {
    if (!f.status) return "ONVIF \xC2\xB7 no answer";
    return "ONVIF HTTP " + std::to_string(*f.status) + " \xC2\xB7 fault";
  } catch (const OnvifTransportError& e) {
    if (!e.status) return "ONVIF \xC2\xB7 no answer";
    std::string d = "ONVIF HTTP " + std::to_string(*e.status);
    if (text::startsWith(e.what(), "ONVIF operation failed")) d += " \xC2\xB7 fault";
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<NvErrorCode> onvifTransportRule(const OnvifTransportError& e, const std::exception_ptr& error) {
  const std::string lowered = text::lower(e.what());
  if (isOnvifAuthFailure(error)) {
    return speaksOfLockout(lowered) ? NvErrorCode::authLockedOut : NvErrorCode::authRejected;
  }
  if (e.status == 404 || e.status == 405 || e.status == 501 || text::contains(lowered, "actionnotsupported") ||
      text::contains(lowered, "optionalactionnotimplemented")) {
    return NvErrorCode::onvifServiceUnavailable;
  }
  if (!e.status && text::contains(lowered, "timeout")) return NvErrorCode::netTimedOut;
  return std::nullopt;
}

// Whatever no rule of its own places: a code from its text, and a detail from its text.
AppError fromText(const std::exception& e) {
  const auto found = textRule(e.what());
  // A maker's interface that refuses a control speaks of its own command: its 404 or 503 says nothing of a
  // stream.
  const bool vendorStream =
      found && domainOf(*found) == NvErrorDomain::stream && dynamic_cast<const VendorControlRefused*>(&e) != nullptr;
  return AppError(found && !vendorStream ? *found : NvErrorCode::appUnknown, textDetail(e.what()));
}

AppError classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return e;
  } catch (const std::filesystem::filesystem_error& e) {
    const int os = e.code().value();
    const bool hasOs =
        e.code() && (e.code().category() == std::system_category() || e.code().category() == std::generic_category());
    const NvErrorCode code = (hasOs && os == 28) ? NvErrorCode::storageDiskFull : NvErrorCode::appUnknown;
    std::string detail = !hasOs    ? "Local file error"
                         : os == 2 ? "Local file not found \xC2\xB7 errno 2"
                                   : "Local file error \xC2\xB7 errno " + std::to_string(os);
    return AppError(code, detail);
  } catch (const FormatError& e) {
    static constexpr std::array<std::string_view, 8> kAddressWords{"uri",  "url",    "address", "host",
                                                                   "port", "scheme", "ipv4",    "ipv6"};
    bool address = text::contains(e.source, "://");
    const std::string m = text::lower(e.what());
    for (auto w : kAddressWords) {
      for (std::size_t at = m.find(w); !address && at != std::string::npos; at = m.find(w, at + 1)) {
        const bool before = at == 0 || !isWordChar(m[at - 1]);
        const bool after = at + w.size() == m.size() || !isWordChar(m[at + w.size()]);
        address = before && after;
      }
    }
    return AppError(address ? NvErrorCode::netAddressInvalid : NvErrorCode::appUnknown, textDetail(e.what()));
  } catch (const OnvifConnectFailure& e) {
    std::optional<NvErrorCode> code;
    if (e.authRejected)
      code = speaksOfLockout(text::lower(e.lastErrorText)) ? NvErrorCode::authLockedOut : NvErrorCode::authRejected;
    return AppError(code.value_or(NvErrorCode::appUnknown), e.lastError ? onvifDetail(e.lastError) : std::nullopt);
  } catch (const OnvifTransportError& e) {
    return AppError(onvifTransportRule(e, error).value_or(NvErrorCode::appUnknown), onvifDetail(error));
  } catch (const TimedOut& e) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.limit).count();
    return AppError(NvErrorCode::netTimedOut, "after " + std::to_string(secs) + "s");
  } catch (const boost::system::system_error& e) {
    const auto& cat = e.code().category();
    if (std::string_view(cat.name()) == "beast.http") {
      return AppError(textRule(e.what()).value_or(NvErrorCode::netUnreachable), textDetail(e.what()));
    }
    const std::optional<int> os = isOsCategory(cat) ? std::optional<int>(e.code().value()) : std::nullopt;
    return AppError(socketCode(os, e.what()),
                    os ? std::optional<std::string>("errno " + std::to_string(*os)) : std::nullopt);
  } catch (const std::system_error& e) {
    const auto& cat = e.code().category();
    const bool osCat = cat == std::system_category() || cat == std::generic_category();
    const std::optional<int> os = osCat ? std::optional<int>(e.code().value()) : std::nullopt;
    return AppError(socketCode(os, e.what()),
                    os ? std::optional<std::string>("errno " + std::to_string(*os)) : std::nullopt);
  } catch (const OsdWriteFailure& e) {
    // The camera has no media path for overlays at all; its other refusals are read like any error.
    if (e.reason == OsdFailureReason::media2Only || e.reason == OsdFailureReason::noMediaService ||
        e.reason == OsdFailureReason::noVideoSourceConfig) {
      return AppError(NvErrorCode::onvifServiceUnavailable, std::string(e.what()));
    }
    return fromText(e);
  } catch (const std::exception& e) {
    return fromText(e);
  } catch (...) {
    return AppError(NvErrorCode::appUnknown);
  }
}

}  // namespace

std::string_view codeWord(NvErrorDomain domain) {
  static constexpr std::array<std::string_view, 6> kWords{"NET", "AUTH", "STRM", "ONVF", "STOR", "APP"};
  return kWords[static_cast<std::size_t>(domain)];
}

NvErrorDomain domainOf(NvErrorCode code) { return rowOf(code).domain; }
NvErrorAction actionOf(NvErrorCode code) { return rowOf(code).action; }
int numberOf(NvErrorCode code) { return rowOf(code).number; }

std::string codeText(NvErrorCode code) {
  const int n = numberOf(code);
  std::string digits = std::to_string(n);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  return "NV-" + std::string(codeWord(domainOf(code))) + "-" + digits;
}

AppError::AppError(NvErrorCode code, std::optional<std::string> detail) : code(code), detail(std::move(detail)) {
  text_ = codeText(code);
  if (this->detail) text_ += " (" + *this->detail + ")";
}

AppError AppError::from(const std::exception_ptr& error) noexcept {
  try {
    return classify(error);
  } catch (...) {
    return AppError(NvErrorCode::appUnknown);
  }
}

std::vector<int> statusesIn(std::string_view t) {
  std::vector<int> out;
  for (std::size_t i = 0; i < t.size();) {
    if (auto m = statusMatchAt(t, i)) {
      out.push_back(m->status);
      i = m->end;
    } else {
      ++i;
    }
  }
  return out;
}

bool speaksOfLockout(std::string_view t) {
  for (std::string_view w : {std::string_view("locked"), std::string_view("lockout"), std::string_view("lock out")}) {
    for (std::size_t at = t.find(w); at != std::string_view::npos; at = t.find(w, at + 1)) {
      const bool before = at == 0 || !isWordChar(t[at - 1]);
      const bool after = at + w.size() == t.size() || !isWordChar(t[at + w.size()]);
      if (before && after) return true;
    }
  }
  return false;
}

std::optional<NvErrorCode> codeFromText(std::string_view text) { return textRule(text); }

std::optional<std::string> textValue(const nlohmann::json& node) {
  if (node.is_string()) {
    const auto& s = node.get_ref<const std::string&>();
    if (!s.empty()) return s;
    return std::nullopt;
  }
  if (node.is_object()) {
    for (const char* key : {"$", "value", "#text"}) {
      auto it = node.find(key);
      if (it != node.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  return std::nullopt;
}

}  // namespace nv
