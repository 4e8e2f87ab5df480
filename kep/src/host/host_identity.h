#pragma once

// The hub's description of the box it runs on, read synchronously from the kernel's pseudo-files without
// ever failing on a missing source. It feeds the family match, the capability probe, the profile cache key
// (the fingerprint), the display verdict and the render-node access verdict.

#include <nlohmann/json_fwd.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/board_health.h"
#include "host/host_types.h"
#include "platform/host_platform.h"
#include "platform/host_tools.h"

namespace kep {

struct DrmNode {
  std::string name;  // card0, renderD128
  std::string path;  // <dev>/dri/<name>
  std::optional<std::string> driver;
  std::optional<std::string> vendorId;  // "0x8086"
  std::optional<std::string> deviceId;
  std::vector<std::string> compatible;  // device-tree compatible strings, file order

  bool isRenderNode() const { return name.starts_with("renderD"); }
  nlohmann::ordered_json toJson() const;
};

struct RenderAccess {
  Capability capability = Capability::unknown;
  std::optional<std::string> device;
  std::string reason;
};

struct HostIdentity {
  std::optional<std::string> description;
  std::optional<std::string> kernel;
  std::optional<std::string> distribution;
  std::optional<std::string> architecture;  // linux_x64, linux_arm64
  int cpuCores = 0;
  std::optional<int> memoryGb;
  std::vector<DrmNode> drm;
  std::vector<std::string> videoNodes;
  std::vector<std::string> accelerators;
  std::vector<std::string> connectedOutputs;
  std::optional<CpuTemperatureSensor> temperatureSensor;
  HostTools tools;
  std::string sysModuleRoot = "/sys/module";  // where driver module versions are read for the fingerprint

  nlohmann::ordered_json toJson() const;
  // The lines hashed into the fingerprint, and the hash itself (64 lower-case hex characters).
  std::vector<std::string> fingerprintLines(const std::string& familyId) const;
  std::string fingerprint(const std::string& familyId) const;
  std::pair<Capability, std::string> displayCapability() const;
  // Whether the hub's user can open the render nodes; one result per process, tested again after 600 s.
  RenderAccess renderAccess() const;
};

struct HostIdentityOptions {
  std::string deviceTreePath = "/proc/device-tree/model";
  std::string dmiDirectory = "/sys/class/dmi/id";
  std::string drmClassRoot = "/sys/class/drm";
  std::string devRoot = "/dev";
  std::string osReleasePath = "/etc/os-release";
  std::string kernelReleasePath = "/proc/sys/kernel/osrelease";
  std::string memInfoPath = "/proc/meminfo";
  std::string thermalRoot = "/sys/class/thermal";
  std::string hwmonRoot = "/sys/class/hwmon";
  std::string sysModuleRoot = "/sys/module";
  std::vector<std::string> acceleratorNodes{"/dev/hailo0", "/dev/hailo1", "/dev/rknpu", "/dev/apex_0"};
  std::optional<std::vector<std::string>> path;  // tool search folders; none: $PATH
  std::optional<HostPlatform> platform;
  std::optional<std::string> architecture;            // stands in for the running program's platform token
  std::optional<int> cpuCores;                        // stands in for the processors the process sees
  std::optional<std::string> operatingSystemVersion;  // windows only
};

HostIdentity readHostIdentity(const HostIdentityOptions& options = {});

// The platform token of this build ("linux_x64", "linux_arm64"), none when it cannot be told.
std::optional<std::string> runningPlatformToken();

// The render-access test with its 600 s memory. The process has one (HostIdentity::renderAccess); tests make
// their own with a clock and a stat program of their choice.
class RenderAccessCheck {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RenderAccessCheck(std::string statProgram = "stat") : stat_(std::move(statProgram)) {}
  RenderAccess check(const std::vector<DrmNode>& drm, Clock::time_point now = Clock::now());
  int opens() const { return opens_; }

 private:
  std::string stat_;
  std::optional<std::pair<Clock::time_point, RenderAccess>> kept_;
  int opens_ = 0;
};

}  // namespace kep
