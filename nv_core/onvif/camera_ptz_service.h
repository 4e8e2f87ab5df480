#pragma once

// Moving a camera over ONVIF PTZ, and its day/night (IR cut filter) mode over ONVIF imaging. Constant objects
// without state; every operation opens its own session.

#include "nv_core/onvif/onvif_session.h"
#include "nv_core/onvif/ptz_imaging_soap.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nv {

inline constexpr const char* kNoPtzServiceText = "This camera has no ONVIF PTZ service.";
inline constexpr const char* kNoMediaProfileText = "This camera has no ONVIF media profile.";
inline constexpr const char* kNoVideoSourceText = "This camera reports no video source.";
inline constexpr const char* kNoImagingText = "This camera exposes no ONVIF imaging control.";

class CameraPtzService {
 public:
  static constexpr int kStopAttempts = 3;
  std::chrono::milliseconds stopRetryPause{200};

  // Never fails: every failure is logged and gives the empty list.
  boost::asio::awaitable<std::vector<PtzPreset>> presets(std::string host, std::string password,
                                                         std::string username) const;
  boost::asio::awaitable<void> gotoPreset(std::string host, std::string presetToken, std::string password,
                                          std::string username) const;
  boost::asio::awaitable<void> gotoHome(std::string host, std::string password, std::string username) const;
  boost::asio::awaitable<void> move(std::string host, PtzDirection direction, std::string password,
                                    std::string username) const;
  // Stop, then the zero move, up to three attempts 200 ms apart. Never fails; false when every attempt failed
  // (the camera may still be moving). True also when there is nothing to stop (no profile).
  boost::asio::awaitable<bool> stop(std::string host, std::string password, std::string username) const;
  // The same stop; the last attempt's failure text (scrubbed) when every attempt failed, else none.
  boost::asio::awaitable<std::optional<std::string>> stopOrWords(std::string host, std::string password,
                                                                 std::string username) const;

  // The profile PTZ commands name: the first bound to PTZ, else the first; none (logged) when unreadable.
  static boost::asio::awaitable<std::optional<std::string>> ptzProfileToken(OnvifSessionPtr session);
  static boost::asio::awaitable<std::string> ptzServiceOf(OnvifSessionPtr session);
};

class CameraLightService {
 public:
  // Sets the mode and keeps it across restarts (ForcePersistence).
  boost::asio::awaitable<void> setIrCutMode(std::string host, IrCutMode mode, std::string password,
                                            std::string username) const;
  // None when the answer carries no IrCutFilter value the hub knows.
  boost::asio::awaitable<std::optional<IrCutMode>> readIrCutMode(std::string host, std::string password,
                                                                 std::string username) const;

  static boost::asio::awaitable<std::string> videoSourceToken(OnvifSessionPtr session);
  static std::string imagingAddress(const OnvifSession& session);
};

}  // namespace nv
