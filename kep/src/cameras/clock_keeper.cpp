/*
 * Reads or sets the clocks of the stored cameras in runs, and stores each reading on its camera. A
 * run is either an automatic pass, started by `start` and the timer, or a sync on request;
 * `launch` makes it current and `execute` spreads its cameras over a few workers that call
 * `checkOne`. One run is current at a time: a pass joins whatever is running or queued, and a sync
 * waits in `queuedSync_` behind a pass. The run pointers and `stopped_` have no lock, so
 * everything must run on one loop, and state may change across every `co_await`.
 */
#include "cameras/clock_keeper.h"

#include "nv_core/onvif/onvif_failure.h"

#include <deque>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nv_core/library/camera_db.h"
#include "nv_core/logging.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/async_util.h"
#include "nv_core/onvif/camera_clock_service.h"
#include "nv_core/onvif/onvif_session.h"

namespace kep {

using nv::errorText;

namespace asio = boost::asio;
using nv::Camera;
using nv::CameraClock;
using Json = nlohmann::ordered_json;

namespace {

std::string kindWord(ClockRunKind kind) { return kind == ClockRunKind::sync ? "sync" : "pass"; }

// The account of the first stream whose URL names a user.
nv::Credentials clockAccount(const Camera& camera) {
  // A user name without a password is enough here, unlike in `streamLogin`. With no user in any
  // URL the credentials stay empty and the camera is asked without an account.
  for (const auto& s : camera.streams) {
    auto [user, password] = nv::splitUserInfo(s.url);
    if (!user.empty()) return {user, password};
  }
  return {};
}

// Lets a clock reading be stored on a camera that has no capabilities yet. With PTZ, imaging and
// H.265 unknown, `CapabilityBackfill::due` still picks the camera.
nv::CameraCapabilities placeholderCapabilities(nv::UtcTime now) {
  nv::CameraCapabilities c;
  c.probedAt = nv::IsoStamp::utc(now);
  c.probeVersion = 6;
  return c;  // every capability unknown (couldNotCheck), media version unknown, no resolutions
}

}  // namespace

Json ClockRun::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind == ClockRunKind::sync ? "sync" : "automatic";
  j["startedAt"] = nv::formatIsoUtc(startedAt);
  if (finishedAt) j["finishedAt"] = nv::formatIsoUtc(*finishedAt);
  j["running"] = !finishedAt.has_value();
  j["total"] = cameraIds.size();
  // `done` is a set of ids and also holds cameras that were skipped or failed, so it shows
  // progress, not success.
  j["done"] = done.size();
  if (zone) j["zone"] = zone->rule;
  return j;
}

// Every missing or malformed step of the lookup falls back to letters; only the exact text
// "quoted" in the control profile's clock section changes that.
nv::PosixZoneNames zoneNamesFor(const Camera& camera) {
  if (!camera.profile || !camera.profile->controlApi) return nv::PosixZoneNames::letters;
  auto profile = nv::CameraDb::instance().controlApis.profileFor(camera.profile->controlApi);
  if (!profile || !profile->is_object()) return nv::PosixZoneNames::letters;
  auto clock = profile->find("clock");
  if (clock == profile->end() || !clock->is_object()) return nv::PosixZoneNames::letters;
  auto names = clock->find("zone_names");
  if (names != clock->end() && names->is_string() && names->get<std::string>() == "quoted")
    return nv::PosixZoneNames::quoted;
  return nv::PosixZoneNames::letters;
}

asio::awaitable<CameraClock> runCameraClockOnHub(Camera camera, nv::ClockAction action,
                                                 std::optional<nv::PosixTimeZone> zone) {
  const nv::Credentials account = clockAccount(camera);
  nv::ClockSetOptions options;
  if (zone) {
    options.zone = zone->rule;
    options.zoneHasDst = zone->hasDst;
  }
  options.zoneNames = zoneNamesFor(camera);
  const nv::CameraClockService service;
  // Named, not temporaries in the co_await: GCC 12 destroys such temporaries twice.
  std::string address = camera.onvifAddress();
  std::string label = camera.name + " (" + camera.ip + ")";
  CameraClock clock = co_await service.runAction(action, address, label, account.password, account.username, options);
  co_return clock;
}

