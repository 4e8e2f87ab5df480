/*
 * Answers live-video requests from the media engine: a JSON index of streams, still pictures and
 * WebRTC negotiation, with the HLS paths registered apart from these. The handler made by
 * liveApiRouter splits the path and passes the request to one of three coroutines, or declines it
 * with nullopt. The camera list is read afresh for each request it takes, and engine names come
 * from mediaStreamName in the index and in the name check alike, so the two agree on what exists.
 * Stills and offers check the name first, then the engine's state, and only then ask the client.
 */
#include "routes/live_routes.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <map>
#include <optional>

#include "api/auth.h"
#include "http/kep_error.h"
#include "media/go2rtc_client.h"
#include "media/media_streams.h"
#include "media/go2rtc_supervisor.h"
#include "platform/host_tools.h"

namespace kep {
namespace asio = boost::asio;

namespace {

struct IndexEntry {
  std::string cameraId;
  std::string cameraName;
  std::string label;
  std::string role;
};

// Engine name to its camera and stream, in the cameras' order; a repeated name keeps its first place.
std::vector<std::pair<std::string, IndexEntry>> streamIndex(const std::vector<nv::Camera>& cameras) {
  std::vector<std::pair<std::string, IndexEntry>> index;
  // Where each name already stands in `index`: the map is for lookup, the vector keeps the order.
  std::map<std::string, std::size_t> at;
  for (const auto& camera : cameras) {
    for (const auto& s : cameraMediaStreams(camera)) {
      IndexEntry e{s.cameraId, camera.name, s.label, std::string(roleName(s.role))};
      const std::string name = mediaStreamName(s);
      // A repeated name takes over the entry but not the place: streams a, b, a give a then b,
      // with a carrying the details of the third.
      if (auto it = at.find(name); it != at.end()) {
        index[it->second].second = std::move(e);
      } else {
        at[name] = index.size();
        index.emplace_back(name, std::move(e));
      }
    }
  }
  return index;
}

// The host a client reaches the restream at: the Host header without its port, or through the relay the
// hub's first LAN address.
std::optional<std::string> restreamHost(const Request& req, const LiveApiDeps& deps) {
  // The Host header is not consulted for a relayed request. With no LAN address known this falls
  // back to loopback, so a remote caller never gets nullopt here.
  if (isRemote(req)) {
    auto lan = deps.lanAddresses ? deps.lanAddresses() : std::vector<std::string>{};
    return lan.empty() ? std::string("127.0.0.1") : lan.front();
  }
  auto host = req.headers.get("host");
  if (!host) return std::nullopt;
  std::string h(trim(*host));
  // An IPv6 literal has colons of its own, so it is cut after its bracket and not at the last
  // colon: "[::1]:80" gives "[::1]". The brackets stay because a port is appended later. An
  // unclosed bracket leaves an empty string, which ends as nullopt.
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    h = close == std::string::npos ? std::string() : h.substr(0, close + 1);
  } else if (const auto colon = h.rfind(':'); colon != std::string::npos) {
    h = h.substr(0, colon);
  }
  if (h.empty()) return std::nullopt;
  return h;
}

// Gives nullopt when the host is unknown or RTSP is not open on the LAN, and the index then leaves
// the field out. User name and password go through uriComponent because a ':' or '@' inside them
// would otherwise be read as the end of their part of the URL.
std::optional<std::string> restreamUrlFor(const std::optional<std::string>& host, const std::string& name,
                                          const Go2rtcSupervisor& supervisor) {
  if (!host || !supervisor.ports().rtspOnLan) return std::nullopt;
  const auto& c = supervisor.credentials();
  return "rtsp://" + uriComponent(c.username) + ":" + uriComponent(c.password) + "@" + *host + ":" +
         std::to_string(supervisor.ports().rtsp) + "/" + name;
}

// The 503 for any state but running; it carries the supervisor's state so that a client can tell
// those states apart.
Response unavailable(const Go2rtcSupervisor& supervisor) {
  return errorResponse("media engine (go2rtc) down", 503,
                       Json{{"code", "NV-KEP-007"}, {"mediaState", std::string(wireText(supervisor.state()))}});
}

// Path segments of a routed path, each percent-decoded.
std::vector<std::string> decodedSegments(std::string_view path) {
  // Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb/webrtc"
  // gives "a/b" and "webrtc". A trailing slash adds an empty last segment, which makes the count
  // differ for the router below.
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(percentDecode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

asio::awaitable<Response> indexRoute(const LiveApiDeps& deps, const Request& req) {
  const auto cameras = deps.cameras();
  const auto index = streamIndex(cameras);
  // Stays unset while the engine is not running. The streams are listed all the same, without
  // `consumers` and `viewers`, so a missing number can be told from a zero.
  std::optional<std::map<std::string, StreamConsumers>> counts;
  if (deps.supervisor->state() == MediaState::running) {
    auto own = deps.ownAddresses ? deps.ownAddresses() : hubOwnAddresses();
    counts = co_await deps.client->streamConsumers(std::move(own));
  }
  const auto host = restreamHost(req, deps);
  Json streams = Json::array();
  for (const auto& [name, e] : index) {
    Json s;
    s["stream"] = name;
    if (counts) {
      if (auto it = counts->find(name); it != counts->end()) {
        s["consumers"] = it->second.consumers;
        s["viewers"] = it->second.viewers;
      }
    }
    s["cameraId"] = e.cameraId;
    s["camera"] = e.cameraName;
    s["label"] = e.label;
    s["role"] = e.role;
    s["snapshot"] = "/api/v1/live/" + name + "/snapshot.jpg";
    s["webrtc"] = "/api/v1/live/" + name + "/webrtc";
    if (auto url = restreamUrlFor(host, name, *deps.supervisor)) s["rtsp"] = *url;
    streams.push_back(std::move(s));
  }
  Json body;
  // Read again after the await above, so it can be newer than the state that decided whether to
  // count.
  body["mediaState"] = std::string(wireText(deps.supervisor->state()));
  body["streams"] = std::move(streams);
  co_return okResponse(std::move(body));
}

// An unknown name is a 404 even while the engine is down, because the name is checked before the
// state.
asio::awaitable<Response> snapshotRoute(const LiveApiDeps& deps, const std::string& name) {
  if (!hasLiveStream(deps.cameras(), name)) co_return errorResponse("no such stream", 404);
  if (deps.supervisor->state() != MediaState::running) co_return unavailable(*deps.supervisor);
  // Asked on each request, which is what lets the message below say that installing ffmpeg needs
  // no other change.
  const bool ffmpeg = deps.ffmpegFound ? deps.ffmpegFound() : HostTools::read().ffmpegFound;
  if (!ffmpeg)
    co_return errorResponse(
        "this Hub has no ffmpeg, so it cannot make stills. Install it (apt install ffmpeg) and this works with no "
        "other change. The cameras are unaffected.",
        503, Json{{"tool", "ffmpeg"}, {"buys", "stills and recording"}});
  auto jpeg = co_await deps.client->frameJpeg(name);
  if (!jpeg) {
    if (deps.onStillFailed) deps.onStillFailed(name);
    co_return errorResponse("no frame from this camera", 502, Json{{"code", "NV-KEP-008"}});
  }
  Response r;
  r.status = 200;
  r.headers.set("content-type", "image/jpeg");
  // The URL stays the same while the picture changes, so a cached copy would show an old frame.
  r.headers.set("cache-control", "no-store");
  r.body = std::move(*jpeg);
  co_return r;
}

asio::awaitable<Response> webrtcRoute(const LiveApiDeps& deps, const Request& req, const std::string& name) {
  if (!hasLiveStream(deps.cameras(), name)) co_return errorResponse("no such stream", 404);
  if (deps.supervisor->state() != MediaState::running) co_return unavailable(*deps.supervisor);
  // The limit itself is allowed: 65536 bytes pass, 65537 get a 413. Size comes first, so an
  // overlong body is refused without being trimmed.
  if (req.body.size() > kSdpOfferLimit)
    co_return errorResponse(
        "the SDP offer is longer than the " + std::to_string(kSdpOfferLimit) + " bytes this accepts", 413);
  if (trim(req.body).empty()) co_return errorResponse("an SDP offer is required", 400);
  // The offer goes on as it was received; the trim above only tests for blank text.
  const auto answer = co_await deps.client->webrtcAnswer(name, req.body);
  // A 502 from the engine stays a 502, and any other status outside 200 to 299 becomes 422, so an
  // engine 404 or 500 reaches the client as 422. The engine's own text is used unless it is blank.
  if (answer.status < 200 || answer.status > 299) {
    const std::string message(trim(answer.body));
    co_return errorResponse(message.empty() ? "negotiation failed" : message, answer.status == 502 ? 502 : 422);
  }
  Response r;
  r.status = 200;
  r.headers.set("content-type", "application/sdp");
  r.body = answer.body;
  co_return r;
}

}  // namespace

bool hasLiveStream(const std::vector<nv::Camera>& cameras, std::string_view name) {
  for (const auto& camera : cameras)
    for (const auto& s : cameraMediaStreams(camera))
      if (mediaStreamName(s) == name) return true;
  return false;
}

// Addresses are copied out as text before the list is freed, and the set drops those that several
// interfaces share.
std::set<std::string> hubOwnAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs lists interfaces that have no address with a null pointer here.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // Host byte order puts the first two octets in the top 16 bits, so 169.254 reads as 169 *
      // 256 + 254 = 0xA9FE.
      const std::uint32_t v = ntohl(in->sin_addr.s_addr);
      if ((v >> 16) == 0xA9FE) continue;  // 169.254/16
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.insert(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) out.insert(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// `cameras`, `client` and `supervisor` are used without a test, so they must be set, and the two
// objects must outlive the handler. Copies of the handler share one set of deps.
GroupHandler liveApiRouter(LiveApiDeps deps) {
  auto shared = std::make_shared<LiveApiDeps>(std::move(deps));
  return [shared](Request& req) -> asio::awaitable<std::optional<Response>> {
    const LiveApiDeps& d = *shared;
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.path == "/" || req.path.empty()) {
      if (!get) co_return std::nullopt;
      co_return co_await indexRoute(d, req);
    }
    const auto segments = decodedSegments(req.path);
    // Exactly two segments are served, stream and action; a longer path is declined, as is a known
    // action with the wrong method, such as GET on webrtc.
    if (segments.size() != 2 || segments[0].empty()) co_return std::nullopt;
    if (segments[1] == "snapshot.jpg" && get) co_return co_await snapshotRoute(d, segments[0]);
    if (segments[1] == "webrtc" && req.method == "POST") co_return co_await webrtcRoute(d, req, segments[0]);
    co_return std::nullopt;
  };
}

void addLiveHlsRoutes(Router& router, HlsProxyDeps deps) {
  // One handler serves both routes, so it is passed by name twice; moving it into the first would
  // leave the second without a dependable one.
  Handler hls = hlsProxy(std::move(deps));
  router.add("GET", "/api/v1/live/<stream>/hls", hls);
  router.add("GET", "/api/v1/live/<stream>/hls/<rest|.*>", hls);
}

void addLiveRoutes(Router& router, LiveApiDeps deps) { router.mount("/api/v1/live", liveApiRouter(std::move(deps))); }

}  // namespace kep
