/*
 * Answers the HTTP requests for the camera group: request bodies are checked field by field here,
 * the camera service does the work, and the resulting camera goes out through cameraJson. A field
 * of the wrong type is thrown as FieldError and caught in the same handler, which turns it into a
 * 400 answer. camerasRouter fills in the dependencies left empty before any route gets them, then
 * builds one shared table of routes. The list answer is the only state kept between requests here,
 * and the service's list revision decides when it is built again.
 */
#include "routes/cameras_routes.h"

#include <memory>
#include <set>

#include <boost/asio/ip/address.hpp>

#include "routes/camera_control.h"
#include "cameras/camera_service.h"
#include "cameras/osd_name_control.h"
#include "vendor/vendor_sessions.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/net/url_credentials.h"

namespace kep {

namespace asio = boost::asio;
using nv::Camera;

namespace {

// A field of the wrong JSON type, named.
struct FieldError {
  std::string message;
};

// A missing key and a null both give none, so {"name": null} reads like a body without a name. Any
// other non-string throws: {"name": 5} gives "name must be a string".
std::optional<std::string> optText(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw FieldError{std::string(key) + " must be a string"};
  return it->get<std::string>();
}

// True for a null value as well. patchRoute counts on this to tell a key sent as null from one
// left out.
bool has(const Json& body, const char* key) { return body.contains(key); }

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// The port, none for missing or null; throws the message for anything else or a value outside [low, 65535].
std::optional<int> portField(const Json& body, const char* key, int low, const std::string& message) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // The JSON library holds 554.0 as a float, so it is refused here just like the string "554".
  if (!it->is_number_integer() && !it->is_number_unsigned()) throw FieldError{message};
  // Read in the wide type and narrowed only after the range check. An unsigned number too big for
  // it turns negative and so falls below low, which callers give as 0 or 1.
  const auto v = it->get<long long>();
  if (v < low || v > 65535) throw FieldError{message};
  return static_cast<int>(v);
}

// Joins the playable stream with the stored one it came from. stored may be null, and then only
// the name, label, role and redacted URL are sent.
Json streamJson(const nv::CameraStream* stored, const MediaStream& s) {
  Json j = Json::object();
  j["name"] = mediaStreamName(s);
  j["label"] = s.label;
  j["role"] = std::string(roleName(s.role));
  j["url"] = nv::redactSecrets(s.url, true);
  if (stored) {
    if (stored->sourceToken && !stored->sourceToken->empty()) j["lens"] = *stored->sourceToken;
    // The two numbers go out only along with a role, so a client never sees a stream or lens
    // number without roleOnCamera beside it.
    if (stored->role) {
      j["roleOnCamera"] = std::string(nv::wireName(*stored->role));
      if (stored->streamNumber) j["streamNumber"] = *stored->streamNumber;
      if (stored->lensNumber) j["lensNumber"] = *stored->lensNumber;
    }
  }
  return j;
}

}  // namespace

// Tries three forms in turn: an IPv6 address in brackets, a bare address, then a DNS name. A port
// makes every form fail: "cam.local:80" is no address, and the colon is no letter, digit or
// hyphen.
bool isCameraHost(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text.
  if (host.empty() || host.size() > 253) return false;
  std::string_view literal = host;
  if (host.front() == '[') {
    // A lone "[" ends here, as its last character is not "]". The length size() - 2 below
    // therefore cannot wrap around.
    if (host.back() != ']') return false;
    literal = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(literal), ec);
    return !ec && !a.is_unspecified();
  }
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  // A DNS name: dot-separated labels of letters, digits and inner hyphens.
  std::size_t start = 0;
  bool allDigits = true;
  // The bound includes host.size() so that a trailing dot yields one more, empty label. For
  // "cam.local." the last round starts at 10, the size, and is let through, while "a..b" has its
  // empty label at 2 and is refused.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    // The empty test comes first because front() and back() must not be called on an empty view.
    // 63 is the DNS limit for one label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      // A single trailing dot is allowed.
      if (!(label.empty() && end == host.size() && start == host.size() && start > 0)) return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
      if (!(c >= '0' && c <= '9')) allDigits = false;
    }
    if (end == host.size()) break;
    start = end + 1;
  }
  // Dotted numbers that are no IPv4 address are refused rather than looked up.
  return !allDigits;
}

