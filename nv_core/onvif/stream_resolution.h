#pragma once

// Stream resolution: the roads to RTSP addresses that play, tried in a fixed order (a typed path, the camera's
// ONVIF answer, a maker family's paths, every built-in template, the camera database's common paths), verified
// by RTSP probing wherever the hub guesses, and lens expansion for multi-lens cameras that publish one lens.
//
// Use from the hub's loop:
//
//   ResolveOptions o;
//   o.l = &strings;
//   o.manualPath = camera.mainStreamPath;
//   co_spawn(io, resolveStreams(discovered, account, o), [](std::exception_ptr, ResolvedStreams r) { ... });
//
// `resolveStreams` never throws for a camera's failure: what went wrong is folded into `source` and `message`.
// It keeps no state between calls except the ONVIF port learned per host (see connectOnvif).

#include "nv_core/models/camera_identity.h"
#include "nv_core/models/camera_stream.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/media_streams.h"
#include "nv_core/rtsp/rtsp_probe.h"
#include "nv_core/strings.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nv {

struct ResolvedStreams {
  std::vector<CameraStream> streams;
  StreamSource source = StreamSource::none;
  std::optional<std::string> message;  // why nothing better was found (manual after a failure, and none)
  bool onvifSignInRefused = false;     // the ONVIF road failed because the camera refused the account
  bool isEmpty() const { return streams.empty(); }
};

// The ONVIF road: fetchStreamUrls, or a stand-in in tests.
using StreamFetch = std::function<boost::asio::awaitable<std::vector<CameraStream>>(FetchStreamsArgs)>;
// The probe as resolution calls it: one address, its own time limit.
using StreamProbe = std::function<boost::asio::awaitable<RtspProbeVerdict>(std::string url)>;

StreamFetch defaultStreamFetch();
StreamProbe defaultStreamProbe();  // probeRtspPath with its 3 s limit

struct ResolveOptions {
  StreamFetch fetch;               // empty: fetchStreamUrls
  const CoreStrings* l = nullptr;  // empty: the core's own strings
  std::optional<std::string> manualPath;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  StreamProbe probe;            // empty: probeRtspPath
  std::optional<int> rtspPort;  // 554 when none
};

boost::asio::awaitable<ResolvedStreams> resolveStreams(DiscoveredCamera camera, Credentials account,
                                                       ResolveOptions options = {});

// The streams whose address the probe confirms (all probed at once), in the given order.
boost::asio::awaitable<std::vector<CameraStream>> verifyStreams(std::vector<CameraStream> streams, StreamProbe probe);

// A list of two or more streams from fewer than two sources widened to one group per channel that answers.
boost::asio::awaitable<std::vector<CameraStream>> expandLenses(const CoreStrings& l, StreamProbe probe,
                                                               std::vector<CameraStream> streams);

}  // namespace nv
