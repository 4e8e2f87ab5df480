/*
 * Signs browsers in and gives each a device token, in one of three ways: a request that a paired
 * device approves, a one-time link, or a six-digit PIN. In the first, the browser opens a request
 * and shows its code, the paired device looks at it and approves, and the browser collects the
 * result. The three ways meet in signIn, the one place that adds a device. Requests, links and
 * locks are timed on the monotonic clock and converted for people to read, while a device is
 * stored with wall time. Routes meant for paired devices test callerIsAdmin before they do
 * anything else.
 */
#include "routes/login_routes.h"

#include <memory>

#include "api/auth.h"
#include "http/capped_body.h"
#include "http/kep_error.h"
#include "routes/pair_routes.h"
#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/pair/pairing_code.h"
#include "nv_core/pair/qr_svg.h"
#include "pair/browser_pin.h"
#include "state/device_repository.h"
#include "state/text_util.h"
#include "nv_core/text/text.h"

namespace kep {

using boost::asio::awaitable;
using state_detail::printable;

std::string signInName(std::string_view text) {
  const std::string_view t = state_detail::trim(text);
  if (t.empty()) return "Browser";
  std::size_t chars = 0;
  std::size_t i = 0;
  // Counts characters by their first bytes and stops at the one past the limit, so the bytes of
  // the last character kept stay together. With a limit of 80, eighty two-byte letters are kept as
  // 160 bytes, and the cut falls where an eighty-first would begin.
  for (; i < t.size(); ++i) {
    // A character begins at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80 && chars++ == LoginSessions::kMaxNameChars) break;
  }
  return std::string(t.substr(0, i));
}

namespace {

// The body as a JSON object; anything else (no body, not JSON, not an object) reads as an empty object. A body
// over the cap throws BodyTooLarge, which the guard around the group answers.
Json bodyOf(const Request& req) {
  std::string text;
  try {
    text = readCappedBody(req);
  } catch (const std::invalid_argument&) {
    return Json::object();
  }
  // The third argument turns exceptions off, so bad JSON comes back as a discarded value. The
  // empty object returned for it lets the routes treat it like a body with its fields left out.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Json::object();
  return j;
}

// A value of another type counts as missing: a PIN sent as a JSON number gives nullopt, just like
// no PIN at all.
std::optional<std::string> textField(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string nameFrom(const Json& body) { return signInName(textField(body, "name").value_or("")); }

// Requests with no usable peer address all read as "unknown", and so share one per-address
// allowance in open.
std::string clientAddress(const Request& req) {
  return req.viaConnection && !req.peerAddress.empty() ? req.peerAddress : std::string("unknown");
}

std::string lowered(std::string s) { return nv::text::lower(s); }

// One instance serves all the sign-in routes. It does not own the repository, the sessions or the
// PIN store, and uses them without a null test, so they must be set and outlive it.
class LoginApi {
 public:
  explicit LoginApi(LoginApiDeps d) : d_(std::move(d)) {}

  awaitable<Response> open(Request& req) {
    const std::string name = nameFrom(bodyOf(req));
    const std::string address = clientAddress(req);
    auto request = d_.logins->request(address, name, d_.monoNow());
    if (!request) {
      // A refusal does not say which limit was met, so the number held from this address is read
      // afterwards, for the log only. The browser gets the same 429 either way.
      const bool own = d_.logins->heldFrom(address, d_.monoNow()) >= LoginSessions::kMaxPerAddress;
      nv::coreLog("sign-in refused for " + printable(name) + " from " + printable(address) + ": " +
                  (own ? std::to_string(LoginSessions::kMaxPerAddress) + " requests are already open from there"
                       : std::string("requests are already open from 5 other addresses")));
      co_return errorResponse("too many sign-in requests are open; wait two minutes", 429);
    }
    nv::coreLog("sign-in requested by " + printable(name) + " from " + printable(address));
    Json j = Json::object();
    j["requestId"] = request->id;
    // Only this answer carries the collect secret; qr and show leave it out. Since collect asks
    // for both values, seeing the code or its request id is not enough to fetch the token.
    j["collectSecret"] = request->collectSecret;
    j["expiresAt"] = localTime(request->expiresAt);
    co_return okResponse(std::move(j), 201);
  }

  // There is no admin check, since the browser showing the code has yet to sign in. The code
  // carries the hub id, the request id and the fingerprint.
  awaitable<Response> qr(Request& req) {
    auto request = d_.logins->find(req.queryParam("req").value_or(""), d_.monoNow());
    if (!request) co_return errorResponse("no such sign-in request", 404);
    Response r;
    r.status = 200;
    r.headers.set("content-type", "image/svg+xml");
    r.headers.set("cache-control", "no-store");
    r.body = nv::codeSvg(nv::HubLoginLink{d_.hubId, request->id, d_.fingerprint}.uri());
    co_return r;
  }

  awaitable<Response> show(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only a paired device can see this", 403);
    auto request = d_.logins->find(req.queryParam("req").value_or(""), d_.monoNow());
    if (!request) co_return errorResponse("that sign-in request has expired", 410);
    Json j = Json::object();
    j["name"] = request->name;
    j["address"] = request->address;
    j["expiresAt"] = localTime(request->expiresAt);
    co_return okResponse(std::move(j));
  }

  // Approval only marks the request and issues no token; the browser gets that from collect. A
  // missing id is answered like an expired one, with 410.
  awaitable<Response> approve(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only a paired device can approve", 403);
    const auto id = textField(bodyOf(req), "requestId");
    if (!id || !d_.logins->approve(*id, d_.monoNow())) co_return errorResponse("that sign-in request has expired", 410);
    nv::coreLog("sign-in approved by " + printable(callerName(req)));
    Json j = Json::object();
    j["approved"] = true;
    co_return okResponse(std::move(j));
  }

  // Meant to be called repeatedly: 202 while nobody has approved, 201 with the token once
  // approved, 410 when the request is gone.
  awaitable<Response> collect(Request& req) {
    const Json body = bodyOf(req);
    const auto id = textField(body, "requestId");
    const auto secret = textField(body, "collectSecret");
    if (!id || !secret) co_return errorResponse("requestId and collectSecret are required", 400);
    auto got = d_.logins->collect(*id, *secret, d_.monoNow());
    if (got.state == LoginCollect::pending) {
      Json j = Json::object();
      j["pending"] = true;
      co_return okResponse(std::move(j), 202);
    }
    // The second test guards the dereference below, whatever the state says.
    if (got.state == LoginCollect::gone || !got.request)
      co_return errorResponse("that sign-in request has expired", 410);
    // Name and address come from the request as it was opened, not from this body, so the device
    // is added under the name that show gave the approver.
    co_return signIn(got.request->name, "by approval, from " + got.request->address);
  }

  awaitable<Response> link(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only a paired device can open the admin", 403);
    const std::string token = d_.logins->adminLink(d_.monoNow());
    const RequestedHost asked = requestedHost(req);
    // A Host header is the sender's to choose: the link names the hub only by one of its own names.
    std::string host = asked.host;
    int port = asked.port;
    // For a host that is not the hub's, the order is first LAN address, first own name, then
    // localhost. An own host keeps the port it was asked with.
    if (!ownHost(asked.host)) {
      host.clear();
      std::vector<std::string> lan;
      if (d_.lanAddresses) lan = co_await d_.lanAddresses();
      std::vector<std::string> own;
      if (d_.ownHosts) own = d_.ownHosts();
      if (!lan.empty())
        host = lan.front();
      else if (!own.empty())
        host = own.front();
      else
        host = "localhost";
      // LAN addresses and own names may be bare IPv6, which needs brackets before a port can
      // follow. A host kept from the request does not pass through here.
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      // The asked port came with the rejected host, so the configured one replaces it; 0 means
      // none is configured, and the asked port stays.
      port = d_.port > 0 ? d_.port : port;
    }
    nv::coreLog("admin link opened by " + printable(callerName(req)));
    Json j = Json::object();
    const std::string scheme = req.https ? "https" : "http";
    // The token stands after '#', a part of the URL that browsers do not send to a server. It has
    // to be posted to redeem to take effect.
    j["url"] = scheme + "://" + host + ":" + std::to_string(port) + "/#login=" + token;
    // These 60 seconds are written here and not returned by adminLink, so a change to the link's
    // lifetime has to be made here too.
    j["expiresAt"] = localTime(d_.monoNow() + std::chrono::seconds(60));
    co_return okResponse(std::move(j));
  }

  // Tells whether a PIN is set and, if known, since when; the PIN itself is not returned.
  awaitable<Response> pinShow(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only a paired device can see this", 403);
    Json j = Json::object();
    j["set"] = d_.pin->isSet();
    if (auto at = d_.pin->setAt()) j["setAt"] = nv::IsoStamp::utc(*at).toText();
    co_return okResponse(std::move(j));
  }

  awaitable<Response> pinStore(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only a paired device can set the PIN", 403);
    const auto pin = textField(bodyOf(req), "pin");
    if (!pin || !isPin(*pin)) co_return errorResponse("a PIN is six digits, numbers only", 400);
    std::optional<std::string> failed;
    // Storing can suspend and can throw. A throw becomes a logged 500 with its reason, and success
    // is logged only once the await has returned.
    try {
      co_await d_.pin->store(*pin);
    } catch (const std::exception& e) {
      failed = std::string("the PIN could not be stored: ") + e.what();
    }
    if (failed) {
      nv::coreLog("browser PIN not set for " + printable(callerName(req)) + ": " + *failed);
      co_return errorResponse(*failed, 500);
    }
    nv::coreLog("browser PIN set by " + printable(callerName(req)));
    Json j = Json::object();
    j["set"] = true;
    co_return okResponse(std::move(j));
  }

  // The answer is the same whether or not a PIN was set before.
  awaitable<Response> pinRemove(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only a paired device can remove the PIN", 403);
    d_.pin->remove();
    nv::coreLog("browser PIN removed by " + printable(callerName(req)));
    Json j = Json::object();
    j["set"] = false;
    co_return okResponse(std::move(j));
  }

  awaitable<Response> pinSignIn(Request& req) {
    // Checked before anything else: a PIN try through the relay is never looked at, nor counted.
    if (isRemote(req)) co_return errorResponse("a PIN signs a browser in on the Hub's own network only", 403);
    const Json body = bodyOf(req);
    const std::string name = nameFrom(body);
    const std::string address = clientAddress(req);
    const std::string pin = textField(body, "pin").value_or("");
    // With no PIN set, the check is not started at all.
    if (!d_.pin->isSet()) co_return noPin();
    PinCheckResult checked;
    std::optional<std::string> failed;
    // A full queue or a check that could not run says nothing about the PIN, so both end as 503
    // without a count of tries left.
    try {
      checked = co_await d_.pin->check(pin);
    } catch (const PinBusy&) {
      failed = "too many PIN tries are waiting; try again in a moment";
    } catch (const std::runtime_error& e) {
      failed = std::string("the PIN could not be checked now: ") + e.what();
    }
    if (failed) co_return errorResponse(*failed, 503);
    switch (checked.result) {
      case PinCheck::right: co_return signIn(name, "with the PIN, from " + address);
      case PinCheck::wrong: {
        nv::coreLog("wrong browser PIN from " + printable(name) + " at " + printable(address) + "; " +
                    std::to_string(checked.triesLeft) + " tries before a lock");
        Json extra = Json::object();
        extra["triesLeft"] = checked.triesLeft;
        co_return errorResponse("that PIN is not right", 403, extra);
      }
      case PinCheck::locked: {
        Json extra = Json::object();
        std::string until = "a later time";
        // The lock's end is a monotonic instant and is converted twice: to local text for the log,
        // and to a UTC stamp for the client. Without one, the log says "a later time" and the
        // answer has no `lockedUntil`.
        if (checked.lockedUntil) {
          until = localTime(*checked.lockedUntil);
          extra["lockedUntil"] = nv::IsoStamp::utc(d_.pin->wallTime(*checked.lockedUntil)).toText();
        }
        nv::coreLog("browser PIN locked until " + until + " (last try from " + printable(name) + " at " +
                    printable(address) + ")");
        co_return errorResponse("too many wrong PINs; PIN sign-in is locked for now", 429, extra);
      }
      // Reached when the PIN was removed between the isSet test and the check's result.
      case PinCheck::notSet: break;
    }
    co_return noPin();
  }

  // A link works once, so a second use gets 410, as does a missing secret. The link holds no
  // browser name, so the name is taken from this body.
  awaitable<Response> redeem(Request& req) {
    const Json body = bodyOf(req);
    const auto secret = textField(body, "secret");
    if (!secret || !d_.logins->redeemLink(*secret, d_.monoNow()))
      co_return errorResponse("that link has already been used, or expired", 410);
    co_return signIn(nameFrom(body), "by a link from the app");
  }

 private:
  static Response noPin() { return errorResponse("no PIN is set on this Hub; scan the code instead", 404); }

  // Compares without brackets and without regard to case, so "[::1]" is tested as "::1". Loopback
  // names count as the hub's even when no list is given; the port plays no part.
  bool ownHost(const std::string& bracketed) const {
    std::string host = bracketed;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    host = lowered(host);
    if (namesLoopback(host)) return true;
    if (!d_.ownHosts) return false;
    for (const auto& own : d_.ownHosts())
      if (lowered(own) == host) return true;
    return false;
  }

  // The device is added before the hook runs, so a failed add that throws leaves onSignedIn
  // uncalled. The log line names the device id and not the token, which goes out in this answer.
  Response signIn(const std::string& name, const std::string& how) {
    IssuedToken issued = d_.devices->add(name, d_.wallNow(), std::string("web"));
    nv::coreLog("signed in " + printable(name) + " (" + issued.device.id + ") " + printable(how));
    if (d_.onSignedIn) d_.onSignedIn();
    Json j = Json::object();
    j["device"] = issued.device.toJson();
    j["token"] = issued.token;
    j["hubId"] = d_.hubId;
    j["fingerprint"] = d_.fingerprint;
    return okResponse(std::move(j), 201);
  }

  // A monotonic instant has no date of its own, so both clocks are handed over to place it in wall
  // time.
  std::string localTime(PairInstant at) const { return localTimeText(at, d_.wallNow, d_.monoNow); }

  LoginApiDeps d_;
};

}  // namespace

GroupHandler loginRouter(LoginApiDeps deps) {
  auto api = std::make_shared<LoginApi>(std::move(deps));
  auto router = std::make_shared<Router>();
  using Method = awaitable<Response> (LoginApi::*)(Request&);
  // `add` captures by reference because it is used only inside this function. The handler it
  // registers outlives the function, so it holds its own copies of `api` and of the method
  // pointer, and keeps the LoginApi alive.
  auto add = [&](std::string_view method, std::string_view path, Method m) {
    router->add(method, path, [api, m](Request& req) { return ((*api).*m)(req); });
  };
  add("POST", "/", &LoginApi::open);
  add("GET", "/qr.svg", &LoginApi::qr);
  add("GET", "/request", &LoginApi::show);
  add("POST", "/approve", &LoginApi::approve);
  add("POST", "/collect", &LoginApi::collect);
  add("POST", "/link", &LoginApi::link);
  add("GET", "/pin", &LoginApi::pinShow);
  add("PUT", "/pin", &LoginApi::pinStore);
  add("DELETE", "/pin", &LoginApi::pinRemove);
  add("POST", "/pin/signin", &LoginApi::pinSignIn);
  add("POST", "/redeem", &LoginApi::redeem);
  return [router](Request& req) { return router->dispatch(req); };
}

// The wrapper answers the BodyTooLarge that bodyOf lets through; mounted without it, the group
// would pass that exception on to its caller.
void addLoginRoutes(Router& router, LoginApiDeps deps) {
  router.mount("/api/v1/login", bodyCappedGroup(loginRouter(std::move(deps))));
}

}  // namespace kep
