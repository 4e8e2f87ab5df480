#pragma once
// Two liveness marks in the settings table that let the next start tell how this run ended: when the hub was
// last alive and whether it stopped cleanly. With the machine's boot time they say whether the machine went
// down under a running hub.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/db_time.h"

namespace kep {

class HubDatabase;

class HubHeartbeat {
 public:
  explicit HubHeartbeat(HubDatabase& db) : db_(db) {}

  void beat(UtcTime at);
  void markRunning();
  void markStopped();
  // None when never written or when the stored text is not a time.
  std::optional<UtcTime> lastAlive();
  // None when never written; else whether the value is exactly "1".
  std::optional<bool> stoppedCleanly();

 private:
  void store(std::string_view key, std::string_view value);
  HubDatabase& db_;
};

// The "btime" line of a /proc/stat text; none without one or when it is not a positive number.
std::optional<UtcTime> bootTimeFromProcStat(std::string_view procStat);
// The machine's boot time from /proc/stat, or none.
std::optional<UtcTime> machineBootedAt();

// What the previous run left behind, read before this run writes its own marks.
struct LastRun {
  std::optional<UtcTime> lastAlive;
  std::optional<bool> stoppedCleanly;
  std::optional<UtcTime> machineBootedAt;

  // Only an unclean end followed by a boot: a hub that crashed while the machine stayed up does not count.
  bool machineWentDown() const;
  // The warning the start logs when the machine went down, with both times in local time; none otherwise.
  std::optional<std::string> uncleanEndLine() const;
  nlohmann::ordered_json toJson() const;
};

}  // namespace kep
