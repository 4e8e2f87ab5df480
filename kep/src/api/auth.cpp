/*
 * Works out who is calling and whether a request may go on, in two wrappers around the next
 * handler. tokenAuth turns a token, or a loopback connection under one of the hub's own names,
 * into a Caller in the request's context, and answers 401 to the rest unless the path is public.
 * callerOf and the helpers built on it read that entry, so they find a caller only after tokenAuth
 * has stored one. guardBrowser checks the origin and body type of writes before the inner handler
 * and adds headers to its response. The remote mark must be in the context before tokenAuth runs.
 */
#include "api/auth.h"

#include <algorithm>
#include <any>
#include <array>
#include <chrono>
#include <map>
#include <memory>

#include "http/kep_error.h"
#include "log/log_pace.h"
#include "nv_core/logging.h"

namespace kep {

namespace {

// Compared as whole paths, not prefixes: "/api/v1/pair/claim/x" is not public. A renamed logo
// needs its new name here. The count must follow the list, since a larger one would leave empty
// entries at the end.
constexpr std::array<std::string_view, 15> kPublicPaths = {"/api/v1/system/health",
                                                           "/api/v1/pair/",
                                                           "/api/v1/pair/claim",
                                                           "/api/v1/pair/setup",
                                                           "/api/v1/pair/setup.svg",
                                                           "/api/v1/login",
                                                           "/api/v1/login/qr.svg",
                                                           "/api/v1/login/collect",
                                                           "/api/v1/login/redeem",
                                                           "/api/v1/login/pin/signin",
                                                           "/",
                                                           "/favicon.svg",
                                                           "/brand/logo-1x.f9f77250.png",
                                                           "/brand/logo-2x.aa702648.png",
                                                           "/brand/logo-3x.98a480b8.png"};

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob:; media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

const Caller& localCaller() {
  static const Caller c{std::nullopt, true};
  return c;
}

// As readOrigin fills it: scheme and host in lower case and the port never empty, so two origins
// can be compared field by field.
struct Origin {
  std::string scheme, host, port;
};

std::optional<Origin> readOrigin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = toLower(url.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest, port;
  // The colons inside an IPv6 address must not be taken for the port's: "[::1]:8443" gives the
  // host "[::1]", brackets kept, and the port 8443.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  o.host = toLower(host);
  o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : std::string(port);
  return o;
}

// Any method other than these three, an unknown one included, counts as a write.
bool isHttpMethodWithoutWrite(std::string_view method) {
  std::string m = toLower(method);
  return m == "get" || m == "head" || m == "options";
}

}  // namespace

// The pointer leads into the request's context and holds only while that entry stays. An entry of
// another type gives null as well.
const Caller* callerOf(const Request& req) {
  auto it = req.context.find(kCallerKey);
  if (it == req.context.end()) return nullptr;
  return std::any_cast<Caller>(&it->second);
}

bool callerIsAdmin(const Request& req) {
  const Caller* c = callerOf(req);
  return c && c->isAdmin();
}

// Also "localhost" when the request has no caller at all, so this is a label and not a proof of a
// local caller.
std::string callerName(const Request& req) {
  const Caller* c = callerOf(req);
  if (c && c->device) return c->device->name;
  return "localhost";
}

bool isRemote(const Request& req) {
  auto it = req.context.find(kRemoteKey);
  if (it == req.context.end()) return false;
  const bool* b = std::any_cast<bool>(&it->second);
  return b && *b;
}

bool isPublicPath(std::string_view path) {
  if (path.empty()) return false;
  return std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end();
}

// The remote mark outweighs the peer address. The third spelling is how an IPv4 loopback peer
// appears on an IPv6 socket.
bool isLoopbackRequest(const Request& req) {
  if (!req.viaConnection || isRemote(req)) return false;
  const std::string& a = req.peerAddress;
  return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1";
}

// A Content-Length decides alone when present: "0", "000" and blank mean no body.
// Transfer-Encoding counts only without it.
bool hasRequestBody(const Request& req) {
  if (auto len = req.headers.get("content-length")) {
    auto v = trim(*len);
    return !v.empty() && v.find_first_not_of('0') != std::string_view::npos;
  }
  if (auto te = req.headers.get("transfer-encoding")) return toLower(*te).find("chunked") != std::string::npos;
  return false;
}

// "Hub.Local.:8443" gives "hub.local" and "[::1]:8443" gives "::1"; unlike readOrigin, this drops
// the brackets.
std::string hostOnly(std::string_view hostHeader) {
  std::string_view h = trim(hostHeader);
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return toLower(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  // Only a single colon can mark a port; a bare "::1" has two and is kept whole.
  if (std::count(h.begin(), h.end(), ':') == 1) h = h.substr(0, h.find(':'));
  std::string out = toLower(h);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Expects a name as hostOnly returns it: lower case, without port or brackets.
bool namesLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host.ends_with(".localhost")) return true;
  std::string_view v4 = host;
  if (v4.starts_with("::ffff:")) v4.remove_prefix(7);
  // 127.0.0.0/8 written as a dotted quad.
  if (!v4.starts_with("127.")) return false;
  // The whole text must be digits and three dots, so "127.0.0.1.example" fails at its first
  // letter.
  int dots = 0;
  for (char c : v4) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

bool isSameOrigin(std::string_view origin, const Request& req) {
  auto o = readOrigin(trim(origin));
  auto host = req.headers.get("host");
  if (!o || !host) return false;
  auto self = readOrigin(std::string(req.https ? "https://" : "http://") + std::string(trim(*host)));
  if (!self) return false;
  return o->scheme == self->scheme && o->host == self->host && o->port == self->port;
}

// A web-socket upgrade is a GET, but a page on another site could read every message that comes down it.
bool asksForWebSocket(const Request& req) {
  std::string upgrade = toLower(req.headers.get("upgrade").value_or(""));
  std::string_view rest = upgrade;
  // The header may list several protocols: "h2c, websocket" is found at the second. Without a
  // further comma, substr takes all that is left.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (trim(rest.substr(0, comma)) == "websocket") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The returned lambda is a coroutine that reads inner from the closure and req by reference, so
// both must outlive the awaitable.
Handler guardBrowser(Handler inner) {
  return [inner = std::move(inner)](Request& req) -> boost::asio::awaitable<Response> {
    const bool write = !isHttpMethodWithoutWrite(req.method);
    if (write || asksForWebSocket(req)) {
      auto origin = req.headers.get("origin");
      // Only an origin that is present and differs is refused; a request without the header goes
      // on.
      if (origin && !isSameOrigin(*origin, req)) {
        Json extra = Json::object();
        extra["code"] = "NV-KEP-024";
        co_return errorResponse("refused: this request came from another origin (" + std::string(*origin) +
                                    "), and the Hub answers writes only from its own page or its own app",
                                403, extra);
      }
    }
    if (write) {
      auto type = req.headers.get("content-type");
      // A write with neither a type nor a body passes, such as a bare DELETE. A body without a
      // type leaves t empty and gets the 415.
      if (type || hasRequestBody(req)) {
        std::string t = toLower(trim(type.value_or("")));
        // Compared by prefix, so that "application/json; charset=utf-8" passes.
        if (!t.starts_with("application/json") && !t.starts_with("application/sdp"))
          co_return errorResponse("a body on this request must be application/json", 415);
      }
    }
    Response res = co_await inner(req);
    res.headers.set("x-content-type-options", "nosniff");
    if (res.headers.get("content-type").value_or("").starts_with("text/html")) {
      res.headers.set("referrer-policy", "no-referrer");
      res.headers.set("x-frame-options", "DENY");
      res.headers.set("content-security-policy", std::string(kCsp));
    }
    co_return res;
  };
}

namespace {

// Wraps a finished response in an awaitable, so that tokenAuth's plain lambda can return it in the
// same type as inner's. Taken by value, it lives in the coroutine's own frame.
boost::asio::awaitable<Response> answered(Response r) { co_return r; }

}  // namespace

Handler tokenAuth(TokenAuthOptions options, Handler inner) {
  auto pace = std::make_shared<LogPace>();
  // Not a coroutine itself: a request that passes is the inner stage's own awaitable, with no frame of this stage
  // in between, and the device look-up is synchronous anyway.
  return [options = std::move(options), inner = std::move(inner),
          pace](Request& req) -> boost::asio::awaitable<Response> {
    const bool pub = isPublicPath(req.path);
    // Built only for a refusal: most requests pass.
    auto code = [] {
      Json c = Json::object();
      c["code"] = "NV-KEP-002";
      return c;
    };

    // The header's token is read where it stands; only a query's is decoded into a string of its own.
    std::optional<std::string_view> token;
    // Declared out here because token may view into it; inside the branch below it would be gone
    // before the look-up.
    std::optional<std::string> queryToken;
    auto authz = req.headers.get("authorization");
    if (authz && authz->starts_with("Bearer ")) {
      token = trim(authz->substr(7));
    } else if (req.method == "GET") {
      // Browsers cannot add an Authorization header to an image, a video or a web socket, so a GET
      // may carry its token in the query.
      queryToken = req.queryParam("token");
      if (queryToken) token = *queryToken;
    }

    // A token settles the request: an unknown one is not tried again as a local call, so it gets
    // 401 even from loopback. On a public path the request goes on without a caller.
    if (token) {
      std::optional<CallerDevice> device;
      if (!token->empty() && options.lookup) device = options.lookup(*token);
      // Stands before the caller is stored, so a relayed web session reaches a public path with no
      // caller attached.
      if (device && isRemote(req) && device->platform == "web") {
        pace->log("browser",
                  "auth: a browser's session came through the relay; browsers sign in on the Hub's own network only, "
                  "so it is not signed in");
        if (pub) return inner(req);
        return answered(errorResponse("this request needs a paired device", 401, code()));
      }
      if (!device) {
        if (pub) return inner(req);
        return answered(errorResponse("this device is not paired with this hub", 401, code()));
      }
      req.context[std::string(kCallerKey)] = Caller{std::move(device), false};
      return inner(req);
    }

    if (isLoopbackRequest(req)) {
      // A loopback peer is not enough; the Host must also name this machine, since any name can
      // resolve to 127.0.0.1. A missing Host gives an empty name, which does not count.
      std::string host = hostOnly(req.headers.get("host").value_or(""));
      bool own = namesLoopback(host);
      if (!own && options.ownHosts && !host.empty()) {
        for (const auto& name : options.ownHosts())
          if (hostOnly(name) == host) own = true;
      }
      if (own) {
        req.context[std::string(kCallerKey)] = localCaller();
        return inner(req);
      }
    }
    if (pub) return inner(req);
    return answered(errorResponse("this request needs a paired device", 401, code()));
  };
}

}  // namespace kep
