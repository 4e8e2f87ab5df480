#pragma once

// The extra subnets that camera discovery sweeps besides the hub's own ("scan_subnets" in hub_settings).

#include <string>
#include <vector>

namespace kep {

class HubDatabase;

inline constexpr std::size_t kMaxScanSubnets = 8;

// Trimmed, non-empty, distinct entries that each name at least one host address to sweep, in order, at most 8.
std::vector<std::string> normalizeScanSubnets(const std::vector<std::string>& subnets);

class NetworkRepository {
 public:
  explicit NetworkRepository(HubDatabase& db) : db_(db) {}

  std::vector<std::string> scanSubnets();
  // Stores the normalised list and returns it; an empty result deletes the key.
  std::vector<std::string> saveScanSubnets(const std::vector<std::string>& subnets);

 private:
  HubDatabase& db_;
};

}  // namespace kep
