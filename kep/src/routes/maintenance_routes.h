#pragma once
// The clock and update routes: GET and PUT /api/v1/system/time, GET /api/v1/system/time/zones, GET
// /api/v1/system/update and POST .../check and .../stage, over the time and update services.

#include "api/router.h"
#include "http/http_types.h"

namespace kep {

class TimeService;
class UpdateService;

struct TimeRoutes {
  Handler status;  // GET /api/v1/system/time
  Handler zones;   // GET /api/v1/system/time/zones
  Handler set;     // PUT /api/v1/system/time, admins only
};
TimeRoutes timeRoutes(TimeService& time);

struct UpdateRoutes {
  Handler status;  // GET /api/v1/system/update
  Handler check;   // POST /api/v1/system/update/check
  Handler stage;   // POST /api/v1/system/update/stage, admins only
};
UpdateRoutes updateRoutes(UpdateService& update);

// The time routes, then the update routes.
void addMaintenanceRoutes(Router& router, TimeService& time, UpdateService& update);

}  // namespace kep
