#pragma once

// Reads and changes a camera's video encoder configurations over ONVIF Media1. Every write is read back: the
// outcome is verified, ignored (answered without a fault, other values still held) or rejected. A write the
// camera did not carry out is reported, never repeated. Each operation opens its own session.

#include "nv_core/onvif/encoder_soap.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nv {

struct EncoderWriteResult {
  enum class Kind { verified, ignored, rejected };
  Kind kind = Kind::rejected;
  std::optional<EncoderConfig> config;  // as read back (verified, ignored)
  std::string message;                  // rejected
};

inline constexpr const char* kMedia2OnlyEncoderText =
    "This camera offers only ONVIF Media2, which this path cannot use.";
inline constexpr const char* kNoMediaEncoderText = "This camera has no ONVIF media service.";
inline constexpr const char* kEncoderGoneText = "The encoder configuration is no longer on the camera.";

class CameraEncoderService {
 public:
  // How long a write waits before its second read-back.
  std::chrono::milliseconds readBackPause{2000};

  // Largest width x height first. Throws OnvifConnectFailure, AppError (no Media1) or the fault.
  boost::asio::awaitable<std::vector<EncoderConfig>> readConfigs(std::string host, std::string username,
                                                                 std::string password) const;
  boost::asio::awaitable<EncoderOptions> readOptions(std::string token, std::string host, std::string username,
                                                     std::string password) const;
  // `config` as last read. Faults and send errors of the write are a rejected result; connect failures, a missing
  // Media1 service and read-back failures are thrown.
  boost::asio::awaitable<EncoderWriteResult> write(EncoderChanges changes, EncoderConfig config, std::string host,
                                                   std::string username, std::string password) const;
};

}  // namespace nv
