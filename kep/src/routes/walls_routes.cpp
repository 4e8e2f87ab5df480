/*
 * Serves the HTTP requests that read and change the walls, and those for the television's
 * language. Handlers reach the repository and the optional callbacks through one shared, constant
 * set of dependencies. Routes that change walls first validate, then store the walls and their
 * taken-down flags, and last go through a common step that logs, awaits the refresh and push, and
 * replies. The debug overlay skips that step and restarts the renderer instead. The language
 * routes stand apart, with their own dependencies and a caller check on writing.
 */
#include "routes/walls_routes.h"

#include <map>
#include <memory>
#include <set>

#include "api/auth.h"
#include "http/kep_error.h"
#include "nv_core/logging.h"
#include "nv_core/models/model_error.h"
#include "state/text_util.h"
#include "walls/tv_language.h"
#include "walls/tv_strings.h"
#include "walls/wall_repository.h"

namespace kep {

namespace asio = boost::asio;

namespace {

using state_detail::printable;

Json wallList(const std::vector<nv::HubWall>& walls) {
  Json list = Json::array();
  for (const auto& w : walls) list.push_back(w.toJson());
  return list;
}

// One log line for a list of walls, such as "Lobby" on HDMI-1, 4 tile(s); "w2" on no screen, 0
// tile(s). A wall without a name is shown by its id.
std::string wallsSummary(const std::vector<nv::HubWall>& walls) {
  if (walls.empty()) return "no walls";
  std::string out;
  for (const auto& w : walls) {
    if (!out.empty()) out += "; ";
    out += "\"" + printable(w.name.value_or(w.id)) + "\" on " + (w.output ? printable(*w.output) : "no screen") + ", " +
           std::to_string(w.tiles.size()) + " tile(s)";
  }
  return out;
}

// Logged, stored changes applied (refresh and push), then the reply.
asio::awaitable<Response> applied(const WallsApiDeps& d, std::string what, Json reply) {
  // The summary is read from the repository, not from the request, so a route must finish its
  // writes before it calls this.
  nv::coreLog("walls: " + what + "; " + wallsSummary(d.walls->walls()));
  // The callback may be unset, and calling an empty std::function throws. The reply is sent only
  // once the refresh has ended.
  if (d.wallsApplied) co_await d.wallsApplied();
  co_return okResponse(std::move(reply));
}

asio::awaitable<Response> listRoute(const WallsApiDeps& d) {
  Json j = Json::object();
  j["walls"] = wallList(d.walls->walls());
  j["outputs"] = d.connectedOutputs ? d.connectedOutputs() : std::vector<std::string>{};
  Json modes = Json::object();
  // Without the callback "modes" stays an empty object, so the key is in the reply either way.
  if (d.outputModes)
    for (const auto& [o, m] : d.outputModes()) modes[o] = m;
  j["modes"] = std::move(modes);
  j["rendering"] = d.rendering && d.rendering();
  j["debugOverlay"] = d.walls->debugOverlay();
  auto [capability, reason] = d.display ? d.display() : std::pair<std::string, std::string>{"unknown", ""};
  j["display"] = Json{{"capability", capability}, {"reason", reason}};
  co_return okResponse(std::move(j));
}

// Takes the whole list of walls at once. Nothing is stored until each element has decoded, so one
// bad wall rejects the request and leaves the repository as it was.
asio::awaitable<Response> saveRoute(const WallsApiDeps& d, const Request& req) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) co_return errorResponse("body must be JSON", 400);
  // Both a bare list and an object with "walls" are accepted. An object without that key gives
  // null, which fails the list check below and ends in a 400.
  const Json list = body.is_object() ? (body.contains("walls") ? body["walls"] : Json()) : body;
  if (!list.is_array()) co_return errorResponse("walls must be a list", 400);
  std::vector<nv::HubWall> walls;
  std::optional<std::string> typeError;
  // An element can fail in two ways: a field of the wrong type throws, and its message goes to the
  // client, while a wall that yields no value gets the general message.
  for (const auto& element : list) {
    std::optional<nv::HubWall> wall;
    try {
      wall = nv::HubWall::fromJson(element);
    } catch (const nv::JsonTypeError& e) {
      typeError = e.what();
    }
    if (typeError) co_return errorResponse(*typeError, 400);
    if (!wall) co_return errorResponse("a wall needs at least an id and tiles", 400);
    walls.push_back(std::move(*wall));
  }
  // One output holds one wall. The first wall in the list to name it wins: if A and B both name
  // HDMI-1, A keeps it and B is stored with no output.
  std::set<std::string> named;
  for (auto& w : walls) {
    if (!w.output) continue;
    if (named.insert(*w.output).second) continue;
    nv::coreLog("walls: " + printable(w.id) + " named " + printable(*w.output) +
                ", which another wall in the same save holds; kept as a preset");
    w.output.reset();
  }
  // The outputs must be noted before the save, because the loop over the saved walls needs to know
  // which of them had a screen until now.
  std::map<std::string, std::optional<std::string>> before;
  for (const auto& w : d.walls->walls()) before[w.id] = w.output;
  // Ids the client declares as presets. An entry that is not a string is used as its JSON text, so
  // 7 becomes "7".
  std::set<std::string> presets;
  if (body.is_object() && body.contains("presets") && body["presets"].is_array())
    for (const auto& p : body["presets"]) presets.insert(p.is_string() ? p.get<std::string>() : p.dump());
  d.walls->save(walls);
  std::set<std::string> saved;
  // A wall with an output loses its taken-down flag. A wall without one gains it if it had an
  // output before this save or is listed in presets; otherwise its flag stays untouched. So a new
  // wall C without a screen is not flagged unless "presets" names it, while B, moved from HDMI-1
  // to none, is.
  for (const auto& w : walls) {
    saved.insert(w.id);
    if (w.output) {
      d.walls->setTakenDown(w.id, false);
    } else {
      auto it = before.find(w.id);
      if ((it != before.end() && it->second) || presets.contains(w.id)) d.walls->setTakenDown(w.id, true);
    }
  }
  // Flags of walls that this save no longer contains are cleared, so that a later wall with the
  // same id does not start out as taken down.
  for (const auto& id : d.walls->takenDown())
    if (!saved.contains(id)) d.walls->setTakenDown(id, false);
  Json reply = Json::object();
  // Built from the list after duplicate outputs were dropped, so the client sees which walls lost
  // their screen.
  reply["walls"] = wallList(walls);
  std::string what = "saved " + std::to_string(walls.size()) + " wall(s)";
  co_return co_await applied(d, std::move(what), std::move(reply));
}

