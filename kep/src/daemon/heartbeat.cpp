/*
 * Stores the two liveness marks as text rows, reads the boot time out of the kernel's statistics,
 * and compares them to judge how the previous run ended. Each mark is one row that is overwritten
 * in place, so the earlier run's values are gone once this run writes its own. The verdict feeds
 * both the log line and the JSON.
 */
#include "daemon/heartbeat.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "state/hub_database.h"
#include "nv_core/text/text.h"

namespace kep {

namespace {

constexpr std::string_view kLastAlive = "hub.lastAliveUtc";
constexpr std::string_view kStoppedCleanly = "hub.stoppedCleanly";

std::optional<std::string> read(HubDatabase& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM hub_settings WHERE key = ?");
  st.bindAll(key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

std::string_view trimmed(std::string_view s) { return nv::text::trim(s); }

}  // namespace

void HubHeartbeat::store(std::string_view key, std::string_view value) {
  db_.run("INSERT INTO hub_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          key, value);
}

void HubHeartbeat::beat(UtcTime at) { store(kLastAlive, formatDbTime(at)); }
void HubHeartbeat::markRunning() { store(kStoppedCleanly, "0"); }
void HubHeartbeat::markStopped() { store(kStoppedCleanly, "1"); }

std::optional<UtcTime> HubHeartbeat::lastAlive() {
  auto v = read(db_, kLastAlive);
  if (!v) return std::nullopt;
  return parseDbTime(*v);
}

std::optional<bool> HubHeartbeat::stoppedCleanly() {
  auto v = read(db_, kStoppedCleanly);
  if (!v) return std::nullopt;
  return *v == "1";
}

std::optional<UtcTime> bootTimeFromProcStat(std::string_view text) {
  // Anything from the first NUL byte on is ignored.
  text = trimmed(text.substr(0, text.find('\0')));
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.starts_with("btime ")) {
      std::string_view n = trimmed(line.substr(6));
      long long secs = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), secs);
      // The number must fill the rest of the line: "17x" gives none, and no later line is tried.
      if (ec != std::errc() || end != n.data() + n.size() || secs <= 0) return std::nullopt;
      return UtcTime(std::chrono::seconds(secs));
    }
    // The last line may lack a newline; going on would add 1 to npos, which wraps to 0, and the
    // loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<UtcTime> machineBootedAt() {
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bootTimeFromProcStat(text);
}

bool LastRun::machineWentDown() const {
  // An unset clean mark doesn't equal false, so a first run gives false. Last alive 10:00 with a
  // boot at 10:05 gives true; a boot at 09:00 gives false.
  return stoppedCleanly == false && lastAlive && machineBootedAt && *machineBootedAt > *lastAlive;
}

std::optional<std::string> LastRun::uncleanEndLine() const {
  if (!machineWentDown()) return std::nullopt;
  auto local = [](UtcTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    // The formatted length bounds the string, which takes 19 characters for a four-digit year.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
  };
  // Both times can be dereferenced here, because the check above requires them.
  return "the last run did not shut down: last alive at " + local(*lastAlive) + ", and this machine booted at " +
         local(*machineBootedAt) +
         ". A power cut or a hard reset; a USB disk or its enclosure is the likeliest thing to have been hurt by it.";
}

nlohmann::ordered_json LastRun::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Unknown values are left out rather than written as null; the verdict is written in every case.
  if (lastAlive) j["lastAlive"] = formatDbTime(*lastAlive);
  if (stoppedCleanly) j["stoppedCleanly"] = *stoppedCleanly;
  if (machineBootedAt) j["machineBootedAt"] = formatDbTime(*machineBootedAt);
  j["machineWentDown"] = machineWentDown();
  return j;
}

}  // namespace kep
