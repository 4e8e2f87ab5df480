#pragma once

// Probes again, once per start and one camera at a time, every stored camera whose capabilities are missing,
// come from an older probe or know nothing of PTZ, imaging and H.265, with the login its stream URLs carry; and
// probes each new camera once after its add. The merged capabilities are stored on the camera read afresh, so
// the later store wins with the other fields current. Held cameras are never asked.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nv_core/models/camera.h"
#include "nv_core/onvif/capability_probe.h"
#include "state/camera_repository.h"

namespace kep {

using CameraCapabilityProbe = std::function<boost::asio::awaitable<nv::CameraCapabilities>(nv::CapabilityProbeArgs)>;

// (user name, password) of the first stream whose user information holds a colon; none without one.
std::optional<std::pair<std::string, std::string>> streamLogin(const nv::Camera& camera);

// What a motion watch learned of a camera's events, kept on the stored camera: a camera without a record gets one
// of the current probe version in which only the events are known. An unchanged state writes nothing. True when
// it saved.
bool saveEventsCapability(CameraRepository& cameras, const std::string& key, const nv::Capability& events);

class CapabilityBackfill {
 public:
  CapabilityBackfill(CameraCapabilityProbe probe, std::function<std::optional<nv::Camera>(const std::string& id)> byId,
                     std::function<void(const nv::Camera&)> save);

  // Missing, older than the current probe, or nothing known of PTZ, imaging and H.265.
  static bool due(const nv::Camera& camera);
  // The probe's capabilities, with the stored events kept over an unknown one and the stored clock's
  // correction carried onto a new reading without one (the stored clock when the probe read none).
  static nv::CameraCapabilities merge(const std::optional<nv::CameraCapabilities>& stored,
                                      nv::CameraCapabilities probed);

  // The due cameras, one after another; the number probed and stored. `stopping` ends the run early.
  boost::asio::awaitable<int> run(std::vector<nv::Camera> cameras, std::function<bool(const nv::Camera&)> held,
                                  std::function<bool()> stopping = {});
  // One camera whatever its capabilities; true when probed and stored. Failures are logged, never thrown.
  boost::asio::awaitable<bool> probeOne(nv::Camera camera, std::function<bool(const nv::Camera&)> held);

 private:
  CameraCapabilityProbe probe_;
  std::function<std::optional<nv::Camera>(const std::string& id)> byId_;
  std::function<void(const nv::Camera&)> save_;
};

}  // namespace kep
