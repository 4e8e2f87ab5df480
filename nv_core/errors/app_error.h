#pragma once

// The error vocabulary shared with the phone app: a fixed set of codes, each with a domain and a suggested
// user action, and one error value pairing a code with a short detail. `AppError::from` turns whatever a camera,
// network, file or parser operation threw into such a value.

#include "nv_core/models/enum_names.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nv {

enum class NvErrorDomain { net, auth, stream, onvif, storage, app };
template <>
struct EnumNames<NvErrorDomain> {
  static constexpr std::string_view type = "NvErrorDomain";
  static constexpr std::array<std::string_view, 6> names{"net", "auth", "stream", "onvif", "storage", "app"};
};
std::string_view codeWord(NvErrorDomain domain);  // "NET", "AUTH", "STRM", "ONVF", "STOR", "APP"

enum class NvErrorAction { retry, signIn, redetect, openCameraSettings, checkNetwork, none };
template <>
struct EnumNames<NvErrorAction> {
  static constexpr std::string_view type = "NvErrorAction";
  static constexpr std::array<std::string_view, 6> names{"retry",        "signIn", "redetect", "openCameraSettings",
                                                         "checkNetwork", "none"};
};

enum class NvErrorCode {
  netUnreachable,
  netTimedOut,
  netConnectionRefused,
  netNoRoute,
  netAddressInvalid,
  netRelayStreamLimit,
  netBadGateway,
  authRejected,
  authLockedOut,
  streamNotFound,
  streamCodecUnsupported,
  streamCameraBusy,
  streamNoBandwidth,
  streamSessionLost,
  onvifServiceUnavailable,
  onvifCapabilityCheckFailed,
  storageDiskFull,
  appUnknown,
};
template <>
struct EnumNames<NvErrorCode> {
  static constexpr std::string_view type = "NvErrorCode";
  static constexpr std::array<std::string_view, 18> names{
      "netUnreachable",    "netTimedOut",         "netConnectionRefused",    "netNoRoute",
      "netAddressInvalid", "netRelayStreamLimit", "netBadGateway",           "authRejected",
      "authLockedOut",     "streamNotFound",      "streamCodecUnsupported",  "streamCameraBusy",
      "streamNoBandwidth", "streamSessionLost",   "onvifServiceUnavailable", "onvifCapabilityCheckFailed",
      "storageDiskFull",   "appUnknown"};
};

NvErrorDomain domainOf(NvErrorCode code);
NvErrorAction actionOf(NvErrorCode code);
int numberOf(NvErrorCode code);
std::string codeText(NvErrorCode code);  // "NV-NET-001"

// An operation that passed its time limit.
class TimedOut : public std::runtime_error {
 public:
  explicit TimedOut(std::chrono::milliseconds limit, const std::string& what = "timed out")
      : std::runtime_error(what), limit(limit) {}
  std::chrono::milliseconds limit;
};

// Malformed input to a parser. `source` is the text that did not parse.
class FormatError : public std::runtime_error {
 public:
  FormatError(const std::string& message, std::string source = {})
      : std::runtime_error(message), source(std::move(source)) {}
  std::string source;
};

class AppError : public std::exception {
 public:
  explicit AppError(NvErrorCode code, std::optional<std::string> detail = std::nullopt);

  // Never throws; whatever it cannot place is appUnknown. An AppError comes back unchanged.
  static AppError from(const std::exception_ptr& error) noexcept;

  NvErrorCode code;
  std::optional<std::string> detail;

  std::string text() const { return text_; }  // "NV-NET-002 (after 6s)"
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The tolerant text of a decoded XML node: a non-empty text, or the first non-empty text under "$", "value" or
// "#text" of a map; none for anything else.
std::optional<std::string> textValue(const nlohmann::json& node);

// Exposed for tests: the 4xx/5xx statuses a lower-cased text carries, in the order of their matches.
std::vector<int> statusesIn(std::string_view lowered);
// The text speaks of a lock-out ("locked", "lockout", "lock out" as words).
bool speaksOfLockout(std::string_view lowered);
// The code the text rule gives a text, if any.
std::optional<NvErrorCode> codeFromText(std::string_view text);

}  // namespace nv
