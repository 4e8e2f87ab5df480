/*
 * Gathers a camera's capabilities by asking several questions over one session and filling a
 * single result as the answers arrive. The pure functions first in line judge profiles or lenient
 * records, and the probe coroutine calls them after each read. Profiles and device capabilities
 * are read early because the PTZ judgement takes both. Later questions still run when an earlier
 * one fails, and documented data for the model is combined with the result at the end.
 */
#include "nv_core/onvif/capability_probe.h"

#include "nv_core/library/camera_db.h"
#include "nv_core/library/documented_capabilities.h"
#include "nv_core/logging.h"
#include "nv_core/onvif/camera_clock_service.h"
#include "nv_core/onvif/camera_info.h"
#include "nv_core/onvif/media_streams.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace nv {

namespace asio = boost::asio;

namespace {

// The profile's own encoder wins over the configuration set's, and the result may be an empty
// optional. It is a reference into the profile, so it must not outlive it.
const std::optional<TypedEncoder>& encoderOf(const TypedProfile& p) {
  return p.videoEncoder ? p.videoEncoder : p.configurationSetEncoder;
}

// Distinct pairs in the order met, then largest area first (a stable sort keeps ties in that order).
std::vector<Resolution> distinctByArea(const std::vector<Resolution>& found) {
  std::vector<Resolution> out;
  std::set<std::pair<int, int>> seen;
  for (const auto& r : found) {
    // insert reports true just for a pair not met before. 640x480, 1920x1080, 640x480 becomes
    // 1920x1080, 640x480 after the sort. 1080x1920 and 1920x1080 are different pairs of equal
    // area, so both stay, in the order met.
    if (seen.insert({r.width, r.height}).second) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const Resolution& a, const Resolution& b) {
    // Widened before multiplying, so that large dimensions do not overflow int.
    return static_cast<long long>(a.width) * a.height > static_cast<long long>(b.width) * b.height;
  });
  return out;
}

}  // namespace

// No profiles means nothing was learned, hence unknown. Unsupported needs at least one profile,
// with none of them carrying audio.
Capability audioCapability(const std::vector<TypedProfile>& profiles) {
  if (profiles.empty()) return Capability::unknown(CapabilityReason::couldNotCheck);
  const bool any = std::any_of(profiles.begin(), profiles.end(), [](const TypedProfile& p) { return p.audio; });
  return any ? Capability::supported() : Capability::unsupported(CapabilityReason::noAudioStream);
}

// Judges the encodings in use, so a negative answer means that H.265 was not seen, not that the
// camera lacks it. Upper-casing first lets "h265" and "hevc" match. {"H264", "h265"} gives
// supported, {"H264"} unsupported, and an empty list unknown.
Capability h265FromEncodings(const std::vector<std::string>& encodings) {
  if (encodings.empty()) return Capability::unknown(CapabilityReason::couldNotCheck);
  for (const auto& e : encodings) {
    const auto u = text::upper(e);
    if (text::contains(u, "265") || text::contains(u, "HEVC")) return Capability::supported();
  }
  return Capability::unsupported(CapabilityReason::h265NotInUse);
}

Capability h265Capability(const std::vector<TypedProfile>& profiles) {
  if (profiles.empty()) return Capability::unknown(CapabilityReason::couldNotCheck);
  std::vector<std::string> encodings;
  for (const auto& p : profiles) {
    // Profiles without an encoder or encoding add nothing. If that is true of all profiles, the
    // list stays empty and the answer is unknown rather than unsupported.
    if (const auto& enc = encoderOf(p); enc && enc->encoding) encodings.push_back(*enc->encoding);
  }
  return h265FromEncodings(encodings);
}

std::vector<Resolution> profileResolutions(const std::vector<TypedProfile>& profiles) {
  std::vector<Resolution> found;
  for (const auto& p : profiles) {
    const auto& enc = encoderOf(p);
    // Both dimensions must be present and at least 1, so a profile reporting 0x0 does not appear
    // as a resolution.
    if (!enc || !enc->width || !enc->height || *enc->width < 1 || *enc->height < 1) continue;
    found.push_back({*enc->width, *enc->height});
  }
  return distinctByArea(found);
}

std::vector<Resolution> recordResolutions(const std::vector<ProfileSummary>& records) {
  std::vector<Resolution> found;
  for (const auto& r : records) {
    if (r.width && r.height) found.push_back({*r.width, *r.height});
  }
  return distinctByArea(found);
}

std::string imagingAddress(const OnvifSession& session) {
  if (session.services.imaging.empty()) throw std::runtime_error("Imaging service not available");
  return session.services.imaging;
}

// The none level leaves the switch and becomes unknown. Having no default case lets a compiler
// warn when a new level is added to the enum.
MediaServiceVersion mediaServiceVersion(const OnvifSession& session) {
  switch (session.mediaLevel()) {
    case MediaLevel::media1Only: return MediaServiceVersion::media1;
    case MediaLevel::media2Only: return MediaServiceVersion::media2;
    case MediaLevel::both: return MediaServiceVersion::both;
    case MediaLevel::none: break;
  }
  return MediaServiceVersion::unknown;
}

