#pragma once

// Finding ONVIF cameras: one multicast WS-Discovery pass over the local network, and the confirmation of one
// address (a unicast probe, then an anonymous GetSystemDateAndTime over HTTP). Runs on the caller's io_context;
// every socket and timer belongs to one pass or one confirmation and is gone when it completes.

#include "nv_core/discovery/discovery_answers.h"
#include "nv_core/models/camera_identity.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

inline constexpr std::chrono::milliseconds kDiscoveryWindow{4000};
inline constexpr std::chrono::milliseconds kDiscoveryRepeat{400};

// One pass: the probe to 239.255.255.250:3702 at once and 400 ms later, answers collected for 4 s, one camera
// per address in first-answer order. A socket that cannot be opened is logged and gives nothing at once.
boost::asio::awaitable<std::vector<DiscoveredCamera>> discoverOnvifCameras();

struct ConfirmOptions {
  std::optional<int> openPort;  // a TCP port already seen open on the host
  std::chrono::milliseconds probeTimeout{1500};
  std::chrono::milliseconds httpTimeout{1200};
};

// The camera at `host`, when it answers WS-Discovery directly or its device service answers as ONVIF (any HTTP
// status, also a 401 fault); none otherwise.
boost::asio::awaitable<std::optional<DiscoveredCamera>> confirmOnvifHost(std::string host, ConfirmOptions options = {});

// The unicast probe to host:3702; only answers sent from `host` count. Needs a literal IP address.
boost::asio::awaitable<std::optional<DiscoveredCamera>> confirmByDirectProbe(std::string host,
                                                                             std::chrono::milliseconds timeout);

// GetSystemDateAndTime to http://host:port/onvif/device_service on openPort (unless 554), 80, 8000 and 8899.
boost::asio::awaitable<std::optional<DiscoveredCamera>> confirmByDeviceService(std::string host,
                                                                               std::optional<int> openPort,
                                                                               std::chrono::milliseconds timeout);

// The device-service check's reading of an answer body: a SOAP envelope holding the clock answer or a SOAP fault.
bool answersAsOnvif(std::string_view body);

// The ports the device-service check asks, in order.
std::vector<int> deviceServicePorts(std::optional<int> openPort);

}  // namespace nv
