#pragma once
// The hub's HTTP handler: the stages in their fixed order and the route table under /api/v1.

#include <functional>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.h"
#include "http/http_types.h"
#include "routes/system_routes.h"
#include "routes/pair_routes_deps.h"
#include "nv_core/errors/api_error.h"
#include "routes/login_routes_deps.h"

namespace nv {
struct Camera;
}

namespace kep {

class PushHub;
class CameraService;
class ClockKeeper;
class VendorSessions;
class NetworkRepository;

// A mounted group answers, or declines with none so that the table goes on.
using GroupHandler = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

// An ordered table of routes and mounted groups; the first route that answers wins.
class Router {
 public:
  // `pattern` begins with "/"; `<name>` takes one segment, `<name|.*>` the rest of the path.
  // Throws std::invalid_argument for a malformed pattern or an unknown method.
  void add(std::string_view method, std::string_view pattern, Handler handler);
  void mount(std::string_view prefix, GroupHandler group);
  // None when no route answers.
  boost::asio::awaitable<std::optional<Response>> dispatch(Request& req) const;
  // Without a coroutine of its own: the plain route that answers the request (its parameters set) when no mounted
  // group's prefix comes before it, else none; `grouped` tells whether such a group was met, so that only
  // dispatch can say.
  const Handler* plainRoute(Request& req, bool& grouped) const;
  // The router as a group of an outer table.
  GroupHandler asGroup() const;

 private:
  struct Segment {
    std::string literal;
    std::string param;  // set for a parameter
    bool rest = false;
  };
  struct Entry {
    std::string method;  // empty for a mounted group
    std::vector<Segment> segments;
    std::string prefix;
    Handler handler;
    GroupHandler group;
  };
  static bool match(const std::vector<Segment>& segs, std::string_view path, Request& req);
  std::vector<Entry> entries_;
};

// The four remote-access routes, built over the remote service by its owner.
struct RemoteRoutes {
  Handler status;       // GET /api/v1/system/remote
  Handler statusFor;    // GET /api/v1/system/remote/status
  Handler setEnabled;   // PUT /api/v1/system/remote
  Handler setAnywhere;  // PUT /api/v1/system/remote/anywhere
};

// The collaborators handed to buildRouter. Those that are not given leave their routes out.
struct RouterDeps {
  DeviceLookup deviceLookup;
  std::function<std::vector<std::string>()> ownHosts;
  PushHub* push = nullptr;
  // The health answer's sources; none leaves the health route out.
  std::optional<HealthSources> health;
  // The sync store behind GET and PUT /api/v1/sync.
  SyncStore* sync = nullptr;
  // The hub log's newest lines, for the log route.
  LogTail logTail;
  // The host's power actions; empty leaves restart and reboot out.
  PowerAction power;
  // The hub id a reset must be confirmed with, and the factory reset itself; both needed for the reset route.
  std::function<std::optional<std::string>()> hubId;
  std::function<void()> factoryReset;
  // The pairing group; left out without the hub identity.
  std::optional<PairingApiDeps> pairing;
  // The sign-in group; left out without the hub identity.
  std::optional<LoginApiDeps> login;
  // The HLS proxy's two routes and the live group, built over the media engine by its owner.
  Handler liveHls;
  GroupHandler liveGroup;
  // The recordings group, built over the recording service by its owner.
  GroupHandler recordingsGroup;
  // The events group, built over the event log and the motion service by their owner.
  GroupHandler eventsGroup;
  // The clips group, likewise.
  GroupHandler clipsGroup;
  // The camera service behind the camera routes, and the sign-in watch's test of a held camera.
  CameraService* cameras = nullptr;
  std::function<bool(const nv::Camera&)> cameraHeld;
  // The clock keeper, the saved scan subnets and the hub's interfaces of the camera routes.
  ClockKeeper* clockKeeper = nullptr;
  // The held maker clients of the spotlight and microphone routes, and the report of a refused maker sign-in.
  VendorSessions* vendorSessions = nullptr;
  std::function<void(const nv::Camera&, std::string reason)> suspectSignIn;
  NetworkRepository* network = nullptr;
  std::function<nlohmann::ordered_json()> interfaces;
  // The remote-access routes; none leaves them out.
  std::optional<RemoteRoutes> remote;
  // The TV-language routes and the walls group, built over the wall code by its owner.
  Handler tvLanguageGet;
  Handler tvLanguagePut;
  GroupHandler wallsGroup;
  // The storage group under /api/v1/storage and GET /api/v1/system/storage, built over the storage code by
  // the daemon.
  GroupHandler storageGroup;
  Handler storageStatus;
  // The state folder a backup download is taken from; empty leaves the route out.
  std::string backupStateDir;
  // The clock and update routes, built over their services by their owner; empty leaves a route out.
  Handler timeGet;
  Handler timeZones;
  Handler timePut;
  Handler updateGet;
  Handler updateCheck;
  Handler updateStage;
};

// The status of each kind of error: the one place where a kind becomes HTTP.
int statusOf(nv::ApiErrorKind kind);
// {ok:false, error} with the status of the error's kind, as errorResponse writes it. The router answers a thrown
// ApiError with it; a route may return it.
Response errorResponse(const nv::ApiError& e, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// The 404 every unknown path gets.
Response noSuchEndpoint(const Request& req);

// The whole pipeline: guardBrowser, tokenAuth, the relay stream cap (when built), the router, and behind it
// the not-found answer. JSON of the wrong shape that escapes a route is answered 400.
Handler buildRouter(const RouterDeps& deps);

}  // namespace kep
