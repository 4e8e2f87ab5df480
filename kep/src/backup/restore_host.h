#pragma once
// The real machine as a restore sees it: handing restored files to the hub's user.

#include <string>

#include "backup/hub_restore.h"

namespace kep {

class SystemRestoreHost : public RestoreHost {
 public:
  explicit SystemRestoreHost(std::string user = "nvhub");
  // In this process, one path at a time (a restore may carry tens of thousands of files); links as themselves.
  void giveToHubUser(const std::filesystem::path& stateDir, const std::vector<std::filesystem::path>& paths) override;

 private:
  std::string user_;
};

}  // namespace kep
