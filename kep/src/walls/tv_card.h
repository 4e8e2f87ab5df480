#pragma once
// A card the TV shows instead of a wall (the setup QR, "setting up"), as the daemon's card sources give it to
// the wall renderer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kep {

struct TvCard {
  std::string body;
  std::string headline;
  // The QR code, top row first; "1" a dark module, "0" a light one, left to right. Empty without a code.
  std::vector<std::string> modules;
  std::optional<std::string> subtitle;
  std::string url;

  nlohmann::ordered_json toJson() const;
  bool operator==(const TvCard&) const = default;
};

// The text as a QR code with error correction M in the smallest version that holds it, one text per row.
// Throws std::runtime_error when the text cannot be encoded (too long for any version).
std::vector<std::string> qrModules(std::string_view text);

}  // namespace kep
