/*
 * Manages overlays as coroutines over one ONVIF session per operation, with the overlay list as
 * the starting point. The first plain-text overlay in that list is taken as the hub's own, and its
 * presence decides whether a write updates or creates. Before sending, a write resolves a video
 * source configuration, reads the camera's limits and settles the position. Writes and deletes
 * list the overlays again afterwards and judge success from that second list, so the order of
 * list, change, list matters. State passes along as locals, and the service object holds none.
 */
#include "nv_core/onvif/camera_osd_service.h"

#include "nv_core/logging.h"
#include "nv_core/onvif/media_streams.h"
#include "nv_core/onvif/onvif_failure.h"

#include <algorithm>

namespace nv {

namespace asio = boost::asio;

namespace {

// Overlay requests go to the Media1 address alone. Without one, the reason tells a camera that
// speaks just Media2 from a camera with no media service, so the caller can explain the refusal.
std::string mediaAddress(const OnvifSession& s) {
  if (!s.services.media1.empty()) return s.services.media1;
  throw OsdWriteFailure(s.mediaLevel() == MediaLevel::media2Only ? OsdFailureReason::media2Only
                                                                 : OsdFailureReason::noMediaService);
}

// An empty token asks for the overlays without a filter; a set one narrows the request to that
// video source configuration. listOverlays relies on both forms.
asio::awaitable<std::vector<CameraOsd>> getOsds(OnvifSessionPtr s, std::optional<std::string> token) {
  const std::string address = mediaAddress(*s);
  const SoapAnswer answer = co_await s->call(address, OsdSoap::getOsds(token));
  co_return OsdSoap::readOsds(answer.body);
}

// Finds the configuration token that overlay requests must name: the first non-empty one in
// profile order. Throws OsdWriteFailure when the profiles were read but none carries a token, so a
// returned token is never empty.
asio::awaitable<std::string> videoSourceConfigurationToken(OnvifSessionPtr s, std::string host) {
  if (s->services.media1.empty() && s->services.media2.empty())
    throw std::runtime_error("Media services not available");
  std::optional<std::string> typeError, found;
  try {
    const auto profiles = co_await typedMediaProfiles(s);
    for (const auto& p : profiles) {
      // The profile's own video source wins over the one in its configuration set, and an empty
      // string counts as missing. With own "" and set "VSC1", the result is "VSC1".
      const auto own = p.videoSource ? p.videoSource->token : std::nullopt;
      const auto set = p.configurationSetSource ? p.configurationSetSource->token : std::nullopt;
      if (own && !own->empty())
        found = own;
      else if (set && !set->empty())
        found = set;
      if (found) break;
    }
  } catch (const OnvifTypeError& e) {
    // The lenient reader takes over just for a camera that has Media1 alone; at other levels the
    // type error goes to the caller.
    if (s->mediaLevel() != MediaLevel::media1Only) throw;
    // The error text is kept and acted on after the handler, because C++ does not allow co_await
    // inside a catch block. The same pattern recurs below.
    typeError = s->scrub(e.what());
  }
  if (typeError) {
    coreLog("osd: GetProfiles on " + s->scrub(host) + ": the typed parse failed (" + *typeError +
            "), reading the answer leniently");
    const auto lenient = co_await mediaProfilesLeniently(s, host);
    for (const auto& p : lenient) {
      if (p.sourceConfigToken && !p.sourceConfigToken->empty()) {
        found = p.sourceConfigToken;
        break;
      }
    }
  }
  if (!found) throw OsdWriteFailure(OsdFailureReason::noVideoSourceConfig);
  co_return *found;
}

// Asks for the full list first, and if that fails, once more for a single video source
// configuration. When the second way fails too, the caller gets the first error, which describes
// the plain request rather than the fallback.
asio::awaitable<std::vector<CameraOsd>> listOverlays(OnvifSessionPtr s, std::string host) {
  std::optional<std::vector<CameraOsd>> all;
  std::exception_ptr first;
  try {
    all = co_await getOsds(s, std::nullopt);
  } catch (const OsdWriteFailure&) {
    // This comes from having no Media1 address, which the narrower request needs as well, so no
    // fallback is tried.
    throw;
  } catch (...) {
    first = std::current_exception();
  }
  // An empty list is a valid answer and returns here; just a failed request leaves the optional
  // unset.
  if (all) co_return std::move(*all);
  std::optional<std::string> token;
  try {
    token = co_await videoSourceConfigurationToken(s, host);
  } catch (...) {
    // Failing to find a token is not reported by itself, since the first error is about to be
    // rethrown.
    token.reset();
  }
  if (!token) std::rethrow_exception(first);
  coreLog("osd: GetOSDs on " + s->scrub(host) + " failed (" + s->scrub(errorText(first)) + "); asking for " +
          s->scrub(*token) + " only");
  std::optional<std::vector<CameraOsd>> narrow;
  try {
    narrow = co_await getOsds(s, token);
  } catch (...) {
    narrow.reset();
  }
  if (!narrow) std::rethrow_exception(first);
  co_return std::move(*narrow);
}

// A failure to learn the limits does not stop a write: standard exceptions end in a default
// OsdOptions, which callers treat as limits unknown.
asio::awaitable<OsdOptions> readOptions(OnvifSessionPtr s, std::string token) {
  std::optional<OsdOptions> options;
  std::optional<std::string> failure;
  try {
    const std::string address = mediaAddress(*s);
    const SoapAnswer answer = co_await s->call(address, OsdSoap::getOsdOptions(token));
    options = OsdSoap::readOsdOptions(answer.body);
  } catch (const SoapFault&) {
    options = OsdOptions{};  // a camera that will not say: limits unknown, silently
  } catch (const std::exception& e) {
    failure = s->scrub(e.what());
  }
  if (failure) coreLog("osd: GetOSDOptions failed, limits unknown (" + *failure + ")");
  co_return options.value_or(OsdOptions{});
}

// The returned pointer refers into the given vector, so it is valid just as long as that vector
// lives unchanged. Null means that no overlay is plain text.
const CameraOsd* ownOverlay(const std::vector<CameraOsd>& overlays) {
  const auto it = std::find_if(overlays.begin(), overlays.end(), [](const CameraOsd& o) { return o.isPlainText(); });
  return it == overlays.end() ? nullptr : &*it;
}

}  // namespace

asio::awaitable<CameraOsd> CameraOsdService::writeOverlay(std::string host, std::string text, std::string password,
                                                          std::optional<OsdPosition> position, bool mayRelocate,
                                                          std::string username) const {
  const auto s = co_await connectOnvif(host, username, password);
  const auto overlays = co_await listOverlays(s, host);
  const CameraOsd* ownPtr = ownOverlay(overlays);
  const std::optional<CameraOsd> own = ownPtr ? std::optional<CameraOsd>(*ownPtr) : std::nullopt;

  // Cheapest source first: the own overlay's configuration, then the first overlay that names one,
  // and the profiles, which cost further requests, last.
  std::optional<std::string> vsc = own ? own->videoSourceConfigurationToken : std::nullopt;
  if (!vsc) {
    for (const auto& o : overlays) {
      if (o.videoSourceConfigurationToken) {
        vsc = o.videoSourceConfigurationToken;
        break;
      }
    }
  }
  if (!vsc) vsc = co_await videoSourceConfigurationToken(s, host);
  const OsdOptions options = co_await readOptions(s, *vsc);

  if (!own) {
    const auto plain =
        std::count_if(overlays.begin(), overlays.end(), [](const CameraOsd& o) { return o.isPlainText(); });
    // Limits matter just when an overlay is to be added, and an unset limit never refuses. With a
    // total of 4 and 4 overlays listed, the camera is full. The plain count is 0 here because no
    // own overlay was found, so the second test holds when the camera reports room for no plain
    // text.
    const bool full = (options.total && static_cast<long>(overlays.size()) >= *options.total) ||
                      (options.plainText && plain >= *options.plainText);
    if (full) throw OsdWriteFailure(OsdFailureReason::full, options.total, options.plainText);
  }
  // The own overlay is left out by token, so rewriting it in the corner it already occupies is not
  // a clash with itself.
  std::vector<CameraOsd> others;
  for (const auto& o : overlays) {
    if (!own || o.token != own->token) others.push_back(o);
  }
  // Corners are compared by name. A custom position is exempt, as its coordinates are not checked
  // against other overlays.
  const bool clash =
      position && *position != OsdPosition::custom &&
      std::any_of(others.begin(), others.end(), [&](const CameraOsd& o) { return o.corner() == position; });
  if (clash) {
    coreLog("osd: " + std::string(osdWireName(*position)) +
            " is where another overlay is (the camera's clock); not writing the name over it");
  }

  // Without an asked position the place stays empty and the request carries no position. An
  // offered, free position is used as asked; the remaining cases need a substitute or fail.
  std::optional<OsdPlace> place;
  if (!position) {
    place.reset();
  } else if (options.offers(*position) && !clash) {
    place = OsdPlace{*position, std::nullopt, std::nullopt};
  } else {
    if (mayRelocate) {
      place = choosePosition(*position, options, own, others);
    } else if (!clash && *position != OsdPosition::custom && options.offers(OsdPosition::custom)) {
      // The same corner expressed as coordinates, for a camera that offers custom placement but
      // not the named corner. After a clash this is skipped, since the point would land on the
      // other overlay; without permission to relocate, the write then fails as
      // positionUnsupported.
      place = cornerPoint(*position);
    }
    if (!place) {
      throw OsdWriteFailure(OsdFailureReason::positionUnsupported, std::nullopt, std::nullopt,
                            std::string(osdWireName(*position)));
    }
    std::string where(osdWireName(place->position));
    if (place->x && place->y) {
      where += " (" + OsdSoap::coordinateText(*place->x) + ", " + OsdSoap::coordinateText(*place->y) + ")";
    }
    coreLog("osd: " + std::string(osdWireName(*position)) + " is not a position this camera offers; writing at " +
            where);
  }

  // Just an explicit false turns the background off; an unset optional compares unequal to false,
  // so unknown limits leave it on.
  const bool background = options.backgroundColor != false;
  const std::optional<double> x = place ? place->x : std::nullopt, y = place ? place->y : std::nullopt;
  const std::optional<OsdPosition> at = place ? std::optional<OsdPosition>(place->position) : std::nullopt;
  // Reusing the own overlay's token changes it in place, which keeps repeated writes from adding a
  // new overlay each time.
  const std::string body = own ? OsdSoap::setOsd(background, x, y, own->token, at, text, *vsc)
                               : OsdSoap::createOsd(background, x, y, at, text, *vsc);
  const std::string address = mediaAddress(*s);
  co_await s->call(address, body);

  const auto after = co_await listOverlays(s, host);
  for (const auto& o : after) {
    // The match is on text and plain-text type, not on token or position, so it works for a
    // created overlay whose token is not known beforehand.
    if (o.isPlainText() && o.text == text) co_return o;
  }
  if (!own) throw OsdWriteFailure(OsdFailureReason::notReported);
  // The text now shown under the old token goes into the failure. It stays empty when that token
  // has vanished or carries no text.
  std::string kept;
  for (const auto& o : after) {
    if (o.token == own->token) kept = o.text.value_or("");
  }
  throw OsdWriteFailure(OsdFailureReason::keptOld, std::nullopt, std::nullopt, std::nullopt, kept);
}

asio::awaitable<std::string> CameraOsdService::deleteOverlay(std::string host, std::string password,
                                                             std::string username) const {
  const auto s = co_await connectOnvif(host, username, password);
  const auto overlays = co_await listOverlays(s, host);
  const CameraOsd* own = ownOverlay(overlays);
  if (!own) throw OsdWriteFailure(OsdFailureReason::noNameOverlay);
  const std::string token = own->token;
  const std::string shownText = own->text.value_or("");
  const std::string address = mediaAddress(*s);
  co_await s->call(address, OsdSoap::deleteOsd(token));
  const auto after = co_await listOverlays(s, host);
  // Checked by token rather than text, so another overlay showing the same words does not count as
  // a failed delete.
  if (std::any_of(after.begin(), after.end(), [&](const CameraOsd& o) { return o.token == token; })) {
    throw OsdWriteFailure(OsdFailureReason::deleteIgnored);
  }
  co_return shownText;
}

asio::awaitable<OnvifOsdState> CameraOsdService::readState(std::string host, std::string password,
                                                           std::string username) const {
  const auto s = co_await connectOnvif(host, username, password);
  OnvifOsdState state;
  state.overlays = co_await listOverlays(s, host);
  std::optional<std::string> vsc;
  for (const auto& o : state.overlays) {
    if (o.videoSourceConfigurationToken) {
      vsc = o.videoSourceConfigurationToken;
      break;
    }
  }
  // Unlike in a write, a missing configuration is tolerated here: the overlays are still returned
  // and the options keep their defaults. A failure to list the overlays does reach the caller.
  if (!vsc) {
    std::optional<std::string> failure;
    try {
      vsc = co_await videoSourceConfigurationToken(s, host);
    } catch (const std::exception& e) {
      failure = s->scrub(e.what());
    }
    if (failure) coreLog("osd: no video source configuration, limits unknown (" + *failure + ")");
  }
  if (vsc) state.options = co_await readOptions(s, *vsc);
  co_return state;
}

}  // namespace nv
