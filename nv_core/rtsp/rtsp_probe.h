#pragma once

// Does a camera serve video at this RTSP URL with these credentials? One DESCRIBE, the camera's challenge
// answered once (Digest when it offers Digest, Basic only when Basic is all it offers), one reconnect when the
// camera hangs up after its 401. Credentials are sent only after the camera asks for them. Never throws: every
// failure is `absent`.

#include "nv_core/rtsp/rtsp_answer.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace nv {

inline constexpr std::chrono::milliseconds kRtspProbeTimeout{3000};

// The time limit applies to connecting and to each answer separately.
boost::asio::awaitable<RtspProbeVerdict> probeRtspPath(std::string url,
                                                       std::chrono::milliseconds timeout = kRtspProbeTimeout);

// The probe as a value, so that callers can be given another one in tests.
using RtspProbe = std::function<boost::asio::awaitable<RtspProbeVerdict>(std::string, std::chrono::milliseconds)>;

}  // namespace nv