// An unset optional is left out of the object, except identity, which is sent as null. A client
// can therefore read identity and stableIdentity without testing for the keys.
Json cameraJson(const Camera& camera) {
  Json j = Json::object();
  j["id"] = camera.id();
  j["ip"] = camera.ip;
  j["name"] = camera.name;
  if (camera.manufacturer) j["manufacturer"] = *camera.manufacturer;
  if (camera.model) j["model"] = *camera.model;
  if (camera.firmware) j["firmware"] = *camera.firmware;
  if (camera.cameraId) {
    j["identity"] = std::string(nv::wireName(camera.cameraId->source));
    // An identity taken from the IP address counts as not stable, since it changes when the camera
    // gets another address.
    j["stableIdentity"] = camera.cameraId->source != nv::CameraIdSource::ip;
  } else {
    j["identity"] = nullptr;
    j["stableIdentity"] = false;
  }
  if (camera.profile) j["profile"] = camera.profile->toJson();
  if (camera.capabilities) j["capabilities"] = camera.capabilities->toJson();
  // The distinct lens tokens in the order the streams first name them. Streams with tokens A, A
  // and B give A, B: a lensCount of 2 and the labels "Lens 1" and "Lens 2". Reordering the streams
  // would renumber the lenses.
  std::vector<std::string> tokens;
  for (const auto& s : camera.streams)
    if (s.sourceToken && !s.sourceToken->empty() &&
        std::find(tokens.begin(), tokens.end(), *s.sourceToken) == tokens.end())
      tokens.push_back(*s.sourceToken);
  // A camera whose streams carry no token still has one lens, hence the lower bound. The lenses
  // array stays empty below two tokens, so its length is not the lens count.
  j["lensCount"] = std::max<std::size_t>(1, tokens.size());
  if (camera.transport) j["transport"] = std::string(nv::wireName(*camera.transport));
  if (camera.onvifPort) j["onvifPort"] = *camera.onvifPort;
  if (camera.rtspPort) j["rtspPort"] = *camera.rtspPort;
  j["videoFit"] = std::string(nv::wireName(camera.videoFit));
  if (camera.osdCorner) j["osdCorner"] = std::string(nv::wireName(*camera.osdCorner));
  j["detectMotion"] = camera.detectMotion;
  if (camera.motionSource) j["motionSource"] = std::string(nv::wireName(*camera.motionSource));
  if (camera.motionSensitivity) j["motionSensitivity"] = std::string(nv::wireName(*camera.motionSensitivity));
  Json streams = Json::array();
  for (const auto& s : cameraMediaStreams(camera)) {
    // Media streams are tied back to stored ones by exact URL, and the first match wins. Without a
    // match the pointer stays null and streamJson leaves out the camera's own fields.
    const nv::CameraStream* stored = nullptr;
    for (const auto& c : camera.streams)
      if (c.url == s.url) {
        stored = &c;
        break;
      }
    streams.push_back(streamJson(stored, s));
  }
  j["streams"] = std::move(streams);
  Json lenses = Json::array();
  if (tokens.size() >= 2)
    for (std::size_t i = 0; i < tokens.size(); ++i)
      lenses.push_back(Json{{"token", tokens[i]}, {"label", "Lens " + std::to_string(i + 1)}});
  j["lenses"] = std::move(lenses);
  return j;
}

