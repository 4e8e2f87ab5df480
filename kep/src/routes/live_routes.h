#pragma once
// The live routes under /api/v1/live: the stream index, snapshots and WebRTC offers, and the HLS proxy that
// fetches the engine's playlists and segments and points every URI in them back at the hub.

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"
#include "api/router.h"
#include "nv_core/models/camera.h"

namespace kep {

class Go2rtcClient;
class Go2rtcSupervisor;

inline constexpr std::size_t kSdpOfferLimit = 64 * 1024;

struct LiveApiDeps {
  std::function<std::vector<nv::Camera>()> cameras;  // in the camera service's order
  Go2rtcClient* client = nullptr;                    // the long-lived one that reports refused sign-ins
  Go2rtcSupervisor* supervisor = nullptr;
  std::function<std::vector<std::string>()> lanAddresses;  // best first; none given: no LAN address known
  std::function<bool()> ffmpegFound;                       // none given: looked up on the search path each time
  std::function<std::set<std::string>()> ownAddresses;     // none given: the machine's interfaces
  // A still that came back empty or not as a JPEG: the engine answers a camera that refuses its account with
  // an empty 200 and no stream name in its log, so the hub has to ask the camera itself.
  std::function<void(const std::string& streamName)> onStillFailed;
};

// The group mounted at /api/v1/live.
GroupHandler liveApiRouter(LiveApiDeps deps);

// True when some camera has a media stream of that engine name.
bool hasLiveStream(const std::vector<nv::Camera>& cameras, std::string_view name);

// Every address of every interface, loopback included and link-local left out; empty when they cannot be listed.
std::set<std::string> hubOwnAddresses();

struct HlsProxyDeps {
  int apiPort = 1984;
  std::function<bool(std::string_view)> hasLiveStream;
  std::chrono::milliseconds timeLimit{std::chrono::seconds(15)};  // per engine answer
  std::size_t maxBytes = 32 * 1024 * 1024;                        // per engine answer
};

// The handler of GET /api/v1/live/<stream>/hls and /api/v1/live/<stream>/hls/<rest>.
Handler hlsProxy(HlsProxyDeps deps);

// The playlist with every URI re-based: absolute ones stay, relative ones get `prefix` and `base` in front and,
// when a token is given, carry it as their `token` query parameter.
std::string rewritePlaylist(std::string_view text, std::string_view prefix, std::string_view base,
                            std::string_view token = {});

// GET /api/v1/live/<stream>/hls and /api/v1/live/<stream>/hls/<rest>: ahead of the live group, so that HLS
// paths never reach it.
void addLiveHlsRoutes(Router& router, HlsProxyDeps deps);
// The group at /api/v1/live.
void addLiveRoutes(Router& router, LiveApiDeps deps);

}  // namespace kep
