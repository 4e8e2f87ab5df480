/*
 * Turns each camera operation into a chain of connect, resolve what the request must name, then
 * send one SOAP request. PTZ commands resolve a media profile and the PTZ address, while the IR
 * cut filter calls resolve a video source and the imaging address. Most failures travel to the
 * caller as exceptions. Reading presets and stopping differ: they catch standard exceptions, log
 * them with the password scrubbed, and report through their return value.
 */
#include "nv_core/onvif/camera_ptz_service.h"

#include "nv_core/logging.h"
#include "nv_core/onvif/camera_info.h"
#include "nv_core/onvif/media_streams.h"
#include "nv_core/onvif/onvif_failure.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nv {

namespace asio = boost::asio;

namespace {

// What one command needs: the session to send through, the profile token the request names and the
// address it goes to.
struct PtzTarget {
  OnvifSessionPtr session;
  std::string profile;
  std::string service;
};

// Session, profile and PTZ service for a command; a camera without a profile fails with the Part's text.
asio::awaitable<PtzTarget> commandTarget(std::string host, std::string password, std::string username) {
  // connectOnvif takes the user name before the password, while the methods here take the password
  // first. Both are strings, so a swapped pair would still compile.
  auto s = co_await connectOnvif(host, username, password);
  const auto profile = co_await CameraPtzService::ptzProfileToken(s);
  // ptzProfileToken also gives none when the profiles could not be read, so that case ends in this
  // text too, with the real cause in the log.
  if (!profile) throw std::runtime_error(kNoMediaProfileText);
  const std::string service = co_await CameraPtzService::ptzServiceOf(s);
  co_return PtzTarget{s, *profile, service};
}

}  // namespace

// Keeps profile trouble out of the exception path: a failure is logged and becomes none, and each
// caller decides what a missing profile means.
asio::awaitable<std::optional<std::string>> CameraPtzService::ptzProfileToken(OnvifSessionPtr s) {
  std::optional<std::string> token, failure;
  try {
    if (s->services.media1.empty() && s->services.media2.empty())
      throw std::runtime_error("Media services not available");
    const auto profiles = co_await typedMediaProfiles(s);
    for (const auto& p : profiles) {
      // The first PTZ-bound profile in the camera's order wins. Given A unbound and B bound, the
      // result is B; with neither bound, the fallback below gives A; an empty list gives none
      // without a log line.
      if (profileBindsPtz(p)) {
        token = p.token;
        break;
      }
    }
    if (!token && !profiles.empty()) token = profiles.front().token;
  } catch (const std::exception& e) {
    failure = s->scrub(e.what());
  }
  if (failure) coreLog("ptz: could not read profiles -> " + *failure);
  co_return token;
}

// Throws where ptzProfileToken would return none, so code after this call can rely on having an
// address.
asio::awaitable<std::string> CameraPtzService::ptzServiceOf(OnvifSessionPtr s) {
  const auto service = co_await ptzService(s, std::nullopt);
  if (!service) throw std::runtime_error(kNoPtzServiceText);
  co_return *service;
}

asio::awaitable<std::vector<PtzPreset>> CameraPtzService::presets(std::string host, std::string password,
                                                                  std::string username) const {
  std::vector<PtzPreset> out;
  std::optional<std::string> failure;
  // Made before the session exists, so that log lines can name the host without the password even
  // when connecting fails.
  const std::string shown = scrubCameraText(host, password);
  try {
    const auto s = co_await connectOnvif(host, username, password);
    const auto profile = co_await ptzProfileToken(s);
    // Without a profile the PTZ service is not looked up, and the empty list is returned.
    if (profile) {
      const std::string service = co_await ptzServiceOf(s);
      const std::string body = PtzSoap::getPresets(*profile);
      const SoapAnswer answer = co_await s->call(service, body);
      std::vector<std::pair<std::string, std::string>> pairs;
      std::optional<std::string> typeError;
      try {
        // Just a type error is handled here. Other failures, such as a refused request, leave for
        // the outer handler and end in an empty list.
        pairs = PtzSoap::readTypedPresets(answer);
      } catch (const OnvifTypeError& e) {
        typeError = s->scrub(e.what());
      }
      if (typeError) {
        // The typed request and the hub's own are the same body here, so the answer at hand is read again,
        // leniently and without the cap, rather than asked for twice.
        coreLog("ptz: GetPresets on " + shown + ": the typed parse failed (" + *typeError +
                "), reading the answer leniently");
        pairs = PtzSoap::readPresets(answer.body);
        coreLog("ptz: GetPresets on " + shown + ": " + std::to_string(pairs.size()) + " read leniently");
      }
      for (const auto& [name, token] : pairs) out.push_back(presetOf(name, token));
    }
  } catch (const std::exception& e) {
    // The session is local to the try block and may never have been opened, so the free function
    // scrubs the text instead of the session.
    failure = scrubCameraText(e.what(), password);
  }
  if (failure) {
    coreLog("ptz: presets failed on " + shown + " -> " + *failure);
    // Drops presets already added when a later step threw, so a caller never gets part of a list.
    out.clear();
  }
  co_return out;
}

asio::awaitable<void> CameraPtzService::gotoPreset(std::string host, std::string presetToken, std::string password,
                                                   std::string username) const {
  const auto t = co_await commandTarget(host, password, username);
  co_await t.session->call(t.service, PtzSoap::gotoPreset(t.profile, presetToken));
}

