#pragma once
// The events routes under /api/v1/events: the event page with the motion watches, asking a watch again, the
// event still, posted detections and annotations.

#include <functional>
#include <string>

#include "api/router.h"

namespace kep {

class EventLog;
class MotionService;
struct HubEvent;

// The event as the page and the push messages list it (HubEvent::toPushJson), written straight into `out`.
void writeEventJson(std::string& out, const HubEvent& event);

GroupHandler eventsRouter(std::function<std::string()> recordingsRoot, EventLog& log, MotionService& motion);

// The group at /api/v1/events.
void addEventsRoutes(Router& router, std::function<std::string()> recordingsRoot, EventLog& log, MotionService& motion);

}  // namespace kep
