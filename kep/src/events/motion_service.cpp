/*
 * Keeps the running watches in step with a camera list and takes each one through subscribing,
 * failing, waiting and trying again. sync compares signatures to stop, keep or start watches;
 * startWatch puts a Watch into watches_ and spawns runWatch, which loops over subscriber runs and
 * lets handleFailure choose the wait after an exception. Subscriber callbacks report states, and
 * onTransition spawns the recording of motion. A coroutine can outlive its watch's place in
 * watches_, so reports pass through current(), which drops those of a removed or replaced watch.
 */
#include "events/motion_internal.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "media/media_streams.h"
#include "nv_core/errors/app_error.h"
#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;
using Json = nlohmann::ordered_json;

namespace {

// With a fallback of 720 s, "60" gives 60 s, while "720", "0", "-5" and "60s" give none and the
// caller keeps its default.
std::optional<seconds> shortenedSpan(const char* name, seconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // strtol stops at the first character it cannot use, so *end exposes trailing text; an
  // overflowing number comes back as the largest long and fails the comparison with the fallback.
  if (!end || *end != '\0' || n <= 0 || seconds(n) >= fallback) return std::nullopt;
  return seconds(n);
}

// Rethrowing is how the dynamic type behind an exception_ptr is reached; the pointer must not be
// null. Something thrown that is no std::exception gives "unknown".
std::string errorTypeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    // The demangler allocates its result with malloc, hence std::free after the copy into name. On
    // failure it gives null, and the mangled name is used.
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && plain ? plain : mangled;
    std::free(plain);
    return name;
  } catch (...) {
  }
  return "unknown";
}

// The first two types decide by their own flag or code and return at once; isOnvifAuthFailure is
// asked only about other errors.
bool isRefusedSignIn(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const nv::OnvifConnectFailure& e) {
    return e.authRejected;
  } catch (const nv::AppError& e) {
    return e.code == nv::NvErrorCode::authRejected || e.code == nv::NvErrorCode::authLockedOut;
  } catch (...) {
  }
  return nv::isOnvifAuthFailure(error);
}

bool isConnectFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const nv::OnvifConnectFailure&) {
    return true;
  } catch (...) {
  }
  return false;
}

bool isNoEvents(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NoOnvifEvents&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string lower(std::string_view s) { return nv::text::lower(s); }

// Works on the wording alone, ignoring case, so it covers errors of any type.
bool isTimeout(const std::string& text) {
  const std::string t = lower(text);
  return t.find("timed out") != std::string::npos || t.find("timeout") != std::string::npos ||
         t.find("time-out") != std::string::npos;
}

// 21600 s gives "6h" and 5400 s gives "5400s"; the test for s > 0 makes zero "0s" instead of "0h".
std::string wholeSpan(steady_clock::duration d) {
  const auto s = duration_cast<seconds>(d).count();
  if (s > 0 && s % 3600 == 0) return std::to_string(s / 3600) + "h";
  return std::to_string(s) + "s";
}

}  // namespace

std::string describeError(const std::exception_ptr& error) {
  return errorTypeName(error) + ": " + nv::errorText(error);
}

std::string_view watchStateName(WatchState state) noexcept {
  switch (state) {
    case WatchState::degraded: return "degraded";
    case WatchState::watching: return "watching";
    case WatchState::parked: return "parked";
    case WatchState::off: return "off";
    case WatchState::noEvents: return "noEvents";
    case WatchState::signInRefused: return "signInRefused";
  }
  // Reached only by a value outside the enum. Without a default case, a compiler can warn when a
  // new state lacks its name.
  return "degraded";
}

MotionServiceOptions motionServiceOptionsFromEnvironment() {
  MotionServiceOptions options;
  if (auto s = shortenedSpan("NVHUB_TEST_MOTION_PARK_SECONDS", options.parkAfter)) options.parkAfter = *s;
  if (auto s = shortenedSpan("NVHUB_TEST_MOTION_KNOCK_SECONDS", options.knockInterval)) options.knockInterval = *s;
  return options;
}

