#pragma once
// The system routes the daemon answers: health, sync, log, power and reset. Each gets its collaborators as
// plain functions, so a service that is not built leaves its route or its health member out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/http_types.h"
#include "api/router.h"

namespace kep {

class PushHub;
class SyncStore;

// One member of the health answer, written straight into the answer's text: it appends the member's JSON value
// to `out` and returns true, or returns false to leave the member out (anything it appended is taken back).
using HealthMember = std::function<bool(std::string& out)>;

// What the health route reads. Members marked "caller" are asked only for a caller, never for an anonymous
// request (they may measure the machine).
struct HealthSources {
  std::function<std::string()> hostname;                         // always
  std::function<std::chrono::steady_clock::duration()> uptime;   // always
  std::function<std::optional<std::string_view>()> hubId;        // always, when the identity is loaded
  std::function<std::optional<std::string_view>()> fingerprint;  // with hubId
  std::function<int()> paired;                                   // always
  std::function<bool()> claimable;                               // always
  std::function<bool()> pinSet;                                  // always
  std::function<bool(std::string_view deviceId)> renewDue;       // caller: the device's token is due
  // Caller: what must be read with a wait before a caller's answer is written (the LAN addresses, once they are a
  // second old); none when nothing needs reading, so that an answer takes no wait of its own.
  std::function<std::optional<boost::asio::awaitable<void>>()> refresh;
  HealthMember hardware;     // caller
  HealthMember memoryGb;     // caller
  HealthMember host;         // caller
  HealthMember accelerator;  // caller
  HealthMember addresses;    // caller
  HealthMember board;        // caller
  HealthMember media;        // caller
  HealthMember update;       // caller
  HealthMember tools;        // caller
  HealthMember warnings;     // caller
  HealthMember discovery;    // caller
  HealthMember remote;       // caller
  HealthMember tv;           // caller
  HealthMember wall;         // caller
  HealthMember lastRun;      // caller: how the previous run ended
};

// "59s", "1m 01s", "1h 01m", "1d 01h 01m"; negative gives "0s".
std::string formatUptime(std::chrono::steady_clock::duration d);

// GET /api/v1/system/health.
Handler healthRoute(HealthSources sources);

// GET and PUT /api/v1/sync; a change is published as push "sync" when a push hub is given.
Handler syncGetRoute(SyncStore& store);
Handler syncPutRoute(SyncStore& store, PushHub* push);

// GET /api/v1/system/log: the newest lines of the hub's log, oldest first, as a JSON list.
using LogTail = std::function<nlohmann::ordered_json(std::size_t n)>;
Handler logRoute(LogTail tail);

// Hands a power action ("restart" or "reboot") to the host; none when it was handed over, else the refusal.
using PowerAction = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string action)>;
Handler restartRoute(PowerAction power);
Handler rebootRoute(PowerAction power);

// POST /api/v1/system/reset: confirmed with the hub id, answers 202 and runs `reset` 300 ms later.
Handler resetRoute(std::function<std::optional<std::string>()> hubId, std::function<void()> reset);

// The system routes at their places in the route table: GET /api/v1/system/health; GET and PUT /api/v1/sync;
// POST /api/v1/system/restart and .../reboot; POST /api/v1/system/reset; GET /api/v1/system/log.
void addHealthRoute(Router& router, HealthSources sources);
void addSyncRoutes(Router& router, SyncStore& store, PushHub* push);
void addPowerRoutes(Router& router, PowerAction power);
void addResetRoute(Router& router, std::function<std::optional<std::string>()> hubId, std::function<void()> reset);
void addLogRoute(Router& router, LogTail tail);

}  // namespace kep
