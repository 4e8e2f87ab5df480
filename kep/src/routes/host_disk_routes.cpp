/*
 * Puts the steps of setting up the host's disk behind HTTP routes for admins. Each handler checks
 * the caller, takes text members from the JSON body where the step needs input, and calls the one
 * HostDiskSetup, whose reply becomes the response through answer. The handlers keep nothing
 * between calls but the pointer to that object.
 */
#include "routes/host_disk_routes.h"

#include "api/auth.h"
#include "http/kep_error.h"
#include "host_storage/proxmox/host_disk_setup.h"

namespace kep {

namespace asio = boost::asio;

namespace {

Response answer(const HostDiskReply& reply) {
  Response r = jsonTextResponse(reply.status);
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD; the default one would
  // throw and the reply would be lost.
  r.body = reply.body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

// A member counts only when it is text.
std::string member(const Json& body, const char* name) {
  auto it = body.find(name);
  // An absent member, a null and a number all read as empty text, so that is what the setup
  // methods receive for them.
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* const kNotAdmin = "only an admin can set up the host's disk";

}  // namespace

// setup is captured as a pointer and must outlive the router.
void hostDiskRouter(Router& router, HostDiskSetup& setup) {
  HostDiskSetup* s = &setup;
  router.add("GET", "/host", [s](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse(kNotAdmin, 403);
    co_return answer(s->status());
  });
  router.add("POST", "/host/probe", [s](Request& req) -> asio::awaitable<Response> {
    // Comes before the parsing, so a caller who is not an admin gets 403 even with a malformed
    // body.
    if (!callerIsAdmin(req)) co_return errorResponse(kNotAdmin, 403);
    const std::optional<Json> body = parseJsonObject(req.body);
    if (!body) co_return errorResponse("body must be a JSON object", 400);
    std::string address = member(*body, "address");
    const HostDiskReply reply = co_await s->probe(std::move(address));
    co_return answer(reply);
  });
  router.add("POST", "/host/connect", [s](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse(kNotAdmin, 403);
    const std::optional<Json> body = parseJsonObject(req.body);
    if (!body) co_return errorResponse("body must be a JSON object", 400);
    std::string fingerprint = member(*body, "fingerprint"), password = member(*body, "password"),
                secret = member(*body, "secret"), tokenId = member(*body, "tokenId"),
                username = member(*body, "username");
    // All five arguments are strings, so the compiler would not notice two of them swapped; keep
    // the order in step with connect.
    const HostDiskReply reply = co_await s->connect(std::move(fingerprint), std::move(password), std::move(secret),
                                                    std::move(tokenId), std::move(username));
    co_return answer(reply);
  });
  router.add("POST", "/host/keep", [s](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse(kNotAdmin, 403);
    // This step takes no input, so a request body is ignored.
    const HostDiskReply reply = co_await s->keep();
    co_return answer(reply);
  });
  router.add("POST", "/host/plan", [s](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse(kNotAdmin, 403);
    const std::optional<Json> body = parseJsonObject(req.body);
    if (!body) co_return errorResponse("body must be a JSON object", 400);
    co_return answer(s->plan(member(*body, "disk"), member(*body, "storage")));
  });
  router.add("POST", "/host/apply", [s](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse(kNotAdmin, 403);
    const std::optional<Json> body = parseJsonObject(req.body);
    if (!body) co_return errorResponse("body must be a JSON object", 400);
    // Without a "confirm" text the call still goes through to apply, with an empty string.
    co_return answer(s->apply(member(*body, "confirm")));
  });
  router.add("POST", "/host/cancel", [s](Request& req) -> asio::awaitable<Response> {
    if (!callerIsAdmin(req)) co_return errorResponse(kNotAdmin, 403);
    co_return answer(s->cancel());
  });
}

}  // namespace kep
