#include "routes/system_routes.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "http/kep_error.h"
#include "nv_core/logging.h"
#include "push/push_hub.h"
#include "sync/sync_store.h"

namespace kep {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHubVersion = "0.12.6";

// A decimal integer (optional sign, digits only, within range); none for anything else.
std::optional<long long> decimalParam(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::size_t i = (*text)[0] == '-' || (*text)[0] == '+' ? 1 : 0;
  if (i == text->size() || text->size() > 19) return std::nullopt;
  for (std::size_t k = i; k < text->size(); ++k)
    if ((*text)[k] < '0' || (*text)[k] > '9') return std::nullopt;
  return std::stoll(*text);
}

// The body as JSON, or none when it does not parse.
std::optional<Json> parseBody(const Request& req) {
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The member `name` of an object body as text; none when the body is no object or the member no text.
std::optional<std::string> textMember(const Json& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<void> addMember(Json& j, std::string_view name, const HealthMember& member) {
  if (!member) co_return;
  if (auto v = co_await member()) j[std::string(name)] = std::move(*v);
}

}  // namespace

std::string formatUptime(std::chrono::steady_clock::duration d) {
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) return "0s";
  const long long days = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, sec = s % 60;
  char buf[64];
  if (days > 0)
    std::snprintf(buf, sizeof buf, "%lldd %02lldh %02lldm", days, h, m);
  else if (h > 0)
    std::snprintf(buf, sizeof buf, "%lldh %02lldm", h, m);
  else if (m > 0)
    std::snprintf(buf, sizeof buf, "%lldm %02llds", m, sec);
  else
    std::snprintf(buf, sizeof buf, "%llds", sec);
  return buf;
}

Handler healthRoute(HealthSources src) {
  auto sources = std::make_shared<HealthSources>(std::move(src));
  return [sources](Request& req) -> asio::awaitable<Response> {
    const HealthSources& s = *sources;
    const Caller* caller = callerOf(req);
    const bool known = caller != nullptr;
    Json j = Json::object();
    // Room for every member at once: a growing object copies the members it holds, deeply.
    j.get_ref<Json::object_t&>().reserve(40);
    j["name"] = "nvhub";
    j["version"] = std::string(kHubVersion);
    j["mode"] = "standalone";
    // Anonymous requests measure nothing of the machine.
    if (known) {
      co_await addMember(j, "hardware", s.hardware);
      co_await addMember(j, "memoryGb", s.memoryGb);
      co_await addMember(j, "host", s.host);
      co_await addMember(j, "accelerator", s.accelerator);
    }
    j["hostname"] = s.hostname ? s.hostname() : std::string();
    if (known) co_await addMember(j, "addresses", s.addresses);
    const auto up = s.uptime ? s.uptime() : std::chrono::steady_clock::duration{};
    j["uptimeSeconds"] = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count());
    j["uptime"] = formatUptime(up);
    if (known) {
      co_await addMember(j, "board", s.board);
      co_await addMember(j, "media", s.media);
    }
    if (auto id = s.hubId ? s.hubId() : std::nullopt) {
      j["hubId"] = *id;
      j["fingerprint"] = s.fingerprint ? s.fingerprint().value_or("") : std::string();
    }
    j["paired"] = s.paired ? s.paired() : 0;
    j["claimable"] = s.claimable ? s.claimable() : false;
    j["authenticated"] = known;
    j["pinSet"] = s.pinSet ? s.pinSet() : false;
    if (known) {
      co_await addMember(j, "update", s.update);
      co_await addMember(j, "tools", s.tools);
      co_await addMember(j, "warnings", s.warnings);
      co_await addMember(j, "discovery", s.discovery);
      co_await addMember(j, "remote", s.remote);
      co_await addMember(j, "tv", s.tv);
      co_await addMember(j, "wall", s.wall);
      co_await addMember(j, "lastRun", s.lastRun);
      Json c = Json::object();
      c["role"] = "admin";
      if (caller->device) {
        c["deviceId"] = caller->device->id;
        if (s.renewDue && s.renewDue(caller->device->id)) c["renewDue"] = true;
      }
      j["caller"] = std::move(c);
    }
    j["ok"] = true;
    co_return jsonReply(j);
  };
}

