#pragma once

// The hub's log of camera events, one row per camera and 30 s bucket in the `events` table. Every writer (the
// motion watch, the still and its boxes, a detector, the phone app) goes through `record`, which merges what a
// newcomer adds into the stored row by a fixed rule per field and reports the stored event. Times are stored at
// millisecond precision in one fixed width, so text order is time order for the window and the cursor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/motion_regions.h"
#include "state/db_time.h"

namespace kep {

class HubDatabase;
class Statement;

struct HubEvent {
  std::string id;
  std::string cameraId;  // the camera key
  UtcTime time{};        // milliseconds
  std::string type = "motion";
  std::string source = "onvif";
  std::optional<std::string> imagePath;  // relative to the recordings directory
  std::optional<std::string> caption;
  std::vector<std::string> labels;
  std::vector<MotionRegion> boxes;

  HubEvent withBoxes(std::vector<MotionRegion> regions) const;
  nlohmann::ordered_json toJson() const;
  // With "image", the still's route, when there is a still.
  nlohmann::ordered_json toPushJson() const;
  // A row of the event log's columns, in the log's own order. Throws std::runtime_error for a stored time or
  // labels text it cannot read.
  static HubEvent fromRow(const Statement& row);
  // The same over this event, its texts' and lists' room kept; `times` remembers the day of the last time read,
  // which the rows of a page mostly share.
  void readRow(const Statement& row, DbTimeReader& times);
  bool operator==(const HubEvent&) const = default;
};

// "/api/v1/events/" + the id as a URI component + "/image.jpg".
std::string eventImageRoute(std::string_view id);

// 16 lower-case hex digits of the 64-bit FNV-1a hash of the camera key, "|" and the 30 s bucket of the time.
std::string motionEventId(UtcTime time, std::string_view cameraKey);

struct EventPage {
  std::vector<HubEvent> events;  // newest first
  std::int64_t total = 0;        // the window and camera filter, whatever the cursor
  std::optional<std::string> nextCursor;
};

class EventLog {
 public:
  explicit EventLog(HubDatabase& db) : db_(db) {}

  HubEvent record(const HubEvent& event);
  std::optional<HubEvent> byId(std::string_view id);
  EventPage page(const std::optional<std::string>& camera, UtcTime from, UtcTime to, int limit,
                 const std::optional<std::string>& before);
  // The same into `page`, whose events are written over with their room kept: a caller that asks page after
  // page does not allocate each event's texts and lists again.
  void page(EventPage& page, const std::optional<std::string>& camera, UtcTime from, UtcTime to, int limit,
            const std::optional<std::string>& before);
  // Up to `limit` events that have a still, older than the (time, id) cursor, newest first: the start-up walk
  // reads them a page at a time.
  std::vector<HubEvent> withImagesBefore(UtcTime from, UtcTime to,
                                         const std::optional<std::pair<std::string, std::string>>& after, int limit);
  std::int64_t countWithImages(UtcTime from, UtcTime to);
  // An emptied still released from its event: image and boxes cleared.
  void dropImage(std::string_view id);
  int deleteForCamera(std::string_view cameraId);

  std::function<void(const HubEvent&)> onChange;

 private:
  void write(const HubEvent& event);
  HubDatabase& db_;
};

}  // namespace kep
