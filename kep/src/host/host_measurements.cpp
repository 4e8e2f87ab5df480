/*
 * Groups the tiles of each observation by stream kind and keeps the peak and sample count per
 * kind, plus the largest total with its time and load. observe is the one writer; toJson reports
 * what it kept and reads the current load afresh.
 */
#include "host/host_measurements.h"

#include <charconv>
#include <thread>

#include "host/sysfs.h"

namespace kep {

nlohmann::ordered_json StreamObservation::toJson() const {
  nlohmann::ordered_json j;
  j["peakConcurrent"] = peakConcurrent;
  j["samples"] = samples;
  j["firstSeen"] = nv::formatIsoUtc(firstSeen);
  j["lastSeen"] = nv::formatIsoUtc(lastSeen);
  return j;
}

// Codec case and outer blanks do not matter, and a height below 1 counts as absent: " H264 " with
// 1080 gives "h264-1080p", with 0 it gives "h264".
std::string streamKey(const std::optional<std::string>& codec, std::optional<int> height) {
  const std::string c = sysfs::lower(sysfs::trim(codec.value_or("")));
  const int h = height.value_or(0);
  if (c.empty() && h < 1) return "unknown";
  if (h < 1) return c;
  if (c.empty()) return std::to_string(h) + "p";
  return c + "-" + std::to_string(h) + "p";
}

void HostMeasurements::observe(const std::vector<TileStream>& tiles) noexcept {
  ++revision_;
  try {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Counted per call first, so a peak means streams shown together: two tiles now and two later
    // give 2, not 4.
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& t : tiles) {
      auto key = streamKey(t.codec, t.height);
      auto it = std::find_if(counts.begin(), counts.end(), [&](auto& p) { return p.first == key; });
      if (it == counts.end()) {
        counts.emplace_back(std::move(key), 1);
      } else {
        ++it->second;
      }
    }
    int total = 0;
    for (const auto& [key, count] : counts) {
      total += count;
      auto it = std::find_if(streams_.begin(), streams_.end(), [&](auto& p) { return p.first == key; });
      if (it == streams_.end()) {
        streams_.emplace_back(key, StreamObservation{count, 1, now, now});
      } else {
        auto& o = it->second;
        // samples grows by one per observation that has this kind, however many tiles show it.
        o = StreamObservation{std::max(o.peakConcurrent, count), o.samples + 1, o.firstSeen, now};
      }
    }
    // An equal total does not count, so time and load belong to the first moment the peak was
    // reached.
    if (total > peakConcurrent_) {
      peakConcurrent_ = total;
      peakAt_ = now;
      loadAtPeak_ = loadNow();
    }
  } catch (...) {
  }
}

// Takes the first field, so "0.52 0.58 0.59 1/467 1234" gives 0.52. A field that is not wholly a
// number gives none.
std::optional<double> HostMeasurements::loadNow() const {
  auto text = sysfs::readFile(loadAvgPath_, 4096);
  if (!text) return std::nullopt;
  auto t = sysfs::trim(*text);
  auto end = t.find_first_of(" \t\r\n");
  auto field = std::string_view(t).substr(0, end);
  double v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (field.empty() || ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
  return v;
}

nlohmann::ordered_json HostMeasurements::toJson() const {
  nlohmann::ordered_json j;
  j["cores"] = static_cast<int>(std::thread::hardware_concurrency());
  j["peakConcurrent"] = peakConcurrent_;
  if (peakAt_) j["peakAt"] = nv::formatIsoUtc(*peakAt_);
  if (loadAtPeak_) j["loadAtPeak"] = *loadAtPeak_;
  if (auto now = loadNow()) j["loadNow"] = *now;
  if (!streams_.empty()) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    for (const auto& [key, o] : streams_) s[key] = o.toJson();
    j["streams"] = std::move(s);
  }
  return j;
}

}  // namespace kep