ClockKeeper::ClockKeeper(asio::any_io_executor ex, ClockKeeperDeps deps) : ex_(std::move(ex)), deps_(std::move(deps)) {
  // With zero workers `execute` would start none, and a run would finish without checking a
  // camera.
  if (deps_.workers == 0) deps_.workers = 1;
}

nv::UtcTime ClockKeeper::now() const {
  if (deps_.now) return deps_.now();
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// A repeated call adds no second timer loop, but it does ask for another pass, which joins a run
// already going. The detached coroutines hold `this`, so the keeper must outlive them.
void ClockKeeper::start() {
  if (stopped_) return;
  if (!timer_) {
    timer_ = std::make_unique<asio::steady_timer>(ex_);
    asio::co_spawn(ex_, tick(), asio::detached);
  }
  asio::co_spawn(
      ex_, [this]() -> asio::awaitable<void> { co_await pass(); }, asio::detached);
}

asio::awaitable<void> ClockKeeper::tick() {
  // The steady timer: a change of the wall clock (which a sync may well bring) neither hurries nor delays a pass.
  while (!stopped_ && timer_) {
    timer_->expires_after(deps_.period);
    // `as_tuple` turns the cancel from `stop` into an error code, which ends the loop instead of
    // throwing.
    const auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopped_) break;
    // Spawned rather than awaited, so a long run does not push back the next expiry; a pass that
    // comes due meanwhile joins it.
    asio::co_spawn(
        ex_, [this]() -> asio::awaitable<void> { co_await pass(); }, asio::detached);
  }
}

// Does not wait for anything. Exchanges under way run to their end, but `checkOne` then stores
// nothing, and cameras still in the queue are not asked.
void ClockKeeper::stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
}

// Cancelling `completion` is the wake-up call, so the wait's error is ignored and `finishedAt`
// decides. The run is held by value and stays alive while anyone waits.
asio::awaitable<void> ClockKeeper::waitFor(ClockRunPtr run) {
  while (!run->finishedAt) co_await run->completion.async_wait(asio::as_tuple(asio::use_awaitable));
}

ClockRunPtr ClockKeeper::makeRun(ClockRunKind kind, std::optional<nv::PosixTimeZone> zone) {
  auto run = std::make_shared<ClockRun>(ex_);
  run->id = nextId_++;
  run->kind = kind;
  run->startedAt = now();
  // The cameras are fixed here, for a queued sync at the time of the request: one added later is
  // not part of the run, and one removed is passed over by `checkOne`.
  for (const auto& c : deps_.list()) run->cameraIds.push_back(c.id());
  run->zone = std::move(zone);
  return run;
}

void ClockKeeper::launch(ClockRunPtr run) {
  // Set before the spawn, so a pass or request that comes next finds this run and does not start a
  // second.
  current_ = run;
  nv::coreLog("[clock] " + kindWord(run->kind) + " over " + std::to_string(run->cameraIds.size()) + " camera(s), " +
              std::to_string(deps_.workers) + " at a time" +
              (run->zone ? ", time zone \"" + run->zone->rule + "\"" : ", each keeping its own time zone"));
  asio::co_spawn(ex_, execute(run), asio::detached);
}