namespace {

// Adds a camera in two stages: the body is read into a request, with the first bad field answered
// as 400, and then the service tries it. Success is 201 with the camera, a conflict 409, any other
// refusal 422 with a code.
asio::awaitable<Response> addRoute(CameraService& service, Request& req) {
  std::optional<Response> reply;
  auto body = objectBody(req.body, reply);
  if (!body) co_return std::move(*reply);
  std::optional<std::string> bad;
  AddCameraRequest r;
  try {
    auto host = optText(*body, "host");
    r.host = host ? trimmed(*host) : std::string();
    const std::string portMessage = "onvifPort and rtspPort must be ports (1 to 65535) or null";
    // Ports are looked at only once there is a host, so {"onvifPort": 0} is answered with "host is
    // required" and not with the port message.
    if (!r.host.empty()) {
      r.onvifPort = portField(*body, "onvifPort", 1, portMessage);
      r.rtspPort = portField(*body, "rtspPort", 1, portMessage);
    }
    // The account falls back to empty strings, while name, path and profile id stay none when left
    // out, so the service can tell those from an empty text.
    r.username = optText(*body, "username").value_or("");
    r.password = optText(*body, "password").value_or("");
    r.name = optText(*body, "name");
    r.manualPath = optText(*body, "path");
    r.profileId = optText(*body, "profileId");
  } catch (const FieldError& e) {
    bad = e.message;
  }
  if (bad) co_return errorResponse(*bad, 400);
  if (r.host.empty()) co_return errorResponse("host is required", 400);
  if (!isCameraHost(r.host)) co_return errorResponse("host must be an IP address or a DNS name, without a port", 400);
  // Copied before the request is moved into add, because the failure message below still has to be
  // cleared of the password.
  const std::string password = r.password;
  AddCameraResult result = co_await service.add(std::move(r));
  if (!result.camera) {
    Json extra = Json::object();
    extra["verified"] = result.verified;
    if (result.conflict) co_return errorResponse(result.message.value_or("conflict"), 409, extra);
    extra["code"] = result.signInRefused ? "NV-KEP-033" : "NV-KEP-017";
    co_return errorResponse(scrubbedText(result.message.value_or("no playable stream"), password), 422, extra);
  }
  Json j = cameraJson(*result.camera);
  j["source"] = std::string(nv::wireName(result.source));
  j["verified"] = result.verified;
  co_return okResponse(std::move(j), 201);
}

// Makes one kind of change per request. The first group of keys found decides, in the order
// transport, account, ports, motion, video fit, name, and the rest of the body is ignored:
// {"transport": "udp", "name": "Porch"} sets the transport and leaves the name alone.
asio::awaitable<Response> patchRoute(const CamerasRouterDeps& deps, Request& req) {
  CameraService& service = *deps.cameras;
  std::optional<Response> reply;
  auto body = objectBody(req.body, reply);
  if (!body) co_return std::move(*reply);
  const std::string id = req.params["rawId"];
  const Json& b = *body;
  auto answer = [](const std::optional<Camera>& c) { return c ? okResponse(cameraJson(*c)) : noSuchCameraReply(); };

  if (has(b, "transport")) {
    const Json& t = b["transport"];
    // None has two causes, a null or an unknown name. Only the unknown name may be refused, so the
    // test for it sits inside the branch for values that are not null.
    std::optional<nv::StreamTransport> transport;
    if (!t.is_null()) {
      if (t.is_string()) transport = nv::streamTransportFromName(t.get<std::string>());
      if (!transport) co_return errorResponse("transport must be \"tcp\", \"udp\" or null", 400);
    }
    co_return answer(co_await service.setTransport(id, transport));
  }
  if (has(b, "username") || has(b, "password")) {
    auto u = b.find("username");
    auto p = b.find("password");
    // The account is changed as a pair: sending only one of the two is a 400, never a change of
    // half the account.
    if (u == b.end() || p == b.end() || !u->is_string() || !p->is_string())
      co_return errorResponse("username and password must both be strings", 400);
    const std::string password = p->get<std::string>();
    auto c = co_await service.setCredentials(id, u->get<std::string>(), password);
    if (!c) co_return errorResponse("no such camera, or nothing playable with that account", 404);
    co_return okResponse(cameraJson(*c));
  }
  if (has(b, "onvifPort") || has(b, "rtspPort")) {
    std::optional<int> onvif;
    std::optional<int> rtsp;
    std::optional<std::string> bad;
    try {
      // The lower bound is 0 here, against 1 when a camera is added.
      const std::string message = "onvifPort and rtspPort must be ports (0 to 65535) or null";
      onvif = portField(b, "onvifPort", 0, message);
      rtsp = portField(b, "rtspPort", 0, message);
    } catch (const FieldError& e) {
      bad = e.message;
    }
    if (bad) co_return errorResponse(*bad, 400);
    // 0 asks for the camera's default port, like a port left out.
    if (onvif == 0) onvif.reset();
    if (rtsp == 0) rtsp.reset();
    // Left out, null and 0 all arrive as none. A body with only onvifPort therefore hands over
    // none for the RTSP port too.
    auto c = co_await service.setPorts(id, onvif, rtsp);
    if (!c) co_return errorResponse("no such camera, or nothing playable on those ports", 404);
    co_return okResponse(cameraJson(*c));
  }
  if (has(b, "detectMotion") || has(b, "motionSource") || has(b, "motionSensitivity")) {
    std::optional<bool> detect;
    if (has(b, "detectMotion")) {
      if (!b["detectMotion"].is_boolean()) co_return errorResponse("detectMotion must be true or false", 400);
      detect = b["detectMotion"].get<bool>();
    }
    std::optional<nv::MotionSource> source;
    // Each of these two settings has three states. Left out gives no value and no clear flag, null
    // gives the clear flag, and a known name gives the value. The flag is needed because none
    // alone could mean either of the first two.
    const bool clearSource = has(b, "motionSource") && b["motionSource"].is_null();
    if (has(b, "motionSource") && !clearSource) {
      if (b["motionSource"].is_string()) source = nv::motionSourceFromName(b["motionSource"].get<std::string>());
      if (!source) co_return errorResponse("motionSource must be \"camera\", \"app\" or null", 400);
    }
    std::optional<nv::MotionSensitivity> sensitivity;
    const bool clearSensitivity = has(b, "motionSensitivity") && b["motionSensitivity"].is_null();
    if (has(b, "motionSensitivity") && !clearSensitivity) {
      if (b["motionSensitivity"].is_string())
        sensitivity = nv::motionSensitivityFromName(b["motionSensitivity"].get<std::string>());
      if (!sensitivity) co_return errorResponse("motionSensitivity must be \"low\", \"medium\", \"high\" or null", 400);
    }
    co_return answer(co_await service.setMotion(id, detect, source, clearSource, sensitivity, clearSensitivity));
  }
  if (has(b, "videoFit")) {
    const Json& v = b["videoFit"];
    std::optional<nv::VideoFit> fit;
    if (v.is_string()) fit = nv::enumFromName<nv::VideoFit>(v.get<std::string>());
    // Null is refused here, unlike for the transport, as every camera has a video fit.
    if (!fit) co_return errorResponse("videoFit must be \"fit\", \"fill\" or \"stretch\"", 400);
    co_return answer(co_await service.setVideoFit(id, *fit));
  }
  auto n = b.find("name");
  if (n != b.end() && !n->is_null() && !n->is_string()) co_return errorResponse("name must be a string", 400);
  // The last branch also catches a body with no known key: {} gives an empty name and the answer
  // "a name is required". A name of blanks alone ends the same way.
  const std::string name = n != b.end() && n->is_string() ? trimmed(n->get<std::string>()) : std::string();
  if (name.empty()) co_return errorResponse("a name is required", 400);
  // A camera that shows its name on its video gets the new name there too.
  const auto stored = service.byId(id);
  if (stored && stored->osdCorner) {
    Response shown = co_await renameShown(deps, req, id, name);
    co_return shown;
  }
  // An unknown id comes here too, since nothing was stored for it.
  co_return answer(service.rename(id, name));
}

}  // namespace

