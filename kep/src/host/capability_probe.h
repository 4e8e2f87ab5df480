#pragma once

// Which ways of encoding H.264 and decoding H.264 and HEVC really work on this box, found by tiny ffmpeg
// runs over the family's proposals, first success wins; every refused proposal is remembered with why.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/host_families.h"
#include "host/host_identity.h"
#include "host/host_types.h"
#include "platform/process.h"

namespace kep {

struct StageCapability {
  Capability capability = Capability::unknown;
  std::optional<std::string> implementation;
  std::optional<std::string> device;
  std::optional<std::string> reason;
  std::vector<std::string> demoted;

  static StageCapability unprobed();
  static StageCapability fromJson(const nlohmann::json& j);
  nlohmann::ordered_json toJson() const;
};

struct HostCapabilities {
  std::map<HostStage, StageCapability> stages;
  StageCapability operator[](HostStage s) const;
  static HostCapabilities fromJson(const nlohmann::json& j);
  nlohmann::ordered_json toJson() const;
};

// Runs a program to its end within the limit; none when it cannot be started. A run past the limit is
// killed and reaped and reads as exit 1 with "gave no answer within 0:00:20.000000".
using ProbeRunner = std::function<boost::asio::awaitable<std::optional<ProcessResult>>(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds limit)>;
ProbeRunner defaultProbeRunner();

// "0:00:20.000000"
std::string formatLimit(std::chrono::milliseconds limit);

struct CapabilityProbe {
  HostIdentity identity;
  HostFamily family;
  std::string ffmpeg = "ffmpeg";
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  ProbeRunner runner = defaultProbeRunner();

  // Throws only when the scratch folder cannot be made.
  boost::asio::awaitable<HostCapabilities> probe() const;
};

}  // namespace kep