asio::awaitable<void> ClockKeeper::execute(ClockRunPtr run) {
  auto queue = std::make_shared<std::deque<std::string>>(run->cameraIds.begin(), run->cameraIds.end());
  const nv::ClockAction action = run->kind == ClockRunKind::sync ? nv::ClockAction::sync : nv::ClockAction::correct;
  // No more workers than cameras: with 4 workers and 2 cameras, 2 start.
  const std::size_t count = std::min(deps_.workers, queue->size());
  std::vector<std::function<asio::awaitable<bool>()>> workers;
  for (std::size_t i = 0; i < count; ++i) {
    workers.push_back([this, run, queue, action]() -> asio::awaitable<bool> {
      while (!queue->empty()) {
        // Nothing suspends between the empty test and the pop, so two workers on the loop cannot
        // take the same id.
        std::string id = queue->front();
        queue->pop_front();
        std::pair<std::optional<CameraClock>, bool> result;
        // `checkOne` turns a failed exchange into a reading itself; what lands here comes from
        // around it, such as a save that throws. The camera still counts as done and the worker
        // goes on.
        try {
          result = co_await checkOne(id, action, run->zone);
        } catch (const std::exception& e) {
          nv::coreLog("[clock] " + id + ": the check could not be stored -> " + e.what());
        }
        if (result.second) run->changed = true;
        run->done.insert(id);
      }
      co_return true;
    });
  }
  // gatherAll swallows a worker's failure, so the run always finishes below.
  const bool failed = false;
  co_await nv::gatherAll<bool>(workers, failed);

  // Must come before `completion.cancel()`: a waiter that woke without it would go back to
  // waiting.
  run->finishedAt = now();
  if (current_ == run) current_.reset();
  lastFinished_ = run;
  nv::coreLog("[clock] " + kindWord(run->kind) + " finished: " + std::to_string(run->done.size()) + " of " +
              std::to_string(run->cameraIds.size()) + " camera(s)");
  run->completion.cancel();
  // The library is told once for the whole run, not per camera.
  if (run->changed) {
    if (stopped_) {
      nv::coreLog("[clock] pass finished after the stop: the library is not told");
    } else if (deps_.changed) {
      deps_.changed();
    }
  }
  // A sync that waited behind this pass goes now.
  if (queuedSync_ && !current_) {
    // This also happens after a stop; `checkOne` then returns at once for each camera, and the
    // sync finishes and frees those waiting for it.
    ClockRunPtr next = std::move(queuedSync_);
    queuedSync_.reset();
    launch(std::move(next));
  }
}

asio::awaitable<ClockRunPtr> ClockKeeper::pass() {
  if (stopped_) co_return nullptr;
  // A queued sync is preferred over the current run because it ends later and stores readings too,
  // so no extra pass is needed.
  ClockRunPtr run = queuedSync_ ? queuedSync_ : current_;
  if (!run) {
    run = makeRun(ClockRunKind::automatic, std::nullopt);
    launch(run);
  }
  co_await waitFor(run);
  co_return run;
}

// The flag is true when the caller was given a sync that already existed, false when this call
// made one.
asio::awaitable<std::pair<bool, ClockRunPtr>> ClockKeeper::requestSync() {
  if (queuedSync_) co_return std::make_pair(true, queuedSync_);
  if (current_ && current_->kind == ClockRunKind::sync) co_return std::make_pair(true, current_);
  std::optional<nv::PosixTimeZone> zone;
  std::exception_ptr failure;
  try {
    zone = co_await deps_.hubZone();
  } catch (...) {
    failure = std::current_exception();
  }
  // Covers both a read that threw and one that returned no zone.
  if (!zone) {
    zone = nv::PosixTimeZone::fromHost(std::chrono::system_clock::now());
    nv::coreLog("[clock] the Hub's zone could not be read (" + (failure ? errorText(failure) : std::string("no zone")) +
                "); using its offset");
  }
  // Another request may have started or queued a sync while the zone was read.
  if (queuedSync_) co_return std::make_pair(true, queuedSync_);
  if (current_ && current_->kind == ClockRunKind::sync) co_return std::make_pair(true, current_);
  ClockRunPtr run = makeRun(ClockRunKind::sync, std::move(zone));
  if (!current_) {
    launch(run);
  } else {
    // A running pass is not interrupted; `execute` launches the sync when the pass ends.
    queuedSync_ = run;
    nv::coreLog("[clock] sync of " + std::to_string(run->cameraIds.size()) +
                " camera(s) queued behind the automatic pass");
  }
  co_return std::make_pair(false, run);
}

