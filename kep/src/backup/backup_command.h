#pragma once
// `nvhub backup`, `nvhub restore` and `nvhub reset`: run in a process of their own instead of the service, each
// ending with 0 (done), 2 (refused or failed, the reason on standard error) or 64 (usage).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/hub_config.h"

namespace kep {

struct OfflineFlags {
  std::vector<std::string> positionals;
  std::map<std::string, std::string> options;  // "--to", "--state"
  bool force = false;
  bool yes = false;
};

// Nothing when the words after the command word are malformed.
std::optional<OfflineFlags> parseFlags(const std::vector<std::string>& words);
// The whole argument list after the program name, starting with the command word.
int runOfflineCommand(const std::vector<std::string>& words);

int backupCommand(const std::filesystem::path& stateDir, const std::filesystem::path& destination);
int restoreCommand(const std::filesystem::path& stateDir, const std::filesystem::path& archive, bool force);
int resetCommand(const HubConfig& config, const std::filesystem::path& stateDir);
// Asks the hub on this machine to wipe itself; the failure's text, or none once it took the request.
std::optional<std::string> resetRunningHub(const HubConfig& config, const std::filesystem::path& stateDir);

}  // namespace kep