// General redaction comes first; the camera's own passwords are then searched for literally,
// wherever they stand in the text.
std::string scrubForCamera(std::string_view text, const nv::Camera& camera) {
  std::string out = nv::redactSecrets(text);
  for (const auto& credentials : camera.credentials()) {
    if (credentials.password.size() < 2) continue;  // a one-character password would blank the whole text
    constexpr std::string_view kMarker = "<redacted>";
    // The search resumes behind the inserted marker: a password such as "red" occurs in the marker
    // itself and would otherwise be replaced without end.
    for (auto at = out.find(credentials.password); at != std::string::npos;
         at = out.find(credentials.password, at + kMarker.size()))
      out.replace(at, credentials.password.size(), kMarker);
  }
  return out;
}

// recordingsRoot is copied into root_ before it is moved into stills_. That holds because members
// are initialised in the order the class declares them, so root_ must stay declared ahead of
// stills_. events is kept by reference and must outlive the service.
MotionService::MotionService(asio::any_io_executor executor, std::shared_ptr<MotionBoxes> boxes,
                             std::function<std::string()> recordingsRoot, Frame frame, SegmentIndex& index,
                             EventLog& events, MotionServiceOptions options)
    : executor_(std::move(executor)),
      boxes_(std::move(boxes)),
      root_(recordingsRoot),
      frame_(std::move(frame)),
      events_(events),
      stills_(index, std::move(recordingsRoot),
              std::make_shared<FootageIo>(FootageIoOptions{seconds(10), seconds(120), {}, std::nullopt})),
      options_(options),
      alive_(std::make_shared<bool>(true)) {}

// Spawned coroutines hold their own share of the flag and read it before logging a failure.
// Clearing it ends no watch; that is the work of stop().
MotionService::~MotionService() { *alive_ = false; }

std::string MotionService::knockText() const { return wholeSpan(options_.knockInterval); }

steady_clock::time_point MotionService::now() const { return options_.now ? options_.now() : steady_clock::now(); }

MotionService::WatchPtr MotionService::find(const std::string& key) const {
  for (const auto& [k, w] : watches_)
    if (k == key) return w;
  return nullptr;
}

// Only the list's reference goes; the Watch lives on while a coroutine still holds it.
void MotionService::remove(const std::string& key) {
  std::erase_if(watches_, [&](const auto& entry) { return entry.first == key; });
}

// Compares the pointer, not just the key: after a restart the same key leads to a new Watch, and
// the old one must not report over it.
bool MotionService::current(const WatchPtr& watch) const { return watch && find(watch->camera.id()) == watch; }

// The state is stored before the callback runs, so a callback that reads the watch sees the new
// value. An unchanged state is not reported again.
void MotionService::setState(const WatchPtr& watch, WatchState state) {
  if (!current(watch) || watch->state == state) return;
  watch->state = state;
  if (onWatchState) onWatchState(watch->camera.id(), state);
}

void MotionService::setLiveMotion(const WatchPtr& watch, nv::HubLiveMotion motion) {
  if (!current(watch) || watch->liveMotion == motion) return;
  watch->liveMotion = motion;
  if (onLiveMotion) onLiveMotion(watch->camera.id(), motion);
}

// Joins the settings whose change calls for a fresh watch. A new camera name leaves the text
// equal, so sync keeps the subscription. Stream URLs can carry credentials, so the result is for
// comparing, not for logging.
std::string MotionService::watchSignature(const nv::Camera& camera,
                                          const std::function<bool(const nv::Camera&)>& holdsBack) {
  // Unsupported events and software detection share the word "app", as runWatch watches neither by
  // itself. Unknown and supported both give "camera", so learning that events work does not
  // restart a working watch.
  const bool unsupported = camera.capabilities && camera.capabilities->events.state == nv::CapabilityState::unsupported;
  std::string s = camera.detectMotion ? "on" : "off";
  s += "|";
  s += holdsBack && holdsBack(camera) ? "held" : "";
  s += "|";
  s += camera.motionSource == nv::MotionSource::app || unsupported ? "app" : "camera";
  s += "|" + camera.ip + "|" + (camera.onvifPort ? std::to_string(*camera.onvifPort) : std::string());
  for (const auto& stream : cameraMediaStreams(camera)) s += "|" + mediaStreamName(stream) + "=" + stream.url;
  return s;
}

