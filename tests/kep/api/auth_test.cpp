/*
 * Wraps small inner handlers in tokenAuth and guardBrowser, sends them table-driven requests and
 * checks what comes back. In the first half the inner handler names the caller that tokenAuth
 * settled on, so a 200 also proves who was recognised. In the second half guardBrowser either
 * refuses by origin or body type, or lets the answer through and adds headers to it. Each table
 * runs through one handler, with a new request for each row.
 */
#include <gtest/gtest.h>

#include "api/auth.h"
#include "http/kep_error.h"
#include "run_handler.h"

namespace kep {
namespace {

// The inner handler reports who it saw as the caller.
Handler whoAmI() {
  return [](Request& req) -> boost::asio::awaitable<Response> {
    const Caller* c = callerOf(req);
    Json j = Json::object();
    // The order matters: a null caller is ruled out first, then a local one, so device is
    // dereferenced only for a caller that is neither.
    j["who"] = !c ? "anonymous" : c->local ? "local" : c->device->name;
    co_return okResponse(j);
  };
}

Handler authStage(int* lookups = nullptr) {
  TokenAuthOptions o;
  o.lookup = [lookups](std::string_view token) -> std::optional<CallerDevice> {
    if (lookups) ++*lookups;
    if (token == "good") return CallerDevice{"d1", "Phone", "ios"};
    // The "web" kind matters in the relay rows: this token gives "Firefox" on the LAN, but with
    // the remote mark it counts as no token at all, so a private path gives 401 and a public one
    // "anonymous".
    if (token == "browser") return CallerDevice{"d2", "Firefox", "web"};
    return std::nullopt;
  };
  // These names carry no port, yet a request with host "hub.local:8443" counts as local, so the
  // port must not take part in the comparison.
  o.ownHosts = [] { return std::vector<std::string>{"hub.local", "192.168.1.20"}; };
  return tokenAuth(o, whoAmI());
}

// An empty authorization means that the header is not sent at all. Relayed rows have an empty
// peer, as the remote flag stands in for an address.
struct AuthCase {
  const char* name;
  const char* method;
  const char* target;
  const char* peer;
  const char* host;
  const char* authorization;
  bool remote;
  int status;
  const char* who;  // or the error text for a refusal
};

TEST(TokenAuth, DecidesTheCaller) {
  const AuthCase cases[] = {
      {"bearer", "POST", "/api/v1/cameras", "10.0.0.9", "hub:8443", "Bearer good", false, 200, "Phone"},
      {"query token on GET", "GET", "/api/v1/cameras?token=good", "10.0.0.9", "hub", "", false, 200, "Phone"},
      {"query token on POST", "POST", "/api/v1/cameras?token=good", "10.0.0.9", "hub", "", false, 401,
       "this request needs a paired device"},
      {"lower-case scheme is no bearer", "POST", "/api/v1/cameras", "10.0.0.9", "hub", "bearer good", false, 401,
       "this request needs a paired device"},
      {"non-bearer header still lets GET use the query", "GET", "/api/v1/x?token=good", "10.0.0.9", "hub", "Basic abc",
       false, 200, "Phone"},
      {"unknown token", "GET", "/api/v1/cameras", "127.0.0.1", "127.0.0.1", "Bearer nope", false, 401,
       "this device is not paired with this hub"},
      {"unknown token on a public path", "GET", "/api/v1/system/health", "10.0.0.9", "hub", "Bearer nope", false, 200,
       "anonymous"},
      {"loopback without token", "GET", "/api/v1/cameras", "127.0.0.1", "127.0.0.1:8443", "", false, 200, "local"},
      {"v4-mapped loopback", "GET", "/api/v1/cameras", "::ffff:127.0.0.1", "localhost:8443", "", false, 200, "local"},
      {"ipv6 loopback", "GET", "/api/v1/cameras", "::1", "[::1]:8443", "", false, 200, "local"},
      {"loopback with the hub's own name", "GET", "/api/v1/cameras", "127.0.0.1", "hub.local:8443", "", false, 200,
       "local"},
      {"loopback with a rebound name", "GET", "/api/v1/cameras", "127.0.0.1", "evil.example:8443", "", false, 401,
       "this request needs a paired device"},
      {"other loopback address is not the hub itself", "GET", "/api/v1/cameras", "127.0.0.2", "127.0.0.1", "", false,
       401, "this request needs a paired device"},
      {"relayed is never local", "GET", "/api/v1/cameras", "", "127.0.0.1", "", true, 401,
       "this request needs a paired device"},
      {"anonymous public path", "GET", "/api/v1/pair/", "10.0.0.9", "hub", "", false, 200, "anonymous"},
      {"no trailing-slash folding", "GET", "/api/v1/pair", "10.0.0.9", "hub", "", false, 401,
       "this request needs a paired device"},
      {"browser through the relay, private path", "GET", "/api/v1/cameras", "", "hub", "Bearer browser", true, 401,
       "this request needs a paired device"},
      {"browser through the relay, public path", "GET", "/api/v1/system/health", "", "hub", "Bearer browser", true, 200,
       "anonymous"},
      {"browser on the LAN", "GET", "/api/v1/cameras", "10.0.0.9", "hub", "Bearer browser", false, 200, "Firefox"},
  };
  Handler h = authStage();
  for (const auto& c : cases) {
    Request req = test::request(c.method, c.target, c.peer);
    req.headers.set("host", c.host);
    if (*c.authorization) req.headers.set("authorization", c.authorization);
    // The relay is marked in the request's context, not by a header, so the mark is set here apart
    // from the headers.
    if (c.remote) req.context[std::string(kRemoteKey)] = true;
    Response r = test::run(h, req);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Parsed before the status is looked at, so refusals must have a JSON body too.
    Json j = Json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(j["who"], c.who) << c.name;
    } else {
      EXPECT_EQ(j["error"], c.who) << c.name;
      // One code covers both refusals, no usable token and an unknown token; only the text tells
      // them apart.
      EXPECT_EQ(j["code"], "NV-KEP-002") << c.name;
    }
  }
}

Handler guarded() {
  return guardBrowser([](Request& req) -> boost::asio::awaitable<Response> {
    if (req.path == "/page") {
      Response r;
      r.headers.set("content-type", "text/html; charset=utf-8");
      // Deliberately unlike the DENY expected later, so the test can tell a replaced header from
      // one left as the inner handler set it.
      r.headers.set("x-frame-options", "SAMEORIGIN");
      r.body = "<p>hi</p>";
      co_return r;
    }
    co_return okResponse();
  });
}

TEST(GuardBrowser, OriginsAndBodyTypes) {
  // An empty origin, contentType or length leaves that header out, which is not the same as
  // sending it empty.
  struct Case {
    const char* name;
    const char* method;
    const char* origin;
    const char* contentType;
    const char* length;
    int status;
  };
  const Case cases[] = {
      {"cross-origin POST", "POST", "https://evil.example", "application/json", "2", 403},
      {"cross-origin PUT", "PUT", "http://127.0.0.1:8443", "application/json", "2", 403},  // scheme differs
      {"cross-origin GET passes", "GET", "https://evil.example", "", "", 200},
      // A page elsewhere must not read the push stream through the browser of someone on the hub's machine.
      {"upgrade from another origin", "GET", "https://evil.example", "", "", 403},
      {"upgrade from the hub's page", "GET", "https://127.0.0.1:8443", "", "", 200},
      {"upgrade without an origin (the app)", "GET", "", "", "", 200},
      {"same origin JSON", "POST", "https://127.0.0.1:8443", "application/json; charset=utf-8", "2", 200},
      {"same origin, other case", "POST", "HTTPS://127.0.0.1:8443", "application/json", "2", 200},
      {"unreadable origin", "POST", "null", "application/json", "2", 403},
      {"no origin, text/plain", "POST", "", "text/plain", "5", 415},
      {"no origin, SDP", "POST", "", "application/sdp", "5", 200},
      {"no body, no type", "POST", "", "", "", 200},
      {"body without a type", "POST", "", "", "5", 415},
      {"zero length without a type", "POST", "", "", "0", 200},
  };
  Handler h = guarded();
  for (const auto& c : cases) {
    Request req = test::request(c.method, "/api/v1/x");
    if (*c.origin) req.headers.set("origin", c.origin);
    // The row's name decides this: only names starting with "upgrade" get the header, so renaming
    // a row can change the request it sends.
    if (std::string_view(c.name).starts_with("upgrade")) req.headers.set("upgrade", "websocket");
    if (*c.contentType) req.headers.set("content-type", c.contentType);
    if (*c.length) req.headers.set("content-length", c.length);
    Response r = test::run(h, req);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      Json j = Json::parse(r.body);
      EXPECT_EQ(j["code"], "NV-KEP-024") << c.name;
      // The origin is echoed exactly as it was sent, so the unreadable one shows up as "(null)".
      EXPECT_EQ(j["error"], std::string("refused: this request came from another origin (") + c.origin +
                                "), and the Hub answers writes only from its own page or its own app");
      // A refusal for origin goes out without the nosniff header that answers from the inner
      // handler receive.
      EXPECT_FALSE(r.headers.has("x-content-type-options"));
    }
    if (c.status == 415) {
      EXPECT_EQ(Json::parse(r.body)["error"], "a body on this request must be application/json");
    }
  }
}

// The inner handler's content type makes the difference: both answers get nosniff, but only the
// HTML page gets the framing and content policies.
TEST(GuardBrowser, SecurityHeaders) {
  Handler h = guarded();
  Request page = test::request("GET", "/page");
  Response html = test::run(h, page);
  EXPECT_EQ(html.headers.get("x-content-type-options").value_or(""), "nosniff");
  EXPECT_EQ(html.headers.get("referrer-policy").value_or(""), "no-referrer");
  EXPECT_EQ(html.headers.get("x-frame-options").value_or(""), "DENY");
  // Compared as one whole string, so any change to the policy, even in order or spacing, has to be
  // made here as well.
  EXPECT_EQ(html.headers.get("content-security-policy").value_or(""),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' "
            "data: blob:; media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self'");
  Request api = test::request("GET", "/api");
  Response json = test::run(h, api);
  EXPECT_EQ(json.headers.get("x-content-type-options").value_or(""), "nosniff");
  EXPECT_FALSE(json.headers.has("x-frame-options"));
  EXPECT_FALSE(json.headers.has("content-security-policy"));
}

}  // namespace
}  // namespace kep
