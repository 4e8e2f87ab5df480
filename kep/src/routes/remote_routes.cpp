/*
 * Registers the four remote-access routes and settles who may move the two switches. Both PUT
 * handlers first run the same checks, which give back either a ready refusal or the wanted value
 * with its origin. Each handler then adds its own rules on the road the request came by and on the
 * relay setup, and only after those does it call the service. Refusals are logged with the origin,
 * and a change that went through is published to the push hub when there is one.
 */
#include "routes/remote_routes.h"

#include "http/kep_error.h"
#include "nv_core/logging.h"
#include "push/push_hub.h"
#include "remote/remote_service.h"

namespace kep {

namespace {

// Builds one line from its parts: head "switch" with wanted true gives "remote: switch not
// changed, on refused for ...". With wanted empty the "on" or "off" is left out, as when the body
// was refused before the value was known.
void logRefused(std::string_view head, const RemoteSwitchOrigin& origin, std::string_view reason,
                std::optional<bool> wanted) {
  std::string line = "remote: " + std::string(head) + " not changed, ";
  if (wanted) line += *wanted ? "on " : "off ";
  nv::coreLog(line + "refused for " + origin.describe() + ": " + std::string(reason));
}

// When refusal is set the caller must return it and ignore enabled, which then still holds its
// default false.
struct SwitchAsk {
  std::optional<Response> refusal;
  bool enabled = false;
  RemoteSwitchOrigin origin;
};

// The shared steps of both switch routes: the caller, the body, the control and `enabled`.
SwitchAsk readSwitchAsk(Request& req, std::string_view head, std::string_view notAdmin, bool mustBeObject) {
  SwitchAsk ask;
  ask.origin = remoteSwitchOrigin(callerOf(req), isRemote(req));
  // Captures ask by reference, so a refusal logs the origin as it stands at that moment: without
  // the control before withControl has run, with it afterwards.
  auto refuse = [&](std::string_view reason, int status, std::optional<bool> wanted = std::nullopt) {
    logRefused(head, ask.origin, reason, wanted);
    ask.refusal = errorResponse(reason, status);
    return ask;
  };
  // Comes before the body is parsed, so a caller who is not an admin gets the same 403 whatever
  // was sent.
  if (!callerIsAdmin(req)) return refuse(notAdmin, 403);
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return refuse("body must be JSON", 400);
  if (mustBeObject && !body.is_object()) return refuse("body must be an object", 400);
  nlohmann::json source;
  // A "source" in the body wins over the x-nv-source header, even when its value is null. With
  // neither, source stays null.
  if (body.is_object() && body.contains("source"))
    source = body["source"];
  else if (auto h = req.headers.get("x-nv-source"))
    source = std::string(*h);
  ask.origin = ask.origin.withControl(source);
  // When mustBeObject is false, a body such as [1] gets this far and is stopped here. The order of
  // the tests matters: "enabled" is looked up only in an object that has it. The number 1 and the
  // text "true" are refused, as only a JSON boolean counts.
  if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean())
    return refuse("enabled must be true or false", 400);
  ask.enabled = body["enabled"].get<bool>();
  return ask;
}

}  // namespace

RemoteSwitchOrigin remoteSwitchOrigin(const Caller* caller, bool relayed) {
  RemoteSwitchOrigin o;
  if (!caller)
    o.name = "nobody signed in";
  else if (caller->device)
    o.name = caller->device->name.empty() ? "localhost" : caller->device->name;
  else
    o.name = "localhost";
  o.name = blankControls(o.name);
  // The first match wins, so relay hides the rest: a "web" device that comes through the relay is
  // reported as relay, not browser. A null caller that is not relayed ends as lan.
  if (relayed)
    o.road = RemoteRoad::relay;
  else if (caller && caller->local && !caller->device)
    o.road = RemoteRoad::hub;
  else if (caller && caller->device && caller->device->platform == "web")
    o.road = RemoteRoad::browser;
  else
    o.road = RemoteRoad::lan;
  return o;
}

// The handlers keep a reference to remote and a copy of the push pointer, so both objects must
// outlive the router. A null push only skips the publishing.
void addRemoteRoutes(Router& router, RemoteService& remote, PushHub* push) {
  Handler status = [&remote](Request&) -> boost::asio::awaitable<Response> { co_return okResponse(remote.toJson()); };
  Handler statusFor = [&remote](Request& req) -> boost::asio::awaitable<Response> {
    co_return okResponse(remote.statusFor(callerIsAdmin(req), isRemote(req)));
  };
  Handler setEnabled = [&remote, push](Request& req) -> boost::asio::awaitable<Response> {
    SwitchAsk ask = readSwitchAsk(req, "switch", "only an admin can open remote access", false);
    if (ask.refusal) co_return std::move(*ask.refusal);
    const bool relayed = isRemote(req);
    // Only turning on is held back: over the relay it needs the anywhere switch to be on already,
    // while turning off passes from any road.
    if (ask.enabled && relayed && !remote.isOn(RemoteSwitch::anywhere)) {
      constexpr std::string_view reason =
          "Watch away from home is turned on at home, on the Hub's own network. Away from home it can only be turned "
          "off.";
      logRefused("switch", ask.origin, reason, true);
      co_return errorResponse(reason, 403);
    }
    if (ask.enabled && !remote.relayConfigured()) {
      constexpr std::string_view reason =
          "this hub has no relay configured (NVHUB_SIGNAL_URL), so there is nothing to open";
      logRefused("switch", ask.origin, reason, true);
      co_return errorResponse(reason, 409);
    }
    co_await remote.setEnabled(ask.enabled, ask.origin, relayed);
    if (push) push->publish("remote", {{"enabled", ask.enabled}});
    co_return okResponse(remote.toJson());
  };
  Handler setAnywhere = [&remote, push](Request& req) -> boost::asio::awaitable<Response> {
    SwitchAsk ask = readSwitchAsk(req, "turn on from anywhere", "only a paired device can change this", true);
    if (ask.refusal) co_return std::move(*ask.refusal);
    const bool relayed = isRemote(req);
    // Stricter than the other switch: a relayed request to turn this on is refused whatever its
    // present state.
    if (ask.enabled && relayed) {
      constexpr std::string_view reason =
          "Turning on Watch away from home from anywhere is done at home, on the Hub's own network or its own page. "
          "Away from home it can only be turned off.";
      logRefused("turn on from anywhere", ask.origin, reason, true);
      co_return errorResponse(reason, 403);
    }
    if (ask.enabled && !remote.relayConfigured()) {
      constexpr std::string_view reason =
          "this hub has no relay configured (NVHUB_SIGNAL_URL), so there is no line to keep";
      logRefused("turn on from anywhere", ask.origin, reason, true);
      co_return errorResponse(reason, 409);
    }
    co_await remote.setAnywhere(ask.enabled, ask.origin, relayed);
    // The request carries only the anywhere value, so enabled is read back from the service, after
    // the change has been awaited.
    if (push) push->publish("remote", {{"enabled", remote.isOn(RemoteSwitch::enabled)}, {"anywhere", ask.enabled}});
    co_return okResponse(remote.toJson());
  };
  router.add("GET", "/api/v1/system/remote", std::move(status));
  router.add("GET", "/api/v1/system/remote/status", std::move(statusFor));
  router.add("PUT", "/api/v1/system/remote", std::move(setEnabled));
  router.add("PUT", "/api/v1/system/remote/anywhere", std::move(setAnywhere));
}

}  // namespace kep