Handler syncGetRoute(SyncStore& store) {
  return [&store](Request& req) -> asio::awaitable<Response> {
    const long long since = decimalParam(req.queryParam("since")).value_or(0);
    co_return jsonReply(store.since(since));
  };
}

Handler syncPutRoute(SyncStore& store, PushHub* push) {
  return [&store, push](Request& req) -> asio::awaitable<Response> {
    auto body = parseBody(req);
    if (!body) co_return errorResponse("body must be JSON", 400);
    Json entries = Json::array();
    if (body->is_object()) {
      auto it = body->find("entries");
      if (it != body->end() && it->is_array())
        for (const auto& e : *it)
          if (e.is_object()) entries.push_back(e);
    }
    if (entries.empty()) co_return errorResponse("entries is required", 400);
    Json result = store.apply(entries);
    if (push && result.value("changed", false)) push->publish("sync", Json{{"revision", result["revision"]}});
    co_return jsonReply(result);
  };
}

Handler logRoute(LogTail tail) {
  return [tail = std::move(tail)](Request& req) -> asio::awaitable<Response> {
    long long limit = decimalParam(req.queryParam("limit")).value_or(200);
    limit = std::clamp<long long>(limit, 1, 500);
    Json j = Json::object();
    j["lines"] = tail(static_cast<std::size_t>(limit));
    j["ok"] = true;
    co_return jsonReply(j);
  };
}

Handler restartRoute(PowerAction power) {
  return [power = std::move(power)](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse("only an admin can restart the Hub", 403);
    if (auto refusal = co_await power("restart")) co_return errorResponse(*refusal, 409);
    nv::coreLog("restart requested; the Hub is going down and coming back");
    co_return jsonReply(Json{{"ok", true}, {"restarting", true}});
  };
}

Handler rebootRoute(PowerAction power) {
  return [power = std::move(power)](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse("only an admin can reboot this box", 403);
    auto body = parseBody(req);
    if (!body) co_return errorResponse("body must be JSON", 400);
    if (textMember(*body, "confirm") != "reboot") co_return errorResponse("type reboot to confirm", 400);
    if (auto refusal = co_await power("reboot")) co_return errorResponse(*refusal, 409);
    nv::coreLog("reboot requested; this box is going down");
    co_return jsonReply(Json{{"ok", true}, {"rebooting", true}});
  };
}

Handler resetRoute(std::function<std::optional<std::string>()> hubId, std::function<void()> reset) {
  return [hubId = std::move(hubId), reset = std::move(reset)](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse("only a paired device can reset the Hub", 403);
    auto body = parseBody(req);
    if (!body) co_return errorResponse("body must be JSON", 400);
    const auto id = hubId();
    const auto confirm = textMember(*body, "confirm");
    if (!id || id->empty() || confirm != *id) co_return errorResponse("confirm with this hub's id", 400);
    nv::coreLog("reset requested by " + callerName(req));
    // The answer leaves before the reset takes the server down.
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    timer->async_wait([timer, reset](const boost::system::error_code& ec) {
      if (!ec) reset();
    });
    co_return jsonReply(Json{{"ok", true}, {"resetting", true}}, 202);
  };
}

void addHealthRoute(Router& router, HealthSources sources) {
  router.add("GET", "/api/v1/system/health", healthRoute(std::move(sources)));
}

void addSyncRoutes(Router& router, SyncStore& store, PushHub* push) {
  router.add("GET", "/api/v1/sync", syncGetRoute(store));
  router.add("PUT", "/api/v1/sync", syncPutRoute(store, push));
}

void addPowerRoutes(Router& router, PowerAction power) {
  router.add("POST", "/api/v1/system/restart", restartRoute(power));
  router.add("POST", "/api/v1/system/reboot", rebootRoute(std::move(power)));
}

void addResetRoute(Router& router, std::function<std::optional<std::string>()> hubId, std::function<void()> reset) {
  router.add("POST", "/api/v1/system/reset", resetRoute(std::move(hubId), std::move(reset)));
}

void addLogRoute(Router& router, LogTail tail) { router.add("GET", "/api/v1/system/log", logRoute(std::move(tail))); }

}  // namespace kep
