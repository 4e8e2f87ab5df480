/*
 * Keeps a short list of subnet texts as a JSON array under one hub setting. Saving normalises the
 * list first, stores the result and hands it back. Reading only trims and drops blanks: it does
 * not repeat the host check, the duplicate check or the limit.
 */
#include "state/network_repository.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "nv_core/discovery/discovery_answers.h"
#include "state/hub_database.h"
#include "state/hub_settings.h"
#include "state/text_util.h"

namespace kep {

using state_detail::trim;

namespace {

constexpr std::string_view kKey = "scan_subnets";

}  // namespace

std::vector<std::string> normalizeScanSubnets(const std::vector<std::string>& subnets) {
  std::vector<std::string> kept;
  for (const auto& entry : subnets) {
    // The limit counts kept entries, so blanks, duplicates and unusable entries take no place.
    if (kept.size() >= kMaxScanSubnets) break;
    std::string t(trim(entry));
    if (t.empty() || nv::subnetHosts(t).empty()) continue;
    if (std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

std::vector<std::string> NetworkRepository::scanSubnets() {
  auto stored = readHubSetting(db_, kKey);
  std::vector<std::string> out;
  if (!stored) return out;
  // With exceptions off, broken JSON parses to a discarded value, which is no array, so it reads
  // as an empty list.
  auto value = nlohmann::json::parse(*stored, nullptr, false);
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (!e.is_string()) continue;
    auto t = trim(e.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> NetworkRepository::saveScanSubnets(const std::vector<std::string>& subnets) {
  auto kept = normalizeScanSubnets(subnets);
  if (kept.empty()) {
    writeHubSetting(db_, kKey, std::nullopt);
  } else {
    writeHubSetting(db_, kKey, nlohmann::json(kept).dump());
  }
  return kept;
}

}  // namespace kep