asio::awaitable<Response> overlayRoute(const WallsApiDeps& d, const Request& req) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) co_return errorResponse("body must be JSON", 400);
  // Only a JSON boolean passes; 1 or "true" gets a 400.
  if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean())
    co_return errorResponse("on must be true or false", 400);
  const bool on = body["on"].get<bool>();
  d.walls->setDebugOverlay(on);
  // The setting is stored before the restart, and the reply waits until the restart is done.
  if (d.restartRenderer) co_await d.restartRenderer();
  Json reply = Json::object();
  reply["debugOverlay"] = on;
  co_return okResponse(std::move(reply));
}

asio::awaitable<Response> oneRoute(const WallsApiDeps& d, const Request& req) {
  auto wall = d.walls->byId(req.params.at("id"));
  if (!wall) co_return errorResponse("no such wall", 404);
  co_return okResponse(wall->toJson());
}

// Puts one wall on an output, or takes it off when "output" is null or absent. Another wall
// holding that output gives it up, which keeps one wall to an output.
asio::awaitable<Response> outputRoute(const WallsApiDeps& d, const Request& req) {
  const std::string id = req.params.at("id");
  if (!d.walls->byId(id)) co_return errorResponse("no such wall", 404);
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) co_return errorResponse("body must be JSON", 400);
  // Valid JSON that is not an object counts as an empty one, so a body of [] takes the wall off
  // its screen.
  if (!body.is_object()) body = Json::object();
  std::optional<std::string> output;
  if (body.contains("output")) {
    const Json& o = body["output"];
    if (o.is_string())
      output = o.get<std::string>();
    else if (!o.is_null())
      co_return errorResponse("output must be a connector name, or null", 400);
  }
  auto walls = d.walls->walls();
  std::vector<std::string> movedOff;
  // The test that output has a value matters: two empty optionals compare equal, so without it
  // taking one wall down would also mark the walls that have no screen as moved off. Putting A on
  // HDMI-1 while B holds it clears B and records it for the flag below.
  for (auto& w : walls) {
    if (w.id == id) {
      w.output = output;
    } else if (output && w.output == output) {
      w.output.reset();
      movedOff.push_back(w.id);
    }
  }
  d.walls->save(walls);
  for (const auto& other : movedOff) d.walls->setTakenDown(other, true);
  // Off a screen sets the flag and on a screen clears it, the same rule that saveRoute follows.
  d.walls->setTakenDown(id, !output.has_value());
  Json reply = Json::object();
  reply["walls"] = wallList(walls);
  std::string what = "wall " + printable(id) + " put on " + (output ? printable(*output) : "no screen");
  co_return co_await applied(d, std::move(what), std::move(reply));
}

