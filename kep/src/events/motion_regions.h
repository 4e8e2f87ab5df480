#pragma once

// Where a still changed against the scene at rest: both JPEGs reduced by ffmpeg to small gray grids, compared
// cell by cell, and clusters of changed cells turned into at most a few rectangles given as fractions of the
// frame. The search is a pure function of the two grids; the reduction runs one short ffmpeg per still.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kep {

inline constexpr int kGridWidth = 96;
inline constexpr int kGridHeight = 54;
inline constexpr int kGridCells = kGridWidth * kGridHeight;  // 5184, one gray byte each, row by row

struct MotionRegionConfig {
  int cellDelta = 26;               // a cell changed when its levels differ by more than this
  double maxChangedFraction = 0.4;  // more changed than this: most of the frame changed
  double maxMeanShift = 18;         // a larger mean shift (either sign) is a global change
  int minRegionCells = 6;           // a cluster needs this many changed cells
  int mergeGap = 2;                 // clusters this close on both axes merge
  int maxRegions = 4;               // largest first
};

struct MotionRegion {
  double x = 0, y = 0, w = 0, h = 0;  // fractions of the frame's width and height
  double score = 0;                   // share of the rectangle's cells that changed

  // "label" "motion", then x, y, w, h and score rounded to 4 decimals.
  nlohmann::ordered_json toJson() const;
  // None unless an object with numbers x, y, w, h, and w and h above 0; score optional.
  static std::optional<MotionRegion> fromJson(const nlohmann::ordered_json& value);
  std::string toString() const;
  bool operator==(const MotionRegion&) const = default;
};

enum class MotionRegionVerdict { found, nothing, globalShift, mostOfFrame, gridMismatch };
std::string_view verdictName(MotionRegionVerdict verdict) noexcept;  // "found", ...
std::string toString(MotionRegionVerdict verdict);                   // "MotionRegionVerdict.found"

struct MotionRegionResult {
  MotionRegionVerdict verdict = MotionRegionVerdict::nothing;
  std::vector<MotionRegion> regions;  // only for `found`
  std::string summary;                // for the log
};

// `event` and `rest` are gray grids of kGridCells bytes.
MotionRegionResult findMotionRegions(std::string_view event, std::string_view rest,
                                     const MotionRegionConfig& config = {});

// A stored regions column: anything but a JSON array gives none; elements that are no region are skipped.
std::vector<MotionRegion> motionRegionsFromText(std::optional<std::string_view> text);
// The same into `into`, which is written over and keeps its room: readers of many rows.
void motionRegionsFromText(std::optional<std::string_view> text, std::vector<MotionRegion>& into);
// The JSON array text of a list of regions.
std::string motionRegionsText(const std::vector<MotionRegion>& regions);
nlohmann::ordered_json motionRegionsJson(const std::vector<MotionRegion>& regions);

// A value rounded to 4 decimals, halves away from zero.
double round4(double value);

// One JPEG reduced to a gray grid by a short ffmpeg run. The run takes a fraction of a second on an idle machine;
// on one busy with other work ffmpeg alone has taken longer than 5 s to start, and the event then got no boxes.
class FfmpegGrayGrid {
 public:
  explicit FfmpegGrayGrid(std::string ffmpeg, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : ffmpeg_(std::move(ffmpeg)), timeout_(timeout) {}
  // The grid bytes, or none (logged). Never throws; leaves no process running.
  boost::asio::awaitable<std::optional<std::string>> call(std::string jpeg) const;
  const std::string& ffmpeg() const noexcept { return ffmpeg_; }

 private:
  std::string ffmpeg_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kep
