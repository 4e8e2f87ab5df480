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

// The same report for a reader that asks often (health): the file is read and parsed again only when it was
// replaced or changed (its inode, size or times); its age is judged at every ask.
class WallHealthFile {
 public:
  std::optional<WallHealthReport> read(const std::filesystem::path& documentPath,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  struct Stamp {
    std::string file;
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedSeconds = 0, modifiedNanos = 0, changedSeconds = 0, changedNanos = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  std::optional<Stamp> seen_;
  std::optional<WallHealthReport> report_;
};

}  // namespace kep
