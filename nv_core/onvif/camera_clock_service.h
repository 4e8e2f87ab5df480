#pragma once

// A camera's clock over ONVIF: read and measured against the hub's, corrected from the hub's UTC, or set with
// the hub's zone. The exchanges are the hub's own SOAP text over plain HTTP, asked unsigned first and signed
// only when the camera refuses, with the token's time shifted by the camera's measured offset so that a camera
// whose clock is off still takes it. Stateless; every call opens its own connections.

#include "nv_core/models/camera_clock.h"
#include "nv_core/onvif/clock_soap.h"
#include "nv_core/onvif/onvif_session.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace nv {

inline constexpr std::chrono::seconds kClockStepLimit{6};
inline constexpr std::chrono::seconds kClockActionLimit{25};

struct ClockReply {
  int status = 0;
  std::string body;
  std::optional<ClockTime> date;  // the reply's Date header
};

// Posts one SOAP text and gives the raw reply; a time-out or socket failure is thrown.
using ClockTransport = std::function<boost::asio::awaitable<ClockReply>(std::string soap)>;
ClockTransport httpClockPost(std::string deviceServiceUrl, std::chrono::milliseconds timeout = kClockStepLimit);

struct CameraClockReading {
  CameraClock clock;
  std::optional<CameraClockAnswer> answer;
};

// One request and its outcome.
struct ClockExchange {
  std::optional<CameraClockAnswer> answer;
  std::optional<CameraClockUnknown> reason;  // set exactly when there is no answer
  std::optional<std::string> detail;
  ClockTime sent{};
  ClockTime received{};
  std::optional<std::chrono::seconds> offsetHint;  // from the Date header of a refusal

  ClockExchange withDetail(std::string detail) const;
};

struct ClockSetOptions {
  std::optional<std::string> zone;  // a POSIX rule; none keeps the camera's own zone
  bool zoneHasDst = false;
  PosixZoneNames zoneNames = PosixZoneNames::letters;
};

class CameraClockService {
 public:
  using Now = std::function<ClockTime()>;
  explicit CameraClockService(Now now = {});

  // Never throws: every failure is an unknown reading.
  boost::asio::awaitable<CameraClock> runAction(ClockAction action, std::string address, std::string label,
                                                std::string password, std::string username,
                                                ClockSetOptions zone = {}) const;

  boost::asio::awaitable<ClockExchange> exchange(const ClockTransport& transport, std::string soap,
                                                 std::string_view password) const;
  boost::asio::awaitable<CameraClockReading> read(const ClockTransport& transport, std::string label,
                                                  std::string password, std::string username, bool quiet = false,
                                                  std::optional<std::chrono::seconds> signHint = std::nullopt) const;
  // Needs a reading with an answer and an offset.
  boost::asio::awaitable<CameraClock> set(const ClockTransport& transport, CameraClockReading reading,
                                          std::string label, std::string password, std::string username,
                                          ClockSetOptions zone = {}) const;

 private:
  Now now_;
};

// The device service address of a session with the camera, else the default address on the given host.
boost::asio::awaitable<std::string> findDeviceService(std::string address, std::string username, std::string password);

// One read over a session the caller opened, within the whole-action limit; a time-out gives an unknown reading,
// other failures are thrown.
boost::asio::awaitable<CameraClock> readClockOverSession(OnvifSessionPtr session, std::string label,
                                                         std::string password, std::string username);

}  // namespace nv
