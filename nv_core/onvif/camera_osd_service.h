#pragma once

// The one plain-text overlay the hub keeps on a camera's video (its name), over ONVIF Media1: written, moved,
// read and deleted, each write and delete verified by reading the overlays back. What the camera accepted but
// did not do is an OsdWriteFailure; nothing is repeated. Each operation opens its own session.

#include "nv_core/onvif/onvif_session.h"
#include "nv_core/onvif/osd_soap.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace nv {

class CameraOsdService {
 public:
  // The overlay the camera reports after the write. `mayRelocate` lets it go elsewhere when the asked position
  // is not offered or is taken. Throws OsdWriteFailure, OnvifConnectFailure or a fault's text.
  boost::asio::awaitable<CameraOsd> writeOverlay(std::string host, std::string text, std::string password,
                                                 std::optional<OsdPosition> position, bool mayRelocate,
                                                 std::string username) const;
  // The text the deleted overlay showed (empty when none).
  boost::asio::awaitable<std::string> deleteOverlay(std::string host, std::string password, std::string username) const;
  boost::asio::awaitable<OnvifOsdState> readState(std::string host, std::string password, std::string username) const;
};

}  // namespace nv
