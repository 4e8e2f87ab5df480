#pragma once

// The few hardware facts the hub reports about its box: CPU temperature, the Raspberry Pi firmware's
// throttling and under-voltage flags, memory size and board model. Every failure gives none, never an error.

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/host_platform.h"

namespace kep {

// Degrees Celsius from a file in thousandths; only values above 0 and below 150 count.
std::optional<double> readTemperature(const std::string& path);

struct CpuTemperatureSensor {
  std::string path;
  std::string source;  // "x86_pkg_temp", "k10temp Tctl"

  // Thermal zones first, then hwmon chips; the best-ranked usable one, or none.
  static std::optional<CpuTemperatureSensor> find(const std::string& hwmonRoot = "/sys/class/hwmon",
                                                  const std::string& thermalRoot = "/sys/class/thermal");
  nlohmann::ordered_json toJson() const;
  bool operator==(const CpuTemperatureSensor&) const = default;
};

struct BoardHealth {
  std::optional<double> temperatureC;
  std::optional<bool> throttled;
  std::optional<std::uint32_t> throttleFlags;
  std::optional<bool> underVoltage;
  std::optional<bool> underVoltageNow;

  // Without a throttle file the Raspberry Pi voltage alarm under `hwmonRoot` stands in for the flags;
  // without a sensor one is searched for under the roots.
  static BoardHealth read(const std::optional<CpuTemperatureSensor>& sensor,
                          const std::optional<std::string>& throttleFile,
                          const std::string& hwmonRoot = "/sys/class/hwmon",
                          const std::string& thermalRoot = "/sys/class/thermal");
  nlohmann::ordered_json toJson() const;  // only the fields present; throttleFlags as "0x50005"
};

// The firmware flags from a get_throttled text ("throttled=0x50005" or "0x50005"), or none.
std::optional<std::uint32_t> parseThrottleFlags(const std::string& text);

// The firmware's get_throttled file below `dir`, searched `depth` folders deep (links not followed).
std::optional<std::string> findThrottledFile(const std::string& dir = "/sys/devices/platform", int depth = 3);

// Total memory in whole GB: on linux MemTotal rounded up, on macos hw.memsize rounded to nearest.
std::optional<int> totalMemoryGb(const std::string& memInfoPath = "/proc/meminfo",
                                 std::optional<HostPlatform> platform = std::nullopt);

// The device-tree model, else the DMI name (placeholders filtered, vendor joined); none on a failure.
std::optional<std::string> boardModel(std::optional<HostPlatform> platform = std::nullopt,
                                      const std::string& deviceTreePath = "/proc/device-tree/model",
                                      const std::string& dmiDirectory = "/sys/class/dmi/id");

}  // namespace kep
