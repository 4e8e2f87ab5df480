#pragma once

// Accelerators declared to the hub by small JSON manifests: at start the hub checks whether the declared
// devices and programs are on this box and keeps one report. It never launches the sidecar.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kep {

struct AcceleratorManifest {
  std::string id;
  std::string name;
  std::string runtime;
  std::optional<std::string> version;
  std::vector<std::string> devices;
  std::vector<std::string> requires_;
  std::vector<std::string> command;
  std::vector<std::string> types;
  std::string declaredAt;

  // None when id or runtime is missing or empty, or name or version is present but not text.
  static std::optional<AcceleratorManifest> fromJson(const nlohmann::json& j, const std::string& path);
  nlohmann::ordered_json toJson() const;
};

enum class AcceleratorState { none, absent, present };
std::string_view wireName(AcceleratorState s) noexcept;

struct AcceleratorReport {
  AcceleratorState state = AcceleratorState::none;
  std::optional<AcceleratorManifest> manifest;
  std::optional<std::string> reason;
  int declared = 0;
  nlohmann::ordered_json toJson() const;
};

// The folders searched: $NVHUB_ACCELERATORS, /usr/share/norvalight-hub/accelerators, <state>/accelerators.
std::vector<std::string> acceleratorFolders(const std::string& stateDir);
// A folder that cannot be listed is logged and skipped; nothing here fails the start.
AcceleratorReport discoverAccelerator(const std::function<void(std::string_view)>& log, const std::string& stateDir);
AcceleratorReport discoverAccelerator(const std::function<void(std::string_view)>& log,
                                      const std::vector<std::string>& folders);

}  // namespace kep