// Watches of vanished cameras are retired first, then the rest are refreshed or started. byKey
// points into the cameras parameter, which lives in the coroutine's frame across every wait.
asio::awaitable<void> MotionService::sync(std::vector<nv::Camera> cameras) {
  std::map<std::string, const nv::Camera*> byKey;
  for (const auto& c : cameras) byKey[c.id()] = &c;
  // Iterates over a copy, because remove() below and other coroutines during a wait can change
  // watches_.
  std::vector<std::pair<std::string, WatchPtr>> existing = watches_;
  for (auto& [key, watch] : existing) {
    if (byKey.contains(key)) continue;
    // Live motion is taken back before the removal; afterwards setLiveMotion would no longer count
    // the watch as current and would drop the report.
    if (watch->liveMotion != nv::HubLiveMotion::unknown) {
      watch->liveMotion = nv::HubLiveMotion::unknown;
      if (onLiveMotion) onLiveMotion(key, nv::HubLiveMotion::unknown);
    }
    remove(key);
    co_await stopWatch(watch);
    if (boxes_) boxes_->forget(key);
  }
  for (const auto& camera : cameras) {
    // stop() may have run during an earlier wait, and no watch may start after it.
    if (stopped_) co_return;
    auto watch = find(camera.id());
    if (watch && watch->signature == watchSignature(camera, holdsBack)) {
      // Refreshes the watch's copy only; the running runWatch keeps the camera it was started
      // with.
      watch->camera = camera;
      continue;
    }
    if (boxes_) boxes_->forget(camera.id());
    co_await startWatch(camera);
  }
}

// Replaces any watch under the same key, waiting for the old subscriber to stop before the new
// loop is spawned. It returns once the loop is spawned, not once the camera is subscribed.
asio::awaitable<void> MotionService::startWatch(nv::Camera camera, bool asked) {
  const std::string key = camera.id();
  WatchPtr old = find(key);
  if (old) {
    if (old->liveMotion != nv::HubLiveMotion::unknown) {
      old->liveMotion = nv::HubLiveMotion::unknown;
      if (onLiveMotion) onLiveMotion(key, nv::HubLiveMotion::unknown);
    }
    remove(key);
    co_await stopWatch(old);
  }
  if (stopped_) co_return;
  auto watch = std::make_shared<Watch>(executor_, camera);
  watch->asked = asked;
  watch->signature = watchSignature(camera, holdsBack);
  watches_.emplace_back(key, watch);
  // With an old watch, "unknown" was either just reported above or was already its value, so only
  // a new key needs the report.
  if (!old && onLiveMotion) onLiveMotion(key, nv::HubLiveMotion::unknown);
  auto alive = alive_;
  asio::co_spawn(
      executor_,
      [this, alive, camera = std::move(camera), watch]() -> asio::awaitable<void> {
        // asio::detached discards an exception, so it is caught here to reach the log.
        std::exception_ptr escaped;
        try {
          co_await runWatch(camera, watch);
        } catch (...) {
          escaped = std::current_exception();
        }
        if (escaped && *alive)
          nv::coreLog("motion watch for " + camera.name + " ended early (" + errorTypeName(escaped) + ": " +
                      scrubForCamera(nv::errorText(escaped), camera) + ")");
      },
      asio::detached);
}

// Ends after the span or as soon as the timer is cancelled; both look the same to the caller,
// since the error code is swallowed. The sleeping flag tells knockParked that there is a wait to
// cut short.
asio::awaitable<void> MotionService::sleep(WatchPtr watch, steady_clock::duration d) {
  // A stop that came earlier found no wait to cancel, so without this check the watch would sleep
  // its whole span.
  if (watch->stopped) co_return;
  watch->timer.expires_after(options_.wait ? options_.wait(d) : d);
  watch->sleeping = true;
  boost::system::error_code ec;
  co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  watch->sleeping = false;
}

// The flag is set before the cancel, so a woken loop sees it and ends. The local pointer keeps the
// subscriber alive during its stop; it is null if none was made yet.
asio::awaitable<void> MotionService::stopWatch(WatchPtr watch) {
  watch->stopped = true;
  watch->timer.cancel();
  if (auto subscriber = watch->subscriber) co_await subscriber->stop();
}