GroupHandler camerasRouter(CamerasRouterDeps deps) {
  // Both defaults must be filled in before the add calls and handlers below take deps, or they
  // would work with the empty ones.
  if (!deps.osdNames) deps.osdNames = osdNameControlOver(deps.vendorSessions);
  // Without vendor sessions dropHeldClient stays empty, so users must test it before calling. The
  // closure holds a bare pointer, and the sessions have to outlive the router.
  if (!deps.dropHeldClient && deps.vendorSessions)
    deps.dropHeldClient = [sessions = deps.vendorSessions](const std::string& key) { sessions->dropHeld(key); };
  auto router = std::make_shared<Router>();
  // Borrowed, and used by the handlers without a null test: it must be set and outlive the router.
  CameraService* service = deps.cameras;
  // The list is asked for far more often than the cameras change: its answer is kept until they may have.
  struct ListAnswer {
    // The starting value never counts as a match, because an empty response alone forces the first
    // build.
    std::uint64_t revision = 0;
    std::optional<Response> response;
  };
  auto kept = std::make_shared<ListAnswer>();
  addClockRoutes(*router, deps);
  // The camera-control routes, in their order: PTZ and day/night, the maker controls, the on-screen name and reboot.
  addPtzLightRoutes(*router, deps);
  addMakerControlRoutes(*router, deps);
  addOsdRebootRoutes(*router, deps);
  router->add("GET", "/", [service, kept](Request&) -> asio::awaitable<Response> {
    // Read before the list is built. A change that comes in during the build then leaves the older
    // number stored, and the next request builds again instead of keeping a stale answer.
    const std::uint64_t revision = service->listRevision();
    if (!kept->response || kept->revision != revision) {
      Json list = Json::array();
      for (const auto& c : service->list()) list.push_back(cameraJson(c));
      kept->response = okResponse(Json{{"cameras", std::move(list)}});
      kept->revision = revision;
    }
    co_return *kept->response;
  });
  router->add("POST", "/", [service](Request& req) { return addRoute(*service, req); });
  // patchRoute is a coroutine that holds deps by reference. It refers to the copy inside this
  // closure, which the router keeps, and not to the parameter of camerasRouter, which is gone by
  // then.
  router->add("PATCH", "/<rawId>", [deps](Request& req) { return patchRoute(deps, req); });
  router->add("DELETE", "/<rawId>", [service](Request& req) -> asio::awaitable<Response> {
    const std::string id = req.params["rawId"];
    if (!co_await service->remove(id)) co_return noSuchCameraReply();
    co_return okResponse(Json{{"removed", id}});
  });
  addFindRoutes(*router, deps);
  addEncoderRoutes(*router, deps);
  router->add("GET", "/<rawId>", [service](Request& req) -> asio::awaitable<Response> {
    auto c = service->byId(req.params["rawId"]);
    if (!c) co_return noSuchCameraReply();
    co_return okResponse(cameraJson(*c));
  });
  // Not a coroutine: the group's table answers with its own awaitable, no frame of this wrapper in between.
  return [router](Request& req) -> asio::awaitable<std::optional<Response>> {
    // Paths of routes that later join this group are never looked up as camera ids.
    static const std::set<std::string, std::less<>> kReserved = {"/probe", "/scan"};
    // For these paths none goes back to the caller in place of a "no such camera" answer. Other
    // methods on the same paths still reach the table.
    if ((req.method == "GET" || req.method == "HEAD") && kReserved.contains(req.path))
      return []() -> asio::awaitable<std::optional<Response>> { co_return std::nullopt; }();
    return router->dispatch(req);
  };
}

void addCamerasRoutes(Router& router, CamerasRouterDeps deps) {
  router.mount("/api/v1/cameras", camerasRouter(std::move(deps)));
}

}  // namespace kep