asio::awaitable<Response> deleteRoute(const WallsApiDeps& d, const Request& req) {
  const std::string id = req.params.at("id");
  if (!d.walls->byId(id)) co_return errorResponse("no such wall", 404);
  d.walls->remove(id);
  Json reply = Json::object();
  reply["removed"] = id;
  std::string what = "wall " + printable(id) + " removed";
  co_return co_await applied(d, std::move(what), std::move(reply));
}

std::string languageList(std::string_view sep) {
  std::string out;
  for (const auto& l : TvStrings::languages()) {
    if (!out.empty()) out += sep;
    out += l;
  }
  return out;
}

}  // namespace

GroupHandler wallsRouter(WallsApiDeps deps) {
  // The handlers return awaitables that hold references into this object and the request. Each
  // lambda shares ownership of the dependencies, and the request must outlive the awaitable.
  auto d = std::make_shared<const WallsApiDeps>(std::move(deps));
  auto router = std::make_shared<Router>();
  router->add("GET", "/", [d](Request&) { return listRoute(*d); });
  router->add("PUT", "/", [d](Request& req) { return saveRoute(*d, req); });
  router->add("PUT", "/debug-overlay", [d](Request& req) { return overlayRoute(*d, req); });
  router->add("GET", "/<id>", [d](Request& req) { return oneRoute(*d, req); });
  router->add("POST", "/<id>/output", [d](Request& req) { return outputRoute(*d, req); });
  router->add("DELETE", "/<id>", [d](Request& req) { return deleteRoute(*d, req); });
  return [router](Request& req) { return router->dispatch(req); };
}

Handler tvLanguageGetRoute(TvLanguageApiDeps deps) {
  return [deps](Request&) -> asio::awaitable<Response> {
    Json j = deps.language->toJson();
    j["languages"] = TvStrings::languages();
    co_return okResponse(std::move(j));
  };
}

Handler tvLanguagePutRoute(TvLanguageApiDeps deps) {
  // The closure is itself a coroutine and reads deps from the stored handler, so that handler must
  // stay alive until the reply is made.
  return [deps](Request& req) -> asio::awaitable<Response> {
    const Caller* caller = callerOf(req);
    // Checked before the body is looked at, so a caller without the right gets a 403 even for
    // malformed JSON.
    if (!caller || !caller->isAdmin())
      co_return errorResponse("only a paired device can choose the television's language", 403);
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) co_return errorResponse("body must be JSON", 400);
    std::optional<std::string> language;
    if (body.is_object() && body.contains("language") && body["language"].is_string()) {
      std::string text(state_detail::trim(body["language"].get<std::string>()));
      // The text must match a listed language exactly after trimming and lower-casing: " DE " is
      // looked up as "de". The cast is needed because std::tolower is undefined for negative char
      // values.
      for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
      const auto& all = TvStrings::languages();
      if (std::find(all.begin(), all.end(), text) != all.end()) language = text;
    }
    if (!language) co_return errorResponse("language must be one of " + languageList(", "), 400);
    const std::string by = caller->device ? caller->device->id : std::string("hub");
    // Only a JSON true counts; an absent key or the text "true" means false. The body is known to
    // be an object here, since language was set only for one.
    const bool explicitChoice = body.contains("explicit") && body["explicit"] == true;
    // A choice that is not taken is still an ok reply: "taken" is false and the rest shows the
    // language state after the call.
    const bool taken = deps.language->choose(*language, by, explicitChoice, deps.stillPaired);
    Json j = deps.language->toJson();
    j["taken"] = taken;
    co_return okResponse(std::move(j));
  };
}

void addTvLanguageRoutes(Router& router, const TvLanguageApiDeps& deps) {
  router.add("GET", "/api/v1/system/tv-language", tvLanguageGetRoute(deps));
  router.add("PUT", "/api/v1/system/tv-language", tvLanguagePutRoute(deps));
}

void addWallsRoutes(Router& router, WallsApiDeps deps) { router.mount("/api/v1/walls", wallsRouter(std::move(deps))); }

}  // namespace kep
