#pragma once
// The two outer stages: the browser guard and token authentication.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"

namespace kep {

// What the frame knows of a paired device that presented its token.
struct CallerDevice {
  std::string id;
  std::string name;
  std::string platform;
};

struct Caller {
  std::optional<CallerDevice> device;
  bool local = false;
  bool isAdmin() const { return local || device.has_value(); }
};

inline constexpr std::string_view kCallerKey = "caller";
inline constexpr std::string_view kRemoteKey = "remote";
inline constexpr std::string_view kRelayPushKey = "relayPush";

// The caller of a request, or none for an anonymous one.
const Caller* callerOf(const Request& req);
// Whether the caller is a paired device or the hub's own machine.
bool callerIsAdmin(const Request& req);
// The paired device's name, or "localhost" for the hub's own machine and anyone else.
std::string callerName(const Request& req);
bool isRemote(const Request& req);

// Looks a presented token up among paired devices that are neither revoked nor expired, stamping the found
// device's last-seen time; none when no such device holds it.
using DeviceLookup = std::function<std::optional<CallerDevice>(std::string_view token)>;

struct TokenAuthOptions {
  DeviceLookup lookup;
  // The hub's own host names and addresses: a token-less loopback request counts as the hub's own machine
  // only when its `host` header names one of these or a loopback address (a page on another site cannot
  // reach the hub through a rebound DNS name).
  std::function<std::vector<std::string>()> ownHosts;
};

bool isPublicPath(std::string_view path);
bool isLoopbackRequest(const Request& req);
bool hasRequestBody(const Request& req);
bool isSameOrigin(std::string_view origin, const Request& req);
// The host part of a `host` header: brackets and port removed, lower-cased.
std::string hostOnly(std::string_view hostHeader);
bool namesLoopback(std::string_view host);

Handler guardBrowser(Handler inner);
Handler tokenAuth(TokenAuthOptions options, Handler inner);

}  // namespace kep
