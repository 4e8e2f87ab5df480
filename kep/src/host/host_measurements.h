#pragma once

// What the TV wall has actually asked of this box: tile streams of each kind shown at once, and the largest
// total with the load at that moment. In memory for the life of the process.

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nv_core/models/iso_time.h"

namespace kep {

struct StreamObservation {
  int peakConcurrent = 0;
  int samples = 0;
  nv::UtcTime firstSeen{};
  nv::UtcTime lastSeen{};
  nlohmann::ordered_json toJson() const;
};

// One tile's stream as last measured; all absent before it was measured.
struct TileStream {
  std::optional<std::string> codec;
  std::optional<int> height;
  std::optional<int> width;  // not used
};

// "h264-1080p", "h264", "1080p" or "unknown".
std::string streamKey(const std::optional<std::string>& codec, std::optional<int> height);

class HostMeasurements {
 public:
  explicit HostMeasurements(std::string loadAvgPath = "/proc/loadavg") : loadAvgPath_(std::move(loadAvgPath)) {}

  void observe(const std::vector<TileStream>& tiles) noexcept;
  bool isEmpty() const { return streams_.empty() && peakConcurrent_ == 0; }
  nlohmann::ordered_json toJson() const;

  // Moves with every observation, so that a reader may keep what it made of the last one.
  std::uint64_t revision() const { return revision_; }
  int peakConcurrent() const { return peakConcurrent_; }
  const std::optional<nv::UtcTime>& peakAt() const { return peakAt_; }
  const std::optional<double>& loadAtPeak() const { return loadAtPeak_; }
  // In the order the keys were first seen.
  const std::vector<std::pair<std::string, StreamObservation>>& streams() const { return streams_; }

 private:
  std::optional<double> loadNow() const;
  std::string loadAvgPath_;
  std::vector<std::pair<std::string, StreamObservation>> streams_;
  std::uint64_t revision_ = 0;
  int peakConcurrent_ = 0;
  std::optional<nv::UtcTime> peakAt_;
  std::optional<double> loadAtPeak_;
};

}  // namespace kep
