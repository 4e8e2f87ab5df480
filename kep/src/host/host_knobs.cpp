/*
 * Reads the wall's knobs from JSON, merges two sets and writes them back, with an unset optional
 * meaning "no opinion" throughout. All three methods name every knob by hand, so a new one has to
 * be added to each or it is silently lost on that path.
 */
#include "host/host_knobs.h"

#include <cmath>
#include <limits>

namespace kep {
namespace {

// Gives none, not a clamped value, when a number does not fit an int: 4000000000 leaves the knob
// unset. Strings and booleans are not numbers here and are ignored as well.
std::optional<int> integerKnob(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    // Unsigned values are tested in their own type, because 18446744073709551615 read as a signed
    // 64-bit integer would turn into -1 and pass the range test.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(v);
    }
    auto v = it->get<std::int64_t>();
    if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return std::nullopt;
    return static_cast<int>(v);
  }
  // Truncating comes before the range test, so 2.9 gives 2, -2.9 gives -2 and 2147483647.5 still
  // fits. The test has to precede the cast, which is undefined for a double outside int's range.
  double d = std::trunc(it->get<double>());
  if (!std::isfinite(d) || d > std::numeric_limits<int>::max() || d < std::numeric_limits<int>::min())
    return std::nullopt;
  return static_cast<int>(d);
}

}  // namespace

HostKnobs HostKnobs::fromJson(const nlohmann::json& j) {
  HostKnobs k;
  if (!j.is_object()) return k;
  if (auto it = j.find("hwdec"); it != j.end() && it->is_string()) k.hwdec = it->get<std::string>();
  if (auto it = j.find("wallDownscale"); it != j.end() && it->is_boolean()) k.wallDownscale = it->get<bool>();
  k.wallTiles = integerKnob(j, "wallTiles");
  k.wallOversizeFactor = integerKnob(j, "wallOversizeFactor");
  k.wallMaxTileWidth = integerKnob(j, "wallMaxTileWidth");
  k.wallMaxTileHeight = integerKnob(j, "wallMaxTileHeight");
  k.wallTileFps = integerKnob(j, "wallTileFps");
  k.rssLimitMb = integerKnob(j, "rssLimitMb");
  return k;
}

// Decided knob by knob on whether a value is set, not on what it is: a wallDownscale of false or a
// wallTiles of 0 here still wins over the fallback.
HostKnobs HostKnobs::withFallback(const HostKnobs& f) const {
  HostKnobs k;
  k.hwdec = hwdec ? hwdec : f.hwdec;
  k.wallTiles = wallTiles ? wallTiles : f.wallTiles;
  k.wallDownscale = wallDownscale ? wallDownscale : f.wallDownscale;
  k.wallOversizeFactor = wallOversizeFactor ? wallOversizeFactor : f.wallOversizeFactor;
  k.wallMaxTileWidth = wallMaxTileWidth ? wallMaxTileWidth : f.wallMaxTileWidth;
  k.wallMaxTileHeight = wallMaxTileHeight ? wallMaxTileHeight : f.wallMaxTileHeight;
  k.wallTileFps = wallTileFps ? wallTileFps : f.wallTileFps;
  k.rssLimitMb = rssLimitMb ? rssLimitMb : f.rssLimitMb;
  return k;
}

nlohmann::ordered_json HostKnobs::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (hwdec) j["hwdec"] = *hwdec;
  if (wallTiles) j["wallTiles"] = *wallTiles;
  if (wallDownscale) j["wallDownscale"] = *wallDownscale;
  if (wallOversizeFactor) j["wallOversizeFactor"] = *wallOversizeFactor;
  if (wallMaxTileWidth) j["wallMaxTileWidth"] = *wallMaxTileWidth;
  if (wallMaxTileHeight) j["wallMaxTileHeight"] = *wallMaxTileHeight;
  if (wallTileFps) j["wallTileFps"] = *wallTileFps;
  if (rssLimitMb) j["rssLimitMb"] = *rssLimitMb;
  return j;
}

}  // namespace kep