asio::awaitable<void> CameraPtzService::gotoHome(std::string host, std::string password, std::string username) const {
  const auto t = co_await commandTarget(host, password, username);
  co_await t.session->call(t.service, PtzSoap::gotoHomePosition(t.profile));
}

// An ONVIF continuous move goes on after the request is answered, until it is stopped or times
// out. Callers pair it with stop.
asio::awaitable<void> CameraPtzService::move(std::string host, PtzDirection direction, std::string password,
                                             std::string username) const {
  const auto t = co_await commandTarget(host, password, username);
  co_await t.session->call(t.service, PtzSoap::continuousMove(t.profile, direction));
}

// Turns the failure text of stopOrWords into a yes or no; an empty optional there means success.
asio::awaitable<bool> CameraPtzService::stop(std::string host, std::string password, std::string username) const {
  const std::optional<std::string> failed =
      co_await stopOrWords(std::move(host), std::move(password), std::move(username));
  co_return !failed;
}

// Each attempt starts from a new session, so a broken connection does not spoil the next one.
// Within an attempt both Stop and the zero move are sent, and one accepted request is enough.
asio::awaitable<std::optional<std::string>> CameraPtzService::stopOrWords(std::string host, std::string password,
                                                                          std::string username) const {
  const std::string shown = scrubCameraText(host, password);
  std::string last;
  for (int attempt = 1; attempt <= kStopAttempts; ++attempt) {
    std::optional<std::string> failed;
    bool nothingToStop = false;
    try {
      const auto s = co_await connectOnvif(host, username, password);
      const auto profile = co_await ptzProfileToken(s);
      if (!profile) {
        // Having no profile ends the loop as a success, with no retry.
        nothingToStop = true;
      } else {
        const std::string service = co_await ptzServiceOf(s);
        std::optional<std::string> stopFailed, zeroFailed;
        try {
          co_await s->call(service, PtzSoap::stop(*profile));
        } catch (const std::exception& e) {
          // Caught on its own so that a refused Stop does not prevent the zero move, which can
          // halt the camera by itself.
          stopFailed = s->scrub(e.what());
        }
        if (stopFailed) coreLog("ptz: Stop refused on " + shown + " (" + *stopFailed + "); the zero move follows");
        try {
          co_await s->call(service, PtzSoap::zeroMove(*profile));
        } catch (const std::exception& e) {
          zeroFailed = s->scrub(e.what());
        }
        if (zeroFailed && !stopFailed) {
          coreLog("ptz: the zero move after Stop was refused on " + shown + " (" + *zeroFailed + ")");
        }
        // An attempt fails here just when both were refused. If Stop is refused but the zero move
        // is accepted, failed stays empty and the method returns at once. The zero move's text is
        // the one kept, as Stop's is already logged.
        if (zeroFailed && stopFailed) failed = *zeroFailed;
      }
    } catch (const std::exception& e) {
      failed = scrubCameraText(e.what(), password);
    }
    if (nothingToStop || !failed) co_return std::nullopt;
    coreLog("ptz: stop attempt " + std::to_string(attempt) + " failed on " + shown + " -> " + *failed);
    last = *failed;
    // No pause follows the final attempt: with three attempts and the default 200 ms, a total
    // failure waits 400 ms between tries.
    if (attempt < kStopAttempts) {
      // The timer runs on this coroutine's executor, so waiting suspends the coroutine and does
      // not block the thread.
      asio::steady_timer pause(co_await asio::this_coro::executor, stopRetryPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return last;
}

// Returns the token of the video source itself, which imaging requests name, not the token of its
// configuration. Per profile, the own source comes before the configuration set's, and empty
// tokens are passed over. Type errors are not caught here, so they reach the caller.
asio::awaitable<std::string> CameraLightService::videoSourceToken(OnvifSessionPtr s) {
  if (s->services.media1.empty() && s->services.media2.empty())
    throw std::runtime_error("Media services not available");
  const auto profiles = co_await typedMediaProfiles(s);
  for (const auto& p : profiles) {
    const auto own = p.videoSource ? p.videoSource->sourceToken : std::nullopt;
    const auto set = p.configurationSetSource ? p.configurationSetSource->sourceToken : std::nullopt;
    if (own && !own->empty()) co_return *own;
    if (set && !set->empty()) co_return *set;
  }
  throw std::runtime_error(kNoVideoSourceText);
}

std::string CameraLightService::imagingAddress(const OnvifSession& s) {
  if (s.services.imaging.empty()) throw std::runtime_error(kNoImagingText);
  return s.services.imaging;
}

// The source and the imaging address are both resolved before the request, so a camera lacking
// either throws with its setting untouched.
asio::awaitable<void> CameraLightService::setIrCutMode(std::string host, IrCutMode mode, std::string password,
                                                       std::string username) const {
  const auto s = co_await connectOnvif(host, username, password);
  const std::string source = co_await videoSourceToken(s);
  const std::string address = imagingAddress(*s);
  co_await s->call(address, ImagingSoap::setImagingSettings(mode, source));
}

asio::awaitable<std::optional<IrCutMode>> CameraLightService::readIrCutMode(std::string host, std::string password,
                                                                            std::string username) const {
  const auto s = co_await connectOnvif(host, username, password);
  const std::string source = co_await videoSourceToken(s);
  const std::string address = imagingAddress(*s);
  const SoapAnswer answer = co_await s->call(address, ImagingSoap::getImagingSettings(source));
  // An answer without a known filter value gives none, while a failed request throws, so callers
  // can tell the two apart.
  co_return ImagingSoap::parseIrCutMode(ImagingSoap::readIrCutFilter(answer.body));
}

}  // namespace nv
