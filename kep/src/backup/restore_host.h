#pragma once
// The real machine as a restore sees it: whether a hub runs, and handing restored files to the hub's user.

#include <string>

#include "backup/hub_restore.h"

namespace kep {

class SystemRestoreHost : public RestoreHost {
 public:
  explicit SystemRestoreHost(std::string service = "nvhub", std::string user = "nvhub");
  // The service manager first; when it cannot tell (absent, or no systemd), the process list, leaving out this
  // process and its ancestors (a "sudo nvhub restore" is no running hub).
  bool isHubRunning() override;
  void giveToHubUser(const std::filesystem::path& stateDir, const std::vector<std::filesystem::path>& paths) override;

 private:
  std::string service_;
  std::string user_;
};

// This process and every ancestor up to the first process, by id.
std::vector<long> selfAndAncestors();

}  // namespace kep
