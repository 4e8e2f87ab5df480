/*
 * Puts the hub's clock settings and its software update on the router, under /api/v1/system. Two
 * builders wrap the services in handlers and return them as structs, which addMaintenanceRoutes
 * moves into the router. Of these handlers, only setting the clock and staging an update ask for
 * an admin. The handlers hold references to the services, so both must outlive the router.
 */
#include "routes/maintenance_routes.h"

#include "api/auth.h"
#include "http/kep_error.h"
#include "platform/host_platform.h"
#include "system/time_service.h"
#include "update/update_service.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// A refusal by the service becomes a 409 with the service's own text, or "refused" when `error` is
// missing or not text.
Response refusedWith(const Json& result) {
  auto it = result.find("error");
  const std::string text = it != result.end() && it->is_string() ? it->get<std::string>() : std::string("refused");
  return errorResponse(text, 409);
}

// The setter's result as the answer, its own `ok` first.
Response accepted(Json result) { return okResponse(std::move(result)); }

}  // namespace

TimeRoutes timeRoutes(TimeService& time) {
  TimeRoutes r;
  r.status = [&time](Request&) -> asio::awaitable<Response> {
    Json status = co_await time.status();
    co_return okResponse(std::move(status));
  };
  r.zones = [&time](Request&) -> asio::awaitable<Response> {
    Json zones = Json::object();
    zones["zones"] = time.listTimeZones();
    co_return okResponse(std::move(zones));
  };
  r.set = [&time](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse("only an admin can set the clock", 403);
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) co_return errorResponse("body must be JSON", 400);
    // Stands in for absent fields. `zone` and `source` are references into `body` or to this null,
    // and are used after awaits, so neither object may change before the handler ends.
    const Json none;
    // contains is asked first because operator[] on a missing key would add that key to the body.
    const Json& zone = body.is_object() && body.contains("timezone") ? body["timezone"] : none;
    const Json& source = body.is_object() && body.contains("source") ? body["source"] : none;
    std::optional<Json> result;
    if (zone.is_string() && !std::string(trimSpace(zone.get<std::string>())).empty()) {
      std::string name = zone.get<std::string>();
      result = co_await time.setTimezone(std::move(name));
      // The zone is set first, and a refusal ends the request before the source is tried. If the
      // source is refused afterwards, nothing here takes the zone back.
      if (result->value("ok", false) != true) co_return refusedWith(*result);
      // With both fields given, the zone's result is dropped and the answer is the source's.
      if (!source.is_object()) co_return accepted(std::move(*result));
    }
    if (source.is_object()) {
      const Json& mode = source.contains("mode") ? source["mode"] : none;
      const Json& server = source.contains("server") ? source["server"] : none;
      // Null or missing is allowed for both, and anything else must be text, since
      // get<std::string> throws on other types. A missing mode goes on as empty text, a missing
      // server as nullopt.
      if ((!mode.is_null() && !mode.is_string()) || (!server.is_null() && !server.is_string()))
        co_return errorResponse("source mode and server must be text", 400);
      std::string modeText = mode.is_string() ? mode.get<std::string>() : std::string();
      std::optional<std::string> serverText;
      if (server.is_string()) serverText = server.get<std::string>();
      result = co_await time.setSource(std::move(modeText), std::move(serverText));
      if (result->value("ok", false) != true) co_return refusedWith(*result);
      co_return accepted(std::move(*result));
    }
    // A blank timezone such as " " gets this far and is answered with the current status, changing
    // nothing. A body with no text timezone and no source object gets the 400.
    if (!zone.is_string()) co_return errorResponse("nothing to set: timezone or source", 400);
    Json status = co_await time.status();
    co_return okResponse(std::move(status));
  };
  return r;
}

// Check and stage wait for the service and pass on the status it returns; no branch here turns a
// failed step into an error code.
UpdateRoutes updateRoutes(UpdateService& update) {
  UpdateRoutes r;
  r.status = [&update](Request&) -> asio::awaitable<Response> { co_return jsonReply(update.toJson()); };
  r.check = [&update](Request&) -> asio::awaitable<Response> {
    Json status = co_await update.check();
    co_return jsonReply(status);
  };
  r.stage = [&update](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse("only an admin can apply an update", 403);
    Json status = co_await update.stage();
    co_return jsonReply(status);
  };
  return r;
}

// Each handler is moved out of its struct once, so `t` and `u` must not be used again after their
// routes are added.
void addMaintenanceRoutes(Router& router, TimeService& time, UpdateService& update) {
  TimeRoutes t = timeRoutes(time);
  router.add("GET", "/api/v1/system/time", std::move(t.status));
  router.add("GET", "/api/v1/system/time/zones", std::move(t.zones));
  router.add("PUT", "/api/v1/system/time", std::move(t.set));
  UpdateRoutes u = updateRoutes(update);
  router.add("GET", "/api/v1/system/update", std::move(u.status));
  router.add("POST", "/api/v1/system/update/check", std::move(u.check));
  router.add("POST", "/api/v1/system/update/stage", std::move(u.stage));
}

}  // namespace kep