// Takes the sign-in from the first stream's URL and gives null when there is no stream or no user
// name. subscriberFactory must be set, which runWatch checks beforehand.
std::shared_ptr<WatchSubscriber> MotionService::subscriberFor(const nv::Camera& camera, const WatchPtr& watch) const {
  const auto streams = cameraMediaStreams(camera);
  if (streams.empty()) return nullptr;
  auto [user, password] = nv::splitUserInfo(streams.front().url);
  if (user.empty()) return nullptr;
  SubscriberSpec spec;
  spec.host = camera.onvifPort ? nv::joinHostPort(camera.ip, *camera.onvifPort) : camera.ip;
  spec.username = std::move(user);
  spec.password = std::move(password);
  spec.modes = watch->modes;
  return subscriberFactory(std::move(spec));
}

// The subscriber calls this as a plain function, so recording is spawned instead of awaited and
// pulling is not held up. A beginning is recorded with the camera as started, an end with the copy
// that sync refreshes.
void MotionService::onTransition(const nv::Camera& started, const WatchPtr& watch, MotionTransition transition) {
  setLiveMotion(watch, transition.active ? nv::HubLiveMotion::active : nv::HubLiveMotion::quiet);
  // Also covers an onLiveMotion callback that removed or replaced the watch a line earlier.
  if (!current(watch)) return;
  auto alive = alive_;
  if (transition.active) {
    asio::co_spawn(
        executor_,
        [this, alive, camera = started, at = transition.at]() -> asio::awaitable<void> {
          std::exception_ptr failure;
          try {
            std::vector<std::string> labels;
            std::string source = "onvif", type = "motion";
            co_await recordMotion(camera, at, std::move(labels), std::move(source), std::move(type));
          } catch (...) {
            failure = std::current_exception();
          }
          if (failure && *alive)
            nv::coreLog("motion on " + camera.name + " at " + nv::formatIsoUtc(at) + " not recorded (" +
                        scrubForCamera(nv::errorText(failure), camera) + ")");
        },
        asio::detached);
  } else {
    asio::co_spawn(executor_, onMotionEnd(watch->camera, transition.at), asio::detached);
  }
}

