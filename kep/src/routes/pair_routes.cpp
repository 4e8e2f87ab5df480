/*
 * Lets an admin open, show and close a pairing offer, turns an offer code or a setup token into a
 * stored device with a new token, and serves renewal, renaming, the device list and unpairing. The
 * handlers are coroutines on one shared object that the route lambdas keep alive; what lasts
 * between requests lives in the pairing session, the setup token, the login sessions and the
 * device repository behind its deps. An offer has to be open before it can be drawn or claimed,
 * and the setup routes answer only while the setup token is unspent. Other requests may run during
 * a co_await, so the image and link handlers check their state again after reading the LAN
 * addresses, and the two claims do not wait between using up their secret and storing the device.
 */
#include "routes/pair_routes.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <variant>

#include "api/auth.h"
#include "http/capped_body.h"
#include "http/kep_error.h"
#include "identity/hub_identity.h"
#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/pair/pairing_code.h"
#include "nv_core/pair/qr_svg.h"
#include "state/device_repository.h"
#include "state/text_util.h"

namespace kep {

using boost::asio::awaitable;
using state_detail::printable;

namespace {

// The code is the same for each refusal built here; the reason, such as "tokenSpent" or
// "windowShut", is what a client can branch on without reading the message text.
Json refusalExtra(std::string_view reason) {
  Json j = Json::object();
  j["code"] = "NV-KEP-002";
  j["reason"] = std::string(reason);
  return j;
}

// The images carry a live offer code or setup token, so no-store keeps a copy from staying in a
// cache after the offer or window has ended.
Response svgResponse(std::string svg) {
  Response r;
  r.status = 200;
  r.headers.set("content-type", "image/svg+xml");
  r.headers.set("cache-control", "no-store");
  r.body = std::move(svg);
  return r;
}

// " from <client> on <host>" for log lines; empty for a request replayed from the relay.
std::string requestOrigin(const Request& req) {
  if (!req.viaConnection) return "";
  // The host header is text the client chose, so it passes through printable, like the address,
  // before it reaches the log; a missing header logs as empty.
  return " from " + printable(req.peerAddress) + " on " + printable(req.headers.get("host").value_or(""));
}

// A JSON object body, or the 400 that answers anything else. A body over the cap throws BodyTooLarge.
std::variant<Json, Response> readObject(const Request& req) {
  std::string text;
  try {
    text = readCappedBody(req);
  } catch (const std::invalid_argument&) {
    return errorResponse("body must be JSON", 400);
  }
  // With exceptions switched off, malformed text comes back as a discarded value and not as a
  // throw. An array or a bare number parses well and is turned away by the object check, so
  // callers may look up keys at once.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return errorResponse("body must be JSON", 400);
  if (!j.is_object()) return errorResponse("body must be a JSON object", 400);
  return j;
}

// The optional text fields of a body: absent and null read as none; any other type is a fault of the caller.
class Fields {
 public:
  // Keeps a reference, so the parsed body must outlive this object; the handlers hold the body in
  // a local declared before it.
  explicit Fields(const Json& j) : j_(j) {}
  std::optional<std::string> text(const char* name) {
    auto it = j_.find(name);
    if (it == j_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      // The first fault wins: a body with a number for both name and platform reports the one that
      // was read first. Callers read their fields and then test error() once.
      if (!error_) error_ = std::string(name) + " must be a text";
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  // Absent, null, blank and wrongly typed fields all come back empty, so error() must be tested
  // before an empty result is taken to mean "not given".
  std::string trimmedText(const char* name) { return std::string(trim(text(name).value_or(""))); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Json& j_;
  std::optional<std::string> error_;
};

bool isWeb(const CallerDevice& d) { return d.platform == "web"; }

// Holds the deps by value but the services in them by raw pointer, so those must outlive the
// router. The devices and session pointers are used without a null test and are required; logins,
// setupToken, lanAddresses and the other optional callbacks are tested before use.
class PairingApi {
 public:
  explicit PairingApi(PairingApiDeps d) : d_(std::move(d)) {}

  awaitable<Response> status(Request&) {
    Json j = Json::object();
    j["hubId"] = d_.hubId;
    j["fingerprint"] = d_.fingerprint;
    j["shortFingerprint"] = shortFingerprint(d_.fingerprint);
    // Tells whether an offer stands without giving away its code; expiresAt is left out of the
    // answer when the session has no expiry.
    j["pairingOpen"] = d_.session->currentCode().has_value();
    if (auto exp = d_.session->expiresAt()) j["expiresAt"] = localTime(*exp);
    j["devices"] = d_.devices->count();
    co_return okResponse(std::move(j));
  }

  awaitable<Response> openOffer(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only an admin can open pairing", 403);
    const std::string code = d_.session->open(d_.monoNow());
    // The dereference relies on open() just above having set an expiry, with no co_await in
    // between during which another request could close the offer. For the same reason the text is
    // made before the addresses are read.
    const std::string expires = localTime(*d_.session->expiresAt());
    auto addresses = co_await lan();
    nv::PairingCode pc{d_.hubId, std::move(addresses), d_.port, d_.fingerprint, code};
    nv::coreLog("pairing open until " + expires);
    Json j = Json::object();
    j["code"] = pc.text();
    j["expiresAt"] = expires;
    j["ttlSeconds"] = d_.session->ttl().count();
    co_return okResponse(std::move(j));
  }

  awaitable<Response> offerSvg(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only an admin can see the pairing code", 403);
    // Tested before the address read to spare that wait when nothing is open.
    if (!d_.session->currentCode()) co_return errorResponse("no pairing is open", 404);
    auto addresses = co_await lan();
    // The offer may have been claimed or closed while the addresses were read.
    auto code = d_.session->currentCode();
    if (!code) co_return errorResponse("no pairing is open", 404);
    nv::PairingCode pc{d_.hubId, std::move(addresses), d_.port, d_.fingerprint, *code};
    // Draws the offer link around the same kind of text that openOffer returns as "code", built
    // here from freshly read addresses.
    co_return svgResponse(nv::codeSvg(nv::offerLink(pc.text())));
  }

  // Makes no admin check of its own: setupLinkFor is the gate, and it yields nothing once the
  // token is used, the window is shut or the request is a remote one.
  awaitable<Response> setupSvg(Request& req) {
    auto link = co_await setupLinkFor(req);
    if (!link) co_return errorResponse("the setup window is closed", 404);
    co_return svgResponse(nv::codeSvg(link->appLink()));
  }

  awaitable<Response> setupLinks(Request& req) {
    auto link = co_await setupLinkFor(req);
    if (!link) co_return errorResponse("the setup window is closed", 404);
    Json j = Json::object();
    j["link"] = link->link();
    j["appLink"] = link->appLink();
    co_return okResponse(std::move(j));
  }

  awaitable<Response> closeOffer(Request& req) {
    if (!callerIsAdmin(req)) co_return errorResponse("only an admin can close pairing", 403);
    // The answer is the same whether or not an offer was open, so closing twice does no harm to
    // the caller.
    d_.session->reset();
    Json j = Json::object();
    j["pairingOpen"] = false;
    co_return okResponse(std::move(j));
  }

  awaitable<Response> claim(Request& req) {
    auto body = readObject(req);
    if (auto* r = std::get_if<Response>(&body)) co_return std::move(*r);
    Fields f(std::get<Json>(body));
    const std::string code = f.trimmedText("code");
    const auto name = f.text("name");
    const auto platform = f.text("platform");
    const auto deviceKey = f.text("deviceKey");
    // Field faults are answered before the session sees the code, so a claim with a number as its
    // name neither counts as a wrong code nor uses up the offer.
    if (f.error()) co_return errorResponse(*f.error(), 400);

    // A full pairing code or offer link carries the offer code; a bare offer code works as well.
    auto parsed = nv::PairingCode::parse(code);
    const std::string candidate = parsed ? parsed->code : code;
    if (candidate.empty()) co_return errorResponse("a pairing code is required", 400);

    // Wrong codes count per caller address, so a neighbour's guesses shut out only the neighbour.
    const std::string source = req.viaConnection ? req.peerAddress : std::string();
    // An empty result means the code was accepted; a refusal gives both the message and the reason
    // name sent to the client. From here to the stored device there is no wait.
    if (auto refusal = d_.session->claim(candidate, d_.monoNow(), source)) {
      nv::coreLog("pairing refused" + requestOrigin(req) + ": " + std::string(message(*refusal)));
      co_return errorResponse(message(*refusal), 403, refusalExtra(wireName(*refusal)));
    }
    const std::string deviceName = nameOr(name, "A device");
    IssuedToken issued = d_.devices->add(deviceName, d_.wallNow(), platform, deviceKey);
    nv::coreLog("paired " + printable(deviceName) + " (" + issued.device.id + ")" + requestOrigin(req));
    // The first phone that pairs through an offer also ends the setup phase.
    if (d_.setupToken && !d_.setupToken->used()) {
      // Spent before the callback, so onClaimed already finds the setup phase over. Later phones
      // see a used token and skip this block.
      d_.setupToken->spend();
      if (d_.onClaimed) d_.onClaimed();
    }
    Json j = Json::object();
    j["device"] = issued.device.toJson();
    j["token"] = issued.token;
    j["hubId"] = d_.hubId;
    j["fingerprint"] = d_.fingerprint;
    j["remoteKey"] = d_.remoteKey ? d_.remoteKey() : std::string();
    co_return okResponse(std::move(j), 201);
  }

  awaitable<Response> setup(Request& req) {
    // One stored device is enough to refuse, even while the token itself is still unspent.
    if (!d_.setupToken || d_.setupToken->used() || d_.devices->count() > 0)
      co_return errorResponse("this hub already has an admin", 403, refusalExtra("hasOwner"));
    auto body = readObject(req);
    if (auto* r = std::get_if<Response>(&body)) co_return std::move(*r);
    Fields f(std::get<Json>(body));
    const std::string token = f.trimmedText("token");
    const auto name = f.text("name");
    // Trimmed to a plain string, unlike in claim, because a missing or blank platform becomes
    // "web" when the device is stored.
    const std::string platform = f.trimmedText("platform");
    const auto deviceKey = f.text("deviceKey");
    if (f.error()) co_return errorResponse(*f.error(), 400);

    // Spent or redeemed before anything can wait, so of two racing claims only the first gets in.
    std::optional<std::string> requestId;
    bool windowClaim = false;
    // Only a claim without a token may use the window. A token that was sent is judged by itself,
    // so a wrong one is refused even while the window is open.
    if (token.empty() && windowOpen(req)) {
      d_.setupToken->spend();
      // requestId has three states: no value means refused, an empty string means let in with no
      // browser waiting, and any other text is the login request to approve below.
      requestId = std::string();
      windowClaim = true;
    } else if (!token.empty()) {
      requestId = d_.setupToken->redeem(token);
    }
    if (!requestId) {
      nv::coreLog("setup claim refused" + requestOrigin(req) + ": " +
                  (token.empty() ? "no token, and the first-claim window is shut" : "the token did not match"));
      // The two refusals carry different reasons, since a bad token and a shut window call for
      // different next steps.
      if (!token.empty()) co_return errorResponse("that setup token is not valid", 403, refusalExtra("tokenSpent"));
      co_return errorResponse(
          "this hub is past its first-claim window; use the setup link it printed, or restart it and claim within "
          "fifteen minutes",
          403, refusalExtra("windowShut"));
    }
    const std::string deviceName = nameOr(name, "Web admin");
    IssuedToken issued =
        d_.devices->add(deviceName, d_.wallNow(), platform.empty() ? std::string("web") : platform, deviceKey);
    nv::coreLog("admin session claimed by " + printable(deviceName) + requestOrigin(req) +
                (windowClaim ? " (first-claim window, no token)" : ""));
    // The id comes from a setup link that setupLinkFor bound to a waiting browser. When approval
    // fails the claim still stands; only that browser's automatic sign-in is lost.
    if (!requestId->empty() && d_.logins) {
      if (d_.logins->approve(*requestId, d_.monoNow()))
        nv::coreLog("the browser that showed this setup code is signed in, and no other");
      else
        nv::coreLog("the browser that showed this setup code had gone; it signs in with its sign-in code");
    }
    if (d_.onClaimed) d_.onClaimed();
    Json j = Json::object();
    j["device"] = issued.device.toJson();
    j["token"] = issued.token;
    j["hubId"] = d_.hubId;
    j["fingerprint"] = d_.fingerprint;
    co_return okResponse(std::move(j), 201);
  }

  awaitable<Response> renew(Request& req) {
    const Caller* caller = callerOf(req);
    // A caller may exist without a device behind it, so both are tested before the device is used.
    if (!caller || !caller->device) co_return errorResponse("only a paired device can renew a token", 403);
    if (isWeb(*caller->device))
      co_return errorResponse("a browser's session is not renewed; sign in again", 403, refusalExtra("browserSession"));
    // No result is answered as a pairing that has passed its absolute lifetime; the device must
    // then pair again.
    auto issued = d_.devices->renew(caller->device->id, d_.wallNow());
    if (!issued)
      co_return errorResponse("this device has been paired too long to renew; pair it again", 403,
                              refusalExtra("absoluteLifetime"));
    nv::coreLog("renewed the token for " + printable(issued->device.name));
    Json j = Json::object();
    j["device"] = issued->device.toJson();
    j["token"] = issued->token;
    co_return okResponse(std::move(j));
  }

  awaitable<Response> rename(Request& req) {
    const Caller* caller = callerOf(req);
    if (!caller || !caller->device) co_return errorResponse("only a paired device can name itself", 403);
    if (isWeb(*caller->device)) co_return errorResponse("a browser session has no device name", 403);
    auto body = readObject(req);
    if (auto* r = std::get_if<Response>(&body)) co_return std::move(*r);
    const Json& j = std::get<Json>(body);
    auto nameIt = j.find("name");
    // A name of the wrong type is treated as missing here and gets "a name is required", while a
    // wrongly typed platform is reported by Fields under its own name.
    const std::string name =
        nameIt != j.end() && nameIt->is_string() ? std::string(trim(nameIt->get<std::string>())) : std::string();
    if (name.empty()) co_return errorResponse("a name is required", 400);
    Fields f(j);
    const auto platform = f.text("platform");
    if (f.error()) co_return errorResponse(*f.error(), 400);
    // Read before the rename, as the old name is needed for the log line, which is written only
    // when the name really changed.
    const auto before = d_.devices->byId(caller->device->id);
    auto renamed = d_.devices->rename(caller->device->id, name, platform);
    if (!renamed) co_return errorResponse("no such device", 404);
    if (before && before->name != renamed->name)
      nv::coreLog("device \"" + printable(before->name) + "\" is called \"" + printable(renamed->name) + "\" now");
    Json out = Json::object();
    out["device"] = renamed->toJson();
    co_return okResponse(std::move(out));
  }

  awaitable<Response> list(Request& req) {
    if (!callerOf(req)) co_return errorResponse("this request needs a paired device", 401);
    // Only the exact text "true" counts; "1", "TRUE" or a missing parameter leaves revoked devices
    // out.
    const bool includeRevoked = req.queryParam("includeRevoked") == std::optional<std::string>("true");
    Json devices = Json::array();
    for (const auto& d : d_.devices->list(includeRevoked)) devices.push_back(d.toJson());
    Json j = Json::object();
    j["devices"] = std::move(devices);
    co_return okResponse(std::move(j));
  }

  awaitable<Response> unpair(Request& req) {
    const std::string id = req.params.at("rawId");
    const Caller* caller = callerOf(req);
    // A device may unpair itself without being an admin; for any other id the caller has to be
    // one.
    const bool self = caller && caller->device && caller->device->id == id;
    if (!self && !(caller && caller->isAdmin()))
      co_return errorResponse("only an admin can unpair another device", 403);
    // An id that cannot be revoked ends here with 404, so the log line and the afterUnpair hook
    // are reached only by a revoke that took effect.
    if (!d_.devices->revoke(id)) co_return errorResponse("no such device", 404);
    nv::coreLog("unpaired " + printable(id));
    if (d_.afterUnpair) co_await d_.afterUnpair();
    Json j = Json::object();
    j["revoked"] = id;
    co_return okResponse(std::move(j));
  }

 private:
  // The first-claim window is a trust on first use at home; a relayed request never gets it.
  bool windowOpen(const Request& req) const {
    // The remote test comes first, so a relayed request never gets as far as asking the callback.
    // A callback that is not set counts as a shut window.
    return !isRemote(req) && d_.firstClaimWindowOpen && d_.firstClaimWindowOpen();
  }

  // A name of blanks counts as none: "  " gives the fallback, " Ann " gives "Ann".
  static std::string nameOr(const std::optional<std::string>& name, std::string_view fallback) {
    std::string t = name ? std::string(trim(*name)) : std::string();
    return t.empty() ? std::string(fallback) : t;
  }

  std::string localTime(PairInstant at) const { return localTimeText(at, d_.wallNow, d_.monoNow); }

  // Without a reader for the addresses the list is empty, and codes and links are still built,
  // only with no LAN address in them.
  awaitable<std::vector<std::string>> lan() {
    if (!d_.lanAddresses) co_return std::vector<std::string>{};
    co_return co_await d_.lanAddresses();
  }

  awaitable<std::optional<nv::SetupLink>> setupLinkFor(Request& req) {
    // Kept as a lambda so that the same test runs before and after the wait; the first run spares
    // the address read when the window is already shut.
    auto shut = [&] { return !d_.setupToken || d_.setupToken->used() || !windowOpen(req); };
    if (shut()) co_return std::nullopt;
    auto addresses = co_await lan();
    // The window may have shut while the addresses were read.
    if (shut()) co_return std::nullopt;
    std::optional<LoginRequest> bound;
    // The "req" parameter names a browser's login request. An id that is not found leaves bound
    // empty, and the link then carries the plain token.
    if (auto reqId = req.queryParam("req"); reqId && d_.logins) bound = d_.logins->find(*reqId, d_.monoNow());
    // The link points to the host and port the request itself was sent to, since that is an
    // address known to reach the hub from where the page was opened.
    const RequestedHost where = requestedHost(req);
    nv::SetupLink link;
    link.host = where.host;
    link.port = where.port;
    link.https = req.https;
    // Binding the link to the login request is what lets setup get that id back from redeem and
    // sign in the browser that showed the code.
    link.token = bound ? d_.setupToken->linkFor(bound->id) : d_.setupToken->token();
    link.fingerprint = d_.fingerprint;
    link.hubId = d_.hubId;
    link.addresses = std::move(addresses);
    co_return link;
  }

  PairingApiDeps d_;
};

}  // namespace

RequestedHost requestedHost(const Request& req) {
  const std::string header(trim(req.headers.get("host").value_or("")));
  RequestedHost out;
  out.host = hostOnly(header);
  // A missing or empty Host header still has to give a usable link, so it falls back to localhost
  // and, further down, to the scheme's port.
  if (out.host.empty()) out.host = "localhost";
  if (out.host.find(':') != std::string::npos) out.host = "[" + out.host + "]";
  std::string_view portText;
  if (header.starts_with('[')) {
    auto close = header.find(']');
    // In "[::1]:8443" the bracket closes at index 4 and the port text starts at index 6. "[::1]"
    // ends at its bracket, so the length test stops the read behind it and no port is taken.
    if (close != std::string::npos && close + 1 < header.size() && header[close + 1] == ':')
      portText = std::string_view(header).substr(close + 2);
  } else if (std::count(header.begin(), header.end(), ':') == 1) {
    // Exactly one colon marks a port, as in "hub.local:8080". A bare IPv6 address such as "::1"
    // has more and is taken as a host without a port.
    portText = std::string_view(header).substr(header.find(':') + 1);
  }
  int port = 0;
  bool digits = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9')
      digits = false;
    else
      port = port * 10 + (c - '0');
  }
  // Port 0, numbers from 65536 up and text with other characters fall back to the scheme:
  // "hub:70000" gives 80 over http and 443 over https.
  out.port = digits && port > 0 && port < 65536 ? port : (req.https ? 443 : 80);
  return out;
}

std::string localTimeText(PairInstant at, const Clock& wallNow, const std::function<PairInstant()>& monoNow) {
  using namespace std::chrono;
  // The distance from the monotonic now is added to the wall clock's now, so an instant ten
  // minutes ahead reads as ten minutes from now, by the wall clock as it stands at this call.
  const UtcTime wall = wallNow() + duration_cast<microseconds>(at - monoNow());
  const std::time_t t = floor<seconds>(wall).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&t, &tm);
  // localtime_r counts years from 1900 and months from zero: tm_year 126 with tm_mon 11 is
  // December 2026. The fields are put together as local days, so no zone shift is applied a second
  // time.
  const local_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  // time_t holds whole seconds, so the fraction dropped by floor is added back here.
  const auto local = day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} + (wall - floor<seconds>(wall));
  return nv::IsoStamp::local(local).toText();
}

GroupHandler pairingRouter(PairingApiDeps deps) {
  auto api = std::make_shared<PairingApi>(std::move(deps));
  auto router = std::make_shared<Router>();
  using Method = awaitable<Response> (PairingApi::*)(Request&);
  auto add = [&](std::string_view method, std::string_view path, Method m) {
    // The shared pointer is captured by value because the handlers outlive this function, and each
    // route's lambda keeps the api object alive.
    router->add(method, path, [api, m](Request& req) { return ((*api).*m)(req); });
  };
  add("GET", "/", &PairingApi::status);
  add("POST", "/offer", &PairingApi::openOffer);
  add("GET", "/offer.svg", &PairingApi::offerSvg);
  add("GET", "/setup.svg", &PairingApi::setupSvg);
  add("GET", "/setup", &PairingApi::setupLinks);
  add("DELETE", "/offer", &PairingApi::closeOffer);
  add("POST", "/claim", &PairingApi::claim);
  add("POST", "/setup", &PairingApi::setup);
  add("POST", "/renew", &PairingApi::renew);
  add("POST", "/name", &PairingApi::rename);
  add("GET", "/devices", &PairingApi::list);
  add("DELETE", "/devices/<rawId>", &PairingApi::unpair);
  // The returned handler owns the router, but the coroutine it starts does not, so the handler
  // must stay alive while a request is running.
  return [router](Request& req) { return router->dispatch(req); };
}

void addPairingRoutes(Router& router, PairingApiDeps deps) {
  router.mount("/api/v1/pair", bodyCappedGroup(pairingRouter(std::move(deps))));
}

}  // namespace kep
