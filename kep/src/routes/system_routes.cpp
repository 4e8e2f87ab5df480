/*
 * Builds the handlers for health, sync, log, power and reset and binds them to their paths. Each
 * factory captures its collaborators in a coroutine lambda, which calls them and turns the outcome
 * into a JSON reply. Health appends its answer piece by piece to one string, and what it tells
 * depends on whether the request has a known caller. Restart, reboot and reset first demand an
 * admin; reboot and reset also want a typed confirmation. Captures are used across waits, so a
 * handler has to outlive the requests it is answering.
 */
#include "routes/system_routes.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "http/json_text.h"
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
  // The `false` turns parse exceptions off, so malformed text comes back as a discarded value. The
  // text `null` does parse and is returned as a JSON null, so callers still check the type.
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

// Appends `,"name":` and the member's value, or nothing when the member is left out.
void putMember(std::string& out, std::string_view nameText, const HealthMember& member) {
  if (!member) return;
  // The mark is taken before the name goes in, so a member that declines loses its name and comma
  // along with any partial value, and the text stays valid JSON.
  const std::size_t mark = out.size();
  out += nameText;
  if (!member(out)) out.resize(mark);
}

void putBool(std::string& out, std::string_view nameText, bool value) {
  out += nameText;
  out += value ? "true" : "false";
}

}  // namespace

std::string formatUptime(std::chrono::steady_clock::duration d) {
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) return "0s";
  // Each remainder feeds the next smaller unit: 7325 s gives h = 2, m = 125 / 60 = 2 and sec = 5,
  // printed as `2h 02m`. Seconds are dropped from one hour up.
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

// The answer is written straight into its text, member by member in their order, with no JSON tree between:
// the members that change seldom hand over text they keep.
Handler healthRoute(HealthSources src) {
  auto sources = std::make_shared<HealthSources>(std::move(src));
  // The last answer's length: the next is written into room for it.
  auto lastLength = std::make_shared<std::size_t>(512);
  return [sources, lastLength](Request& req) -> asio::awaitable<Response> {
    const HealthSources& s = *sources;
    const Caller* caller = callerOf(req);
    const bool known = caller != nullptr;
    // Anonymous requests measure nothing of the machine.
    if (known && s.refresh)
      if (auto reading = s.refresh()) co_await std::move(*reading);
    Response res = jsonTextResponse();
    std::string& out = res.body;
    // The 64 spare bytes leave room for small growth, so the first answer reserves 576. A wrong
    // guess costs only a reallocation or some unused room.
    out.reserve(*lastLength + 64);
    out += R"({"name":"nvhub","version":")";
    out += kHubVersion;
    out += R"(","mode":"standalone")";
    if (known) {
      putMember(out, R"(,"hardware":)", s.hardware);
      putMember(out, R"(,"memoryGb":)", s.memoryGb);
      putMember(out, R"(,"host":)", s.host);
      putMember(out, R"(,"accelerator":)", s.accelerator);
    }
    out += R"(,"hostname":)";
    writeJsonString(out, s.hostname ? s.hostname() : std::string());
    if (known) putMember(out, R"(,"addresses":)", s.addresses);
    const auto up = s.uptime ? s.uptime() : std::chrono::steady_clock::duration{};
    out += R"(,"uptimeSeconds":)";
    writeJsonInteger(out, std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
    out += R"(,"uptime":)";
    writeJsonString(out, formatUptime(up));
    if (known) {
      putMember(out, R"(,"board":)", s.board);
      putMember(out, R"(,"media":)", s.media);
    }
    // Without an id both members are left out; with an id but no fingerprint, the fingerprint is
    // an empty string. The sources hand out views, so the text behind them must stay alive until
    // it is written.
    if (auto id = s.hubId ? s.hubId() : std::nullopt) {
      out += R"(,"hubId":)";
      writeJsonString(out, *id);
      out += R"(,"fingerprint":)";
      writeJsonString(out, s.fingerprint ? s.fingerprint().value_or("") : std::string_view());
    }
    out += R"(,"paired":)";
    writeJsonInteger(out, s.paired ? s.paired() : 0);
    putBool(out, R"(,"claimable":)", s.claimable ? s.claimable() : false);
    putBool(out, R"(,"authenticated":)", known);
    putBool(out, R"(,"pinSet":)", s.pinSet ? s.pinSet() : false);
    if (known) {
      putMember(out, R"(,"update":)", s.update);
      putMember(out, R"(,"tools":)", s.tools);
      putMember(out, R"(,"warnings":)", s.warnings);
      putMember(out, R"(,"discovery":)", s.discovery);
      putMember(out, R"(,"remote":)", s.remote);
      putMember(out, R"(,"tv":)", s.tv);
      putMember(out, R"(,"wall":)", s.wall);
      putMember(out, R"(,"lastRun":)", s.lastRun);
      // The brace opened here closes after the optional device members, which bring their own
      // leading commas. `renewDue` appears only when it is true.
      out += R"(,"caller":{"role":"admin")";
      if (caller->device) {
        out += R"(,"deviceId":)";
        writeJsonString(out, caller->device->id);
        if (s.renewDue && s.renewDue(caller->device->id)) out += R"(,"renewDue":true)";
      }
      out += '}';
    }
    out += ",\"ok\":true}\n";
    *lastLength = out.size();
    co_return res;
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
    // Entries that are no objects are dropped without an error: a list of a number and an object
    // keeps one. The request is refused only when nothing remains, which covers a missing list and
    // a body that is no object.
    Json entries = Json::array();
    if (body->is_object()) {
      auto it = body->find("entries");
      if (it != body->end() && it->is_array())
        for (const auto& e : *it)
          if (e.is_object()) entries.push_back(e);
    }
    if (entries.empty()) co_return errorResponse("entries is required", 400);
    Json result = store.apply(entries);
    // Published after apply has returned, and only when its result says something changed, so a
    // PUT without effect sends no push.
    if (push && result.value("changed", false)) push->publish("sync", Json{{"revision", result["revision"]}});
    co_return jsonReply(result);
  };
}

Handler logRoute(LogTail tail) {
  return [tail = std::move(tail)](Request& req) -> asio::awaitable<Response> {
    long long limit = decimalParam(req.queryParam("limit")).value_or(200);
    // The clamp also keeps the cast to size_t from seeing a negative number: -5 becomes 1, and
    // 9999 becomes 500.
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
    // A refusal ends here with 409, so the log line and the `restarting` answer follow only once
    // the action was handed over.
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
    // An absent or non-text member is an empty optional, which differs from any text, so it is
    // refused the same way as a wrong word. The match is exact and case-sensitive.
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
    // The id is asked for on each request. While there is none, or it is empty, no confirmation
    // can match; without the empty check, an empty `confirm` would pass for an empty id.
    if (!id || id->empty() || confirm != *id) co_return errorResponse("confirm with this hub's id", 400);
    nv::coreLog("reset requested by " + callerName(req));
    // The answer leaves before the reset takes the server down.
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    // The callback holds the timer because the coroutine may end before the 300 ms are up; with
    // its last owner gone, the timer would be destroyed and the wait cancelled. A cancelled wait
    // arrives with an error and does not reset. `reset` is copied, so the callback does not need
    // the handler's closure.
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
  // The handlers keep a reference to the store and a bare pointer to the push hub, so both must
  // outlive the routes.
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
