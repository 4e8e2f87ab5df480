#pragma once

// The wall's tuning values a host family sets for its kind of machine; each may be unset.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kep {

struct HostKnobs {
  std::optional<std::string> hwdec;  // NVWALL_HWDEC for the renderer
  std::optional<int> wallTiles;      // tiles the family is rated for
  std::optional<bool> wallDownscale;
  std::optional<int> wallOversizeFactor;
  std::optional<int> wallMaxTileWidth;
  std::optional<int> wallMaxTileHeight;
  std::optional<int> wallTileFps;
  std::optional<int> rssLimitMb;  // NVWALL_RSS_LIMIT_MB for the renderer

  // Integer knobs only from JSON numbers (truncated toward zero); anything else leaves a knob unset.
  static HostKnobs fromJson(const nlohmann::json& j);
  HostKnobs withFallback(const HostKnobs& fallback) const;
  nlohmann::ordered_json toJson() const;  // set knobs only, in declaration order
  bool operator==(const HostKnobs&) const = default;
};

}  // namespace kep
