#include "api/router.h"

#include "routes/backup_routes.h"

#include <array>
#include <stdexcept>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/capped_body.h"
#include "routes/cameras_routes.h"
#include "http/kep_error.h"
#include "routes/login_routes.h"
#include "routes/pair_routes.h"
#include "api/relay_stream_cap.h"
#include "api/web_assets.h"
#include "api/push_route.h"
#include "push/push_hub.h"
#include "state/sqlite.h"

namespace kep {

namespace {

constexpr std::array<std::string_view, 7> kMethods = {"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH", "OPTIONS"};

}  // namespace

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    throw std::invalid_argument("not an HTTP method: " + std::string(method));
  if (!pattern.starts_with('/'))
    throw std::invalid_argument("route pattern must begin with /: " + std::string(pattern));
  Entry e;
  e.method = std::string(method);
  std::string_view rest = pattern.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Segment s;
    if (seg.starts_with('<') && seg.ends_with('>')) {
      std::string_view inner = seg.substr(1, seg.size() - 2);
      auto bar = inner.find('|');
      s.param = std::string(inner.substr(0, bar));
      if (bar != std::string_view::npos) {
        // Only "take the rest" is supported; anything else is a mistake in the table.
        if (inner.substr(bar + 1) != ".*" || slash != std::string_view::npos)
          throw std::invalid_argument("unsupported route pattern: " + std::string(pattern));
        s.rest = true;
      }
      if (s.param.empty()) throw std::invalid_argument("unnamed route parameter: " + std::string(pattern));
    } else {
      s.literal = std::string(seg);
    }
    e.segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  e.handler = std::move(handler);
  entries_.push_back(std::move(e));
}

void Router::mount(std::string_view prefix, GroupHandler group) {
  if (!prefix.starts_with('/') || prefix.ends_with('/'))
    throw std::invalid_argument("group prefix must begin and not end with /: " + std::string(prefix));
  Entry e;
  e.prefix = std::string(prefix);
  e.group = std::move(group);
  entries_.push_back(std::move(e));
}

bool Router::match(const std::vector<Segment>& segs, std::string_view path, Request& req) {
  if (!path.starts_with('/')) return false;
  // Walked twice: once to see whether the pattern fits, with nothing made, and only then for the parameters, so
  // that the many routes a request does not match cost no decoded copies.
  auto walk = [&](std::map<std::string, std::string, std::less<>>* params) {
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const Segment& s = segs[i];
      if (s.rest) {
        if (params) (*params)[s.param] = std::string(rest);
        return true;
      }
      auto slash = rest.find('/');
      const bool last = i + 1 == segs.size();
      if (last != (slash == std::string_view::npos)) return false;
      std::string_view seg = rest.substr(0, slash);
      if (!s.param.empty()) {
        if (seg.empty()) return false;
        if (params) (*params)[s.param] = percentDecode(seg);
      } else if (seg != s.literal) {
        return false;
      }
      rest = last ? std::string_view{} : rest.substr(slash + 1);
    }
    return true;
  };
  if (!walk(nullptr)) return false;
  std::map<std::string, std::string, std::less<>> params;
  walk(&params);
  req.params = std::move(params);
  return true;
}

boost::asio::awaitable<std::optional<Response>> Router::dispatch(Request& req) const {
  const std::string method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const Entry& e : entries_) {
    if (e.group) {
      std::string_view p = req.path;
      if (p != e.prefix && !(p.starts_with(e.prefix) && p.size() > e.prefix.size() && p[e.prefix.size()] == '/'))
        continue;
      const std::string original = req.path;
      req.path = p.size() == e.prefix.size() ? std::string("/") : std::string(p.substr(e.prefix.size()));
      std::optional<Response> r = co_await e.group(req);
      req.path = original;
      if (r) co_return r;
      continue;
    }
    if (e.method != method) continue;
    if (!match(e.segments, req.path, req)) continue;
    co_return co_await e.handler(req);
  }
  co_return std::nullopt;
}

