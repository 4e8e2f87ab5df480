#include "state/network_repository.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "state/hub_database.h"
#include "state/recording_repository.h"
#include "state/text_util.h"

namespace kep {

using state_detail::trim;

namespace {

constexpr std::string_view kKey = "scan_subnets";

bool decimal(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out <= max;
}

}  // namespace

bool namesHostAddress(std::string_view subnet) {
  auto text = trim(subnet);
  auto slash = text.find('/');
  std::string address(trim(text.substr(0, slash)));
  std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : trim(text.substr(slash + 1));
  if (slash != std::string_view::npos) {
    // Only the first part after a slash is the prefix.
    prefix = trim(prefix.substr(0, prefix.find('/')));
  }
  int parts = 0;
  bool emptyPart = false;
  {
    std::string_view rest = address;
    while (true) {
      auto dot = rest.find('.');
      if (rest.substr(0, dot).empty()) emptyPart = true;
      ++parts;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (parts == 3 && !emptyPart) address += ".0";
  std::string_view rest = address;
  for (int i = 0; i < 4; ++i) {
    auto dot = rest.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    int octet = 0;
    if (!decimal(rest.substr(0, dot), 255, octet)) return false;
    rest.remove_prefix(i < 3 ? dot + 1 : rest.size());
  }
  if (!prefix.empty()) {
    // Any decimal length is accepted: it is clamped to 20..32 and every length there names a host.
    std::string_view digits = prefix;
    if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> normalizeScanSubnets(const std::vector<std::string>& subnets) {
  std::vector<std::string> kept;
  for (const auto& entry : subnets) {
    if (kept.size() >= kMaxScanSubnets) break;
    std::string t(trim(entry));
    if (t.empty() || !namesHostAddress(t)) continue;
    if (std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

std::vector<std::string> NetworkRepository::scanSubnets() {
  auto stored = readHubSetting(db_, kKey);
  std::vector<std::string> out;
  if (!stored) return out;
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