// Works outside the runs, so it shows in no run's progress and must report a change itself.
asio::awaitable<std::optional<CameraClock>> ClockKeeper::correctCamera(Camera camera) {
  if (stopped_) co_return std::nullopt;
  const std::string id = camera.id();
  const std::optional<nv::PosixTimeZone> noZone;
  auto [clock, changed] = co_await checkOne(id, nv::ClockAction::correct, noZone);
  if (changed && !stopped_ && deps_.changed) deps_.changed();
  co_return clock;
}

// Returns the reading and whether it differs from the stored one. No reading means the camera was
// not asked: stopped, removed or held back.
asio::awaitable<std::pair<std::optional<CameraClock>, bool>> ClockKeeper::checkOne(
    std::string id, nv::ClockAction action, std::optional<nv::PosixTimeZone> zone) {
  using Result = std::pair<std::optional<CameraClock>, bool>;
  if (stopped_) co_return Result{};
  std::optional<Camera> camera = deps_.byId(id);
  if (!camera) co_return Result{};
  if (deps_.holdsBack && deps_.holdsBack(*camera)) {
    nv::coreLog("[clock] " + camera->name + ": not asked, it refuses the sign-in the Hub holds");
    co_return Result{};
  }
  std::optional<CameraClock> reading;
  std::exception_ptr failure;
  try {
    reading = co_await deps_.runner(*camera, action, zone);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = nv::scrubCameraText(errorText(failure), clockAccount(*camera).password);
    nv::coreLog("[clock] " + camera->name + ": unknown, the check failed -> " + text);
    // A failure is stored as an unknown reading with its scrubbed text, so from here on `reading`
    // is set.
    reading = CameraClock::unknownReading(nv::CameraClockUnknown::unreachable, now(), text);
  }
  if (stopped_) co_return Result{reading, false};
  // Read afresh: the exchange took a while, and another store may have landed meanwhile.
  std::optional<Camera> fresh = deps_.byId(id);
  if (!fresh) co_return Result{reading, false};
  const std::optional<CameraClock> old = fresh->capabilities ? fresh->capabilities->clock : std::nullopt;
  const CameraClock clock = reading->keepFix(old);
  // Decides only whether the library is told; the new reading is saved either way.
  const bool changed = !clock.sameReading(old);
  nv::CapabilitiesChanges cc;
  cc.clock = clock;
  nv::CameraChanges ch;
  // Replaces the clock alone, so capabilities stored by a probe meanwhile survive.
  ch.capabilities = (fresh->capabilities ? *fresh->capabilities : placeholderCapabilities(now())).copyWith(cc);
  deps_.save(fresh->copyWith(ch));
  co_return Result{clock, changed};
}

Json ClockKeeper::status() {
  Json j = Json::object();
  // True for a queued sync as well, though `run` below shows the current or last finished run, not
  // the queued one.
  j["running"] = current_ != nullptr || queuedSync_ != nullptr;
  const ClockRunPtr shown = current_ ? current_ : lastFinished_;
  if (shown) j["run"] = shown->toJson();
  Json cameras = Json::array();
  for (const auto& c : deps_.list()) {
    Json one = Json::object();
    const std::string id = c.id();
    one["id"] = id;
    one["name"] = c.name;
    one["ip"] = c.ip;
    if (c.capabilities && c.capabilities->clock) one["clock"] = c.capabilities->clock->toJson();
    bool pending = false;
    // Pending means listed in the current run and not yet done. A camera added after the run was
    // made, or waiting only in the queued sync, is not pending.
    if (current_ && !current_->done.contains(id))
      for (const auto& listed : current_->cameraIds)
        if (listed == id) pending = true;
    one["pending"] = pending;
    cameras.push_back(std::move(one));
  }
  j["cameras"] = std::move(cameras);
  return j;
}

}  // namespace kep
