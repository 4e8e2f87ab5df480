#pragma once
// The renderer's own report of how well it keeps up ("wall-health.json" beside the document), as the health
// answer shows it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kep {

struct WallScreenHealth {
  std::string output;
  long long composites = 0;
  long long tiles = 0;
  double windowSeconds = 0;
  std::optional<long long> width, height;
  std::optional<std::string> decoder;
  bool failed = false;
  std::optional<std::string> reason;

  static std::optional<WallScreenHealth> fromJson(const nlohmann::json& j, double windowSeconds);
};

struct WallHealthReport {
  std::chrono::system_clock::time_point at;
  double windowSeconds = 0;
  long long composites = 0;
  long long tiles = 0;
  long long renderMs = 0;
  std::string decoder = "?";
  std::vector<WallScreenHealth> screens;

  static std::optional<WallHealthReport> fromJson(const nlohmann::json& j);
  nlohmann::ordered_json toJson(std::optional<int> expectedTiles, const std::string& family) const;
};

// The report beside the document when it is at most 60 s old (one from the future counts as fresh); never throws.
std::optional<WallHealthReport> readWallHealth(
    const std::filesystem::path& documentPath,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kep
