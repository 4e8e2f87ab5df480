#pragma once

// Which two stills of a camera are compared for an event's motion boxes: the event still against the camera's
// latest scene at rest (taken when its motion last ended) when that is recent, else against the still taken
// when this motion ends. One rest frame and at most one waiting event per camera, kept in memory only.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/motion_regions.h"
#include "state/db_time.h"

namespace kep {

struct JpegSize {
  int width = 0;
  int height = 0;
  bool operator==(const JpegSize&) const = default;
};

// The frame size from a JPEG's start-of-frame header; none for anything else.
std::optional<JpegSize> jpegSize(std::string_view bytes);

// Whole seconds, or whole minutes and " min" above 119 s.
std::string ageText(std::chrono::microseconds age);

class MotionBoxes {
 public:
  // The grid reduction; a test gives its own.
  using Grid = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string jpeg)>;

  explicit MotionBoxes(Grid grid, MotionRegionConfig config = {}) : grid_(std::move(grid)), config_(config) {}

  std::chrono::seconds maxRestAge{600};
  std::chrono::seconds maxMotionLength{120};

  // The regions when the still was compared now (possibly none found), or nothing when it was not.
  boost::asio::awaitable<std::optional<std::vector<MotionRegion>>> begin(UtcTime at, std::string key, std::string name,
                                                                         std::string eventId, std::string still);
  // The waiting event's id and regions when it was compared now.
  boost::asio::awaitable<std::optional<std::pair<std::string, std::vector<MotionRegion>>>> end(UtcTime at,
                                                                                               std::string key,
                                                                                               std::string name,
                                                                                               std::string still);
  void forget(const std::string& key);

 private:
  struct Frame {
    std::string grid;
    JpegSize size;
    UtcTime at{};
  };
  struct Pending {
    std::string eventId;
    Frame frame;
  };
  boost::asio::awaitable<std::optional<Frame>> frameOf(std::string still, UtcTime at, const std::string& name);
  std::optional<std::vector<MotionRegion>> compare(const std::string& label, const std::string& name,
                                                   const Frame& event, const std::string& eventId, const Frame& rest);

  Grid grid_;
  MotionRegionConfig config_;
  std::map<std::string, Frame> restFrames_;
  std::map<std::string, Pending> pending_;
};

// Motion boxes over the ffmpeg on the search path, or none (logged) when there is none.
std::shared_ptr<MotionBoxes> makeMotionBoxes();

}  // namespace kep
