#pragma once

// Host families: named classes of machines that behave alike for video. Three are built in; one data file,
// host_profiles.json, may add more. The most specific family whose rule matches the box wins.

#include <nlohmann/json.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_identity.h"
#include "host/host_knobs.h"
#include "host/host_types.h"

namespace kep {

using FamilyLog = std::function<void(std::string_view)>;

struct HostMatch {
  std::vector<std::string> pciVendors;
  std::vector<std::string> drivers;
  std::vector<std::string> compatible;  // prefixes of device-tree compatible strings
  std::vector<std::string> architectures;

  bool isFloor() const;
  int specificity() const;
  // Why the rule matches this box, or none when it does not.
  std::optional<std::string> reasonFor(const HostIdentity& identity) const;
  static HostMatch fromJson(const nlohmann::json& j);
  nlohmann::ordered_json toJson() const;
};

struct HostFamily {
  std::string id;
  std::string description;
  HostMatch match;
  std::map<HostStage, std::vector<std::string>> stages;
  HostKnobs knobs;
  std::vector<std::pair<std::string, double>> capacity;  // file order
  std::optional<std::string> evidence;

  // The family's proposals for the stage, else the built-in generic-software ones.
  std::vector<std::string> implementationsFor(HostStage stage) const;
  static HostFamily fromJson(const nlohmann::json& j);
  nlohmann::ordered_json toJson() const;
};

struct HostFamilyMatch {
  HostFamily family;
  std::string reason;
  nlohmann::ordered_json toJson() const;
};

// generic-software, intel-vaapi, pi5-v4l2.
const std::vector<HostFamily>& builtInHostFamilies();

// The built-ins followed by the families of the first usable file among $NVHUB_HOST_PROFILES,
// /usr/share/norvalight-hub/host_profiles.json and host_profiles.json beside the executable.
std::vector<HostFamily> loadHostFamilies(const FamilyLog& log);
// The same with the candidate files given.
std::vector<HostFamily> loadHostFamilies(const FamilyLog& log,
                                         const std::vector<std::optional<std::string>>& candidates);
// The families of one file, or none (logged) when it has none or cannot be read.
std::optional<std::vector<HostFamily>> readHostFamilies(const std::string& path, const FamilyLog& log);

HostFamilyMatch chooseHostFamily(const HostIdentity& identity, const std::vector<HostFamily>& families);

}  // namespace kep
