#pragma once

// Event stills: one JPEG per event beside the camera's footage, "<camera dir>/events/<id>.jpg" under the
// recordings directory, indexed as a segment of kind eventImage so that storage accounting and retention see it.
// At start a walk brings the index and the event rows back in line with the files.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "footage/footage_io.h"
#include "nv_core/models/camera.h"
#include "state/db_time.h"

namespace kep {

class SegmentIndex;
class EventLog;

class EventStills {
 public:
  EventStills(SegmentIndex& index, std::function<std::string()> root, std::shared_ptr<FootageIo> io)
      : index_(index), root_(std::move(root)), io_(std::move(io)) {}

  // The still's path relative to the recordings directory, or none when it could not be written (logged).
  boost::asio::awaitable<std::optional<std::string>> write(UtcTime at, std::string bytes, nv::Camera camera,
                                                           std::string eventId);

 private:
  SegmentIndex& index_;
  std::function<std::string()> root_;
  std::shared_ptr<FootageIo> io_;
};

// A stored image path that may be served or deleted: relative, without a ".." part, and so staying under the
// recordings root (rows may come from a restored backup).
bool safeImagePath(std::string_view path);

struct StillsWalkOptions {
  std::optional<std::string> hangSwitch;  // units: the footage guard's hang seam
  int pageSize = 500;                     // events read per query
};

// Once at start: stills that exist but are missing from the index are indexed again; empty ones are released
// from their events, deleted and unindexed. Gives the number re-adopted.
boost::asio::awaitable<int> walkEventStills(std::string root, SegmentIndex& index, EventLog& log,
                                            std::function<bool()> stopping, StillsWalkOptions options = {});

}  // namespace kep