// The checks run in order and the first that applies ends the coroutine, but the watch stays in
// watches_, so its state can still be listed. Past them, each turn of the loop builds and runs one
// subscriber.
asio::awaitable<void> MotionService::runWatch(nv::Camera camera, WatchPtr watch) {
  const std::string& name = camera.name;
  if (holdsBack && holdsBack(camera)) {
    setState(watch, WatchState::signInRefused);
    nv::coreLog("not watching " + name + ": it refuses the sign-in the hub holds");
    co_return;
  }
  if (!camera.detectMotion) {
    setState(watch, WatchState::off);
    nv::coreLog("not watching " + name + ": motion detection is switched off for it");
    co_return;
  }
  // A camera that was not probed counts as unknown and is tried.
  nv::Capability events = camera.capabilities ? camera.capabilities->events : nv::Capability::unknown();
  // Asking by hand overrides a probe result, but not the choice of software detection, which is
  // tested separately below.
  if (watch->asked && events.state == nv::CapabilityState::unsupported) {
    nv::coreLog("asking " + name + " for events again by hand, although it was probed as having none");
    events = nv::Capability::unknown();
  }
  const bool app = camera.motionSource == nv::MotionSource::app;
  if (app || events.state == nv::CapabilityState::unsupported) {
    setState(watch, WatchState::noEvents);
    nv::coreLog("not watching " + name + ": " +
                (app ? "its motion is set to software detection" : "it was probed and does not do ONVIF events"));
    co_return;
  }
  if (!subscriberFactory) {
    nv::coreLog("not watching " + name + ": this hub has no ONVIF event subscriber");
    co_return;
  }
  while (!stopped_ && !watch->stopped) {
    auto subscriber = subscriberFor(camera, watch);
    if (!subscriber) {
      setState(watch, WatchState::noEvents);
      nv::coreLog("not watching " + name + ": no credentials in its streams");
      co_return;
    }
    watch->subscriber = subscriber;
    // The watch owns the subscriber and the subscriber owns these callbacks; a strong pointer in
    // them would form a cycle that keeps both alive.
    std::weak_ptr<Watch> weak = watch;
    // The failure history is cleared by a good pull, not by subscribing, so a camera that accepts
    // subscriptions but fails each pull still counts towards parking.
    subscriber->onFirstPull = [weak] {
      auto w = weak.lock();
      if (!w) return;
      w->asked = false;
      w->backoff.reset();
      w->identicalFailures = 0;
      w->previousFailure.reset();
      w->failingSince.reset();
      w->failingSinceUtc.reset();
      w->lastError.reset();
    };
    subscriber->onSubscribed = [this, weak] {
      auto w = weak.lock();
      if (!w) return;
      setState(w, WatchState::watching);
      // Only unknown becomes quiet: a renewed subscription within the same run must not wipe out
      // motion that is active.
      if (w->liveMotion == nv::HubLiveMotion::unknown) setLiveMotion(w, nv::HubLiveMotion::quiet);
      const bool supported =
          w->camera.capabilities && w->camera.capabilities->events.state == nv::CapabilityState::supported;
      if (!supported && current(w) && onEventsCapability)
        onEventsCapability(w->camera.id(), nv::Capability::supported());
    };
    // A parked or hand-asked watch shows "watching" only once onSubscribed proves it; others show
    // it from the attempt on.
    if (watch->state != WatchState::parked && !watch->asked) setState(watch, WatchState::watching);
    std::exception_ptr failure;
    std::function<void(MotionTransition)> transitions = [this, camera, weak](MotionTransition t) {
      if (auto w = weak.lock()) onTransition(camera, w, t);
    };
    try {
      co_await subscriber->run(std::move(transitions));
    } catch (...) {
      failure = std::current_exception();
    }
    // Done before handleFailure, which may sleep for hours while nothing is known about motion.
    setLiveMotion(watch, nv::HubLiveMotion::unknown);
    if (!failure) {
      if (watch->stopped || stopped_) co_return;
      watch->backoff.reset();
      continue;
    }
    const bool ends = co_await handleFailure(camera, watch, failure);
    if (ends) co_return;
  }
}

// Returns false only after its sleep, so the caller can try again at once. Missing events and a
// stop end the loop before anything is counted.
asio::awaitable<bool> MotionService::handleFailure(const nv::Camera& camera, WatchPtr watch, std::exception_ptr error) {
  const std::string& name = camera.name;
  if (isNoEvents(error)) {
    setState(watch, WatchState::noEvents);
    if (current(watch) && onEventsCapability)
      onEventsCapability(camera.id(), nv::Capability::unsupported(nv::CapabilityReason::notSupported));
    nv::coreLog(name +
                " advertises no ONVIF events; not retrying. Its motion arrives when an app watches it, or when "
                "the NPU wakes.");
    co_return true;
  }
  if (watch->stopped || stopped_) co_return true;
  const std::string text = scrubForCamera(nv::errorText(error), camera);
  watch->lastError = text;
  const bool refused = isRefusedSignIn(error);
  if (refused && suspect) suspect(camera, nv::errorText(error));
  // Only an unbroken run of equal texts counts: after A, A, B the count is 1 and failingSince is
  // the time of B.
  if (watch->previousFailure && *watch->previousFailure == text) {
    ++watch->identicalFailures;
  } else {
    watch->previousFailure = text;
    watch->identicalFailures = 1;
    watch->failingSince = now();
    watch->failingSinceUtc = dbNow();
    // Familiar causes skip the diagnostic line; another error logs its type once, at the start of
    // its run.
    const bool plain =
        refused || isTimeout(text) || isConnectFailure(error) || text.starts_with("Network communication failed") ||
        text.find("SocketException") != std::string::npos || text.find("Connection refused") != std::string::npos;
    if (!plain)
      nv::coreLog("motion watch for " + name + ": first \"" + text + "\" (" + errorTypeName(error) +
                  "); logged for diagnosis, the hub carries on");
  }
  // A failed knock leaves the watch parked and bypasses the backoff; by default the next one comes
  // after 6 hours.
  if (watch->state == WatchState::parked) {
    nv::coreLog("parked motion watch for " + name + " knocked and was refused (" + text + "); knocking again in " +
                knockText());
    co_await sleep(watch, options_.knockInterval);
    co_return false;
  }
  setState(watch, WatchState::degraded);
  const auto delay = watch->backoff.next(RestartBackoff::Duration::zero());
  nv::coreLog("motion watch for " + name + " failed (" + text + "); back in " +
              std::to_string(duration_cast<seconds>(delay).count()) + "s");
  const auto failingFor = now() - watch->failingSince.value_or(now());
  // Both limits must be met. With the default of 720 s, 8 equal failures within 300 s stay on the
  // backoff delay, while 8 over 750 s park the watch and log 12 minutes.
  if (watch->identicalFailures >= 8 && failingFor >= options_.parkAfter) {
    setState(watch, WatchState::parked);
    nv::coreLog("NV-KEP-018: motion watch for " + name + " parked: " + std::to_string(watch->identicalFailures) +
                " identical failures over " + std::to_string(duration_cast<minutes>(failingFor).count()) +
                " minutes. It will knock again in " + knockText() + ", or the moment somebody asks it to.");
    co_await sleep(watch, options_.knockInterval);
  } else {
    co_await sleep(watch, delay);
  }
  co_return false;
}