asio::awaitable<CameraCapabilities> probeCameraCapabilities(CapabilityProbeArgs args) {
  OnvifSessionPtr s;
  // The exception is held so that the log line can use the scrubbed host, and is then rethrown
  // unchanged. This is the one failure that ends the probe.
  std::exception_ptr noSession;
  try {
    s = co_await connectOnvif(args.host, args.username, args.password);
  } catch (...) {
    noSession = std::current_exception();
  }
  const std::string host = scrubCameraText(args.host, args.password);
  if (noSession) {
    coreLog("[clock] " + host + ": unknown, no ONVIF session for the probe");
    std::rethrow_exception(noSession);
  }

  CameraCapabilities caps;
  caps.probedAt = IsoStamp::localNow();
  caps.probeVersion = kCapabilityProbeVersion;
  caps.firmware = args.firmware;
  caps.mediaVersion = mediaServiceVersion(*s);
  caps.encoderConfigurable = Capability::unknown(CapabilityReason::encoderNotTried);

  // Media profiles: resolutions, H.265 and audio.
  std::optional<std::vector<TypedProfile>> typed;
  std::optional<std::string> failed;
  bool typeFailed = false;
  try {
    // Assigned before it is judged, because the PTZ question further down takes the same profiles.
    typed = co_await typedMediaProfiles(s);
    caps.resolutions = profileResolutions(*typed);
    caps.h265 = h265Capability(*typed);
    caps.audio = audioCapability(*typed);
  } catch (const OnvifTypeError& e) {
    coreLog("capability probe: media profiles on " + host + ": the typed parse failed (" + s->scrub(e.what()) +
            "), reading them leniently");
    typed.reset();
    // A flag, because the lenient read has to co_await and C++ forbids that inside a catch block.
    typeFailed = true;
  } catch (const std::exception& e) {
    failed = s->scrub(e.what());
  }
  if (typeFailed) {
    // Audio stays unknown: the lenient records do not carry it.
    try {
      // The lenient read depends on Media1. A camera without it goes to the handler below, and its
      // resolutions and H.265 answer keep their initial values.
      if (s->services.media1.empty()) throw std::runtime_error("Media services not available");
      const auto records = co_await mediaProfilesLeniently(s, args.host);
      caps.resolutions = recordResolutions(records);
      std::vector<std::string> encodings;
      for (const auto& r : records) {
        if (r.encoding && !r.encoding->empty()) encodings.push_back(*r.encoding);
      }
      caps.h265 = h265FromEncodings(encodings);
    } catch (const std::exception& e) {
      failed = s->scrub(e.what());
    }
  }
  if (failed) coreLog("capability probe: media profiles failed on " + host + " -> " + *failed);

  // Events, from the device capabilities.
  std::optional<DeviceCapabilities> device;
  try {
    const SoapAnswer answer = co_await s->callDeviceUnsignedFirst(getCapabilitiesBody());
    device = readCapabilities(answer);
    // An empty address means that the camera answered and has no event service. If the request
    // itself fails, events keeps its initial value instead of becoming unsupported.
    caps.events =
        device->events.empty() ? Capability::unsupported(CapabilityReason::noEventService) : Capability::supported();
  } catch (const std::exception& e) {
    coreLog("capability probe: GetCapabilities failed on " + host + " -> " + s->scrub(e.what()));
  }

  // Either argument may be empty here: device after a failed GetCapabilities, typed after a failed
  // or lenient profile read.
  const auto ptz = co_await ptzCapability(s, device, typed);
  caps.ptz = ptz.motion;
  caps.ptzZoom = ptz.zoom;

  // Imaging and recordings are judged from the addresses the session already holds, so they cost
  // no request.
  caps.imaging =
      s->services.imaging.empty() ? Capability::unsupported(CapabilityReason::notSupported) : Capability::supported();
  // Recordings need both services, search to find them and replay to play them; one alone counts
  // as unsupported.
  caps.recordings = !s->services.search.empty() && !s->services.replay.empty()
                        ? Capability::supported()
                        : Capability::unsupported(CapabilityReason::noRecordingService);

  // The clock: a read that fails for any reason is an unknown clock, so the answers above are kept.
  std::exception_ptr clockFailure;
  try {
    // The password comes before the user name here, the reverse of connectOnvif above. Both are
    // strings, so the compiler would not notice a swap.
    caps.clock = co_await readClockOverSession(s, host, args.password, args.username);
  } catch (...) {
    clockFailure = std::current_exception();
  }
  if (clockFailure) {
    const std::string text = s->scrub(errorText(clockFailure));
    coreLog("[clock] " + host + ": unknown, the read failed -> " + text);
    // The unknown reading carries a failure class, the current time cut to microseconds, and the
    // scrubbed text.
    caps.clock = CameraClock::unknownReading(
        classifyClockFailure(clockFailure),
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()), text);
  }

  // Runs last, when the probe's own answers are complete, since withDocumented takes the whole
  // result together with what the camera database holds for this manufacturer and model.
  co_return withDocumented(caps, CameraDb::instance().documentedCapabilitiesFor(args.manufacturer, args.model));
}

}  // namespace nv