const Handler* Router::plainRoute(Request& req, bool& grouped) const {
  grouped = false;
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  const std::string_view p = req.path;
  for (const Entry& e : entries_) {
    if (e.group) {
      if (p == e.prefix || (p.starts_with(e.prefix) && p.size() > e.prefix.size() && p[e.prefix.size()] == '/')) {
        grouped = true;
        return nullptr;
      }
      continue;
    }
    if (e.method != method) continue;
    if (match(e.segments, req.path, req)) return &e.handler;
  }
  return nullptr;
}

GroupHandler Router::asGroup() const {
  return [this](Request& req) { return dispatch(req); };
}

Response noSuchEndpoint(const Request& req) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = "no such endpoint";
  j["path"] = req.path;
  return jsonReply(j, 404);
}

namespace {

// The route table in the order that decides the first match. Each slot names what answers it; a slot whose
// maker is empty is not built into this hub yet and is left out, so its paths answer the not-found reply.
using RouteMaker = std::function<std::optional<Handler>(const RouterDeps&)>;
using GroupMaker = std::function<std::optional<GroupHandler>(const RouterDeps&)>;
struct RouteSlot {
  std::string_view method;  // "*" for a mounted group
  std::string_view pattern;
  std::variant<RouteMaker, GroupMaker> make;
};

std::optional<Handler> pushRoute(const RouterDeps& deps) {
  if (!deps.push) return std::nullopt;
  PushHub* hub = deps.push;
  return Handler([hub](Request& req) -> boost::asio::awaitable<Response> { co_return pushWebSocketRoute(*hub, req); });
}

std::optional<GroupHandler> pairingGroup(const RouterDeps& deps) {
  if (!deps.pairing) return std::nullopt;
  return pairingRouter(*deps.pairing);
}

std::optional<GroupHandler> loginGroup(const RouterDeps& deps) {
  if (!deps.login) return std::nullopt;
  return loginRouter(*deps.login);
}

std::optional<Handler> liveHlsRoute(const RouterDeps& deps) {
  if (!deps.liveHls) return std::nullopt;
  return deps.liveHls;
}

std::optional<GroupHandler> liveGroup(const RouterDeps& deps) {
  if (!deps.liveGroup) return std::nullopt;
  return deps.liveGroup;
}

std::optional<GroupHandler> eventsGroup(const RouterDeps& deps) {
  if (!deps.eventsGroup) return std::nullopt;
  return deps.eventsGroup;
}

std::optional<GroupHandler> recordingsGroup(const RouterDeps& deps) {
  if (!deps.recordingsGroup) return std::nullopt;
  return deps.recordingsGroup;
}

std::optional<GroupHandler> clipsGroup(const RouterDeps& deps) {
  if (!deps.clipsGroup) return std::nullopt;
  return deps.clipsGroup;
}

// The page, the icon and the logos are built into the program and answered from memory.
RouteMaker webFile(std::string name, std::string type, std::string cache) {
  return [name = std::move(name), type = std::move(type),
          cache = std::move(cache)](const RouterDeps&) -> std::optional<Handler> {
    const std::string_view bytes = webAsset(name);
    if (bytes.empty()) throw std::logic_error("no built-in web file named " + name);
    Response fixed;
    fixed.headers.set("content-type", type);
    if (!cache.empty()) fixed.headers.set("cache-control", cache);
    fixed.body = std::string(bytes);
    return Handler([fixed = std::move(fixed)](Request&) -> boost::asio::awaitable<Response> {
      // With room for the headers the browser guard adds (four for a page), so that they do not copy it again.
      Response r;
      r.headers.reserve(fixed.headers.all().size() + 4);
      r = fixed;
      co_return r;
    });
  };
}

std::optional<Handler> healthMaker(const RouterDeps& deps) {
  if (!deps.health) return std::nullopt;
  return healthRoute(*deps.health);
}

std::optional<Handler> syncGetMaker(const RouterDeps& deps) {
  if (!deps.sync) return std::nullopt;
  return syncGetRoute(*deps.sync);
}

std::optional<Handler> syncPutMaker(const RouterDeps& deps) {
  if (!deps.sync) return std::nullopt;
  return syncPutRoute(*deps.sync, deps.push);
}

std::optional<Handler> logMaker(const RouterDeps& deps) {
  if (!deps.logTail) return std::nullopt;
  return logRoute(deps.logTail);
}

std::optional<Handler> restartMaker(const RouterDeps& deps) {
  if (!deps.power) return std::nullopt;
  return restartRoute(deps.power);
}

std::optional<Handler> rebootMaker(const RouterDeps& deps) {
  if (!deps.power) return std::nullopt;
  return rebootRoute(deps.power);
}

std::optional<Handler> resetMaker(const RouterDeps& deps) {
  if (!deps.hubId || !deps.factoryReset) return std::nullopt;
  return resetRoute(deps.hubId, deps.factoryReset);
}

std::optional<Handler> backupMaker(const RouterDeps& deps) {
  if (deps.backupStateDir.empty()) return std::nullopt;
  return Handler([stateDir = deps.backupStateDir](Request& req) { return backupDownload(req, stateDir); });
}

std::optional<GroupHandler> storageGroup(const RouterDeps& deps) {
  if (!deps.storageGroup) return std::nullopt;
  return deps.storageGroup;
}

std::optional<Handler> storageStatusMaker(const RouterDeps& deps) {
  if (!deps.storageStatus) return std::nullopt;
  return deps.storageStatus;
}

std::optional<GroupHandler> camerasMaker(const RouterDeps& deps) {
  if (!deps.cameras) return std::nullopt;
  CamerasRouterDeps cameras;
  cameras.cameras = deps.cameras;
  cameras.holdsBack = deps.cameraHeld;
  cameras.clocks = deps.clockKeeper;
  cameras.network = deps.network;
  cameras.interfaces = deps.interfaces;
  cameras.vendorSessions = deps.vendorSessions;
  cameras.suspectSignIn = deps.suspectSignIn;
  return camerasRouter(std::move(cameras));
}

template <Handler RemoteRoutes::*route>
std::optional<Handler> remoteMaker(const RouterDeps& deps) {
  if (!deps.remote || !(*deps.remote.*route)) return std::nullopt;
  return *deps.remote.*route;
}

std::optional<Handler> tvLanguageGetMaker(const RouterDeps& deps) {
  if (!deps.tvLanguageGet) return std::nullopt;
  return deps.tvLanguageGet;
}

std::optional<Handler> tvLanguagePutMaker(const RouterDeps& deps) {
  if (!deps.tvLanguagePut) return std::nullopt;
  return deps.tvLanguagePut;
}

template <Handler RouterDeps::*route>
std::optional<Handler> handlerMaker(const RouterDeps& deps) {
  if (!(deps.*route)) return std::nullopt;
  return deps.*route;
}

std::optional<GroupHandler> wallsMaker(const RouterDeps& deps) {
  if (!deps.wallsGroup) return std::nullopt;
  return deps.wallsGroup;
}

const std::vector<RouteSlot>& routeTable() {
  static const std::string kLogoCache = "public, max-age=31536000, immutable";
  static const std::vector<RouteSlot> table = {
      {"GET", "/api/v1/system/health", RouteMaker{healthMaker}},                                   // 1 health
      {"GET", "/api/v1/system/tv-language", RouteMaker{tvLanguageGetMaker}},                       // 2 TV language
      {"PUT", "/api/v1/system/tv-language", RouteMaker{tvLanguagePutMaker}},                       // 3
      {"GET", "/api/v1/system/remote", RouteMaker{remoteMaker<&RemoteRoutes::status>}},            // 4 remote access
      {"GET", "/api/v1/system/remote/status", RouteMaker{remoteMaker<&RemoteRoutes::statusFor>}},  // 5
      {"PUT", "/api/v1/system/remote", RouteMaker{remoteMaker<&RemoteRoutes::setEnabled>}},        // 6
      {"PUT", "/api/v1/system/remote/anywhere", RouteMaker{remoteMaker<&RemoteRoutes::setAnywhere>}},  // 7
      {"GET", "/api/v1/live/<stream>/hls", RouteMaker{liveHlsRoute}},                          // 8 live HLS forwarding
      {"GET", "/api/v1/live/<stream>/hls/<rest|.*>", RouteMaker{liveHlsRoute}},                // 9
      {"*", "/api/v1/events", GroupMaker{eventsGroup}},                                        // 10 events group
      {"GET", "/api/v1/sync", RouteMaker{syncGetMaker}},                                       // 11 sync
      {"PUT", "/api/v1/sync", RouteMaker{syncPutMaker}},                                       // 12
      {"GET", "/api/v1/ws", RouteMaker{pushRoute}},                                            // 13 push web socket
      {"GET", "/api/v1/system/time", RouteMaker{handlerMaker<&RouterDeps::timeGet>}},          // 14 time
      {"GET", "/api/v1/system/time/zones", RouteMaker{handlerMaker<&RouterDeps::timeZones>}},  // 15
      {"PUT", "/api/v1/system/time", RouteMaker{handlerMaker<&RouterDeps::timePut>}},          // 16
      {"GET", "/api/v1/system/update", RouteMaker{handlerMaker<&RouterDeps::updateGet>}},      // 17 update
      {"POST", "/api/v1/system/update/check", RouteMaker{handlerMaker<&RouterDeps::updateCheck>}},  // 18
      {"POST", "/api/v1/system/update/stage", RouteMaker{handlerMaker<&RouterDeps::updateStage>}},  // 19
      {"GET", "/api/v1/system/backup", RouteMaker{backupMaker}},            // 20 backup download
      {"POST", "/api/v1/system/restart", RouteMaker{restartMaker}},         // 21 power, only with power actions
      {"POST", "/api/v1/system/reboot", RouteMaker{rebootMaker}},           // 22
      {"POST", "/api/v1/system/reset", RouteMaker{resetMaker}},             // 23 factory reset, only with the identity
      {"*", "/api/v1/recordings", GroupMaker{recordingsGroup}},             // 24 recordings group
      {"*", "/api/v1/storage", GroupMaker{storageGroup}},                   // 25 storage group
      {"*", "/api/v1/clips", GroupMaker{clipsGroup}},                       // 26 clips group
      {"*", "/api/v1/walls", GroupMaker{wallsMaker}},                       // 27 walls group
      {"GET", "/api/v1/system/storage", RouteMaker{storageStatusMaker}},    // 28 storage status
      {"GET", "/api/v1/system/log", RouteMaker{logMaker}},                  // 29 log tail
      {"*", "/api/v1/pair", GroupMaker{pairingGroup}},                      // 30 pairing group, behind bodyCap
      {"*", "/api/v1/login", GroupMaker{loginGroup}},                       // 31 sign-in group, behind bodyCap
      {"*", "/api/v1/cameras", GroupMaker{camerasMaker}},                   // 32 cameras group
      {"*", "/api/v1/live", GroupMaker{liveGroup}},                         // 33 live group
      {"GET", "/", webFile("index.html", "text/html; charset=utf-8", "")},  // 34
      {"GET", "/favicon.svg", webFile("favicon.svg", "image/svg+xml", "public, max-age=86400")},  // 35
      {"GET", "/brand/logo-1x.f9f77250.png", webFile("logo-1x.png", "image/png", kLogoCache)},    // 36
      {"GET", "/brand/logo-2x.aa702648.png", webFile("logo-2x.png", "image/png", kLogoCache)},    // 37
      {"GET", "/brand/logo-3x.98a480b8.png", webFile("logo-3x.png", "image/png", kLogoCache)},    // 38
  };
  return table;
}

// Groups of the pairing and sign-in prefixes read their bodies under the small cap.
bool cappedGroup(std::string_view prefix) { return prefix == "/api/v1/pair" || prefix == "/api/v1/login"; }

}  // namespace