// Cancelling the timer ends the sleep, and the loop then builds a new subscriber. A parked watch
// in the middle of a knock is not sleeping, so it is left alone and the answer is false.
bool MotionService::knockParked(const std::string& key) {
  auto watch = find(key);
  if (!watch || watch->state != WatchState::parked || !watch->sleeping) return false;
  watch->timer.cancel();
  nv::coreLog("parked motion watch for " + watch->camera.name + " knocks now: its recorder says the camera is back");
  return true;
}

// False means no watch has this key. When retry answers true, no watch is started here and only a
// refused state that no longer holds is lifted; otherwise the watch is replaced with asked set.
asio::awaitable<bool> MotionService::askAgain(std::string key) {
  auto watch = find(key);
  if (!watch) co_return false;
  nv::coreLog("motion watch for " + watch->camera.name + " asked again by hand (was " +
              std::string(watchStateName(watch->state)) + ")");
  bool wasHeld = false;
  if (retry) wasHeld = co_await retry(key);
  if (wasHeld) {
    if (watch->state == WatchState::signInRefused && !(holdsBack && holdsBack(watch->camera)))
      setState(watch, WatchState::degraded);
  } else {
    nv::Camera camera = watch->camera;
    co_await startWatch(std::move(camera), true);
  }
  co_return true;
}

// The watches stop side by side, so the wait is about as long as the slowest one, not their sum.
asio::awaitable<void> MotionService::stop() {
  stopped_ = true;
  auto all = std::move(watches_);
  watches_.clear();
  // With no watch, nothing would ever complete the signal awaited below.
  if (all.empty()) co_return;
  auto remaining = std::make_shared<std::size_t>(all.size());
  auto done = std::make_shared<Signal>(executor_);
  for (auto& [key, watch] : all) {
    asio::co_spawn(
        executor_,
        [this, watch, remaining, done]() -> asio::awaitable<void> {
          // A failed stop must still reach the countdown, or the final wait would not end.
          try {
            co_await stopWatch(watch);
          } catch (...) {
          }
          if (--*remaining == 0) done->complete();
        },
        asio::detached);
  }
  co_await done->wait();
}

// lastError and failingSince appear only while a failure is remembered; the first good pull
// removes them. The error text was scrubbed when stored.
Json MotionService::toJson() const {
  Json list = Json::array();
  for (const auto& [key, w] : watches_) {
    Json j = {{"cameraId", key}, {"state", std::string(watchStateName(w->state))}, {"restarts", w->backoff.attempts()}};
    if (w->lastError) j["lastError"] = *w->lastError;
    if (w->failingSinceUtc) j["failingSince"] = formatDbTime(*w->failingSinceUtc);
    list.push_back(std::move(j));
  }
  return list;
}

// Gives each camera's live motion, not its WatchState, which toJson carries.
Json MotionService::watchStates() const {
  Json map = Json::object();
  for (const auto& [key, w] : watches_) map[key] = std::string(nv::liveMotionName(w->liveMotion));
  return map;
}

}  // namespace kep