int statusOf(nv::ApiErrorKind kind) {
  using enum nv::ApiErrorKind;
  switch (kind) {
    case badRequest: return 400;
    case signInNeeded: return 401;
    case forbidden: return 403;
    case notFound: return 404;
    case conflict: return 409;
    case gone: return 410;
    case tooLarge: return 413;
    case unsupportedType: return 415;
    case unprocessable: return 422;
    case failed: return 500;
    case notSupported: return 501;
    case upstreamFailed: return 502;
    case unavailable: return 503;
  }
  return 500;
}

Response errorResponse(const nv::ApiError& e, const Json& extra) {
  return errorResponse(e.what(), statusOf(e.kind()), extra);
}

Handler buildRouter(const RouterDeps& deps) {
  auto router = std::make_shared<Router>();
  for (const RouteSlot& slot : routeTable()) {
    if (const auto* rm = std::get_if<RouteMaker>(&slot.make)) {
      if (!*rm) continue;
      if (auto h = (*rm)(deps)) router->add(slot.method, slot.pattern, std::move(*h));
    } else {
      const auto& gm = std::get<GroupMaker>(slot.make);
      if (!gm) continue;
      if (auto g = gm(deps)) {
        GroupHandler group = std::move(*g);
        if (cappedGroup(slot.pattern)) {
          group = [group](Request& req) -> boost::asio::awaitable<std::optional<Response>> {
            std::optional<BodyTooLarge> tooLarge;
            try {
              co_return co_await group(req);
            } catch (const BodyTooLarge& e) {
              tooLarge = e;
            }
            co_return tooLargeResponse(*tooLarge);
          };
        }
        router->mount(slot.pattern, std::move(group));
      }
    }
  }

  Handler routed = [router](Request& req) -> boost::asio::awaitable<Response> {
    std::optional<std::string> shapeError;
    bool databaseBusy = false;
    try {
      // Every route other than the capped groups reads at most the general cap; the server enforces both.
      // A route of the outer table is awaited directly; only a mounted group goes through dispatch.
      bool grouped = false;
      if (const Handler* route = router->plainRoute(req, grouped)) co_return co_await (*route)(req);
      if (grouped)
        if (auto r = co_await router->dispatch(req)) co_return std::move(*r);
      co_return noSuchEndpoint(req);
    } catch (const BodyTooLarge& e) {
      co_return tooLargeResponse(e);
    } catch (const nv::ApiError& e) {
      // A route or a service refused in its own terms; the kind says the status.
      co_return errorResponse(e);
    } catch (const nlohmann::json::exception&) {
      // A body of the wrong shape that a route read without checking is the caller's fault, not the hub's.
      shapeError = "the request body is not JSON of the expected shape";
    } catch (const SqliteError& e) {
      if (!e.isBusy()) throw;
      databaseBusy = true;
    }
    if (databaseBusy) {
      // Another program (a backup, a sqlite3 shell) holds the write lock; the same request works once it lets go.
      Headers retry;
      retry.set("retry-after", "1");
      co_return errorResponse("the hub's database is locked by another program; try again in a moment", 503,
                              Json::object(), &retry);
    }
    co_return errorResponse(*shapeError, 400);
  };
  // The relay stream cap sits between authentication and the router; it looks only at relayed requests.
  auto cap = std::make_shared<RelayStreamCap>();
  Handler capped = [cap, inner = cap->middleware(std::move(routed))](Request& req) { return inner(req); };
  Handler authed = tokenAuth(TokenAuthOptions{deps.deviceLookup, deps.ownHosts}, std::move(capped));
  return guardBrowser(std::move(authed));
}

}  // namespace kep
