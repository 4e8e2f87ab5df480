#include "daemon/hub_daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "api/front_door.h"
#include "api/http_server.h"
#include "api/kep_error.h"
#include "api/router.h"
#include "daemon/factory_reset.h"
#include "daemon/heartbeat.h"
#include "daemon/setup_hosts.h"
#include "daemon/stale_files.h"
#include "daemon/unit_overrides.h"
#include "identity/hub_identity.h"
#include "log/hub_log.h"
#include "nv_core/library/camera_db.h"
#include "nv_core/logging.h"
#include "nv_core/net/url_credentials.h"
#include "platform/ffmpeg_check.h"
#include "platform/host_platform.h"
#include "platform/host_tools.h"
#include "platform/service_manager.h"
#include "push/push_hub.h"
#include "state/camera_repository.h"
#include "state/device_repository.h"
#include "state/hub_database.h"
#include "state/network_repository.h"
#include "state/recording_repository.h"
#include "strings/hub_strings.h"
#include "sync/sync_store.h"

// slot include: cameras, motion and events
#include "api/events_api.h"
#include "events/event_stills.h"
#include "events/motion_boxes.h"
#include "events/onvif_motion.h"
#include "nv_core/models/iso_time.h"
#include "cameras/camera_service.h"
#include "cameras/capability_backfill.h"
#include "cameras/clock_keeper.h"
#include "cameras/sign_in_watch.h"
#include "nv_core/clock/posix_time_zone.h"
#include "platform/network_interfaces.h"
// slot include: media engine, live view and recording
#include "api/live_api.h"
#include "api/recordings_api.h"
#include "api/clips_api.h"
#include "playback/clip_stream.h"
#include "recording/recording_relocation.h"
#include "footage/gap_log.h"
#include "footage/segment_files.h"
#include "footage/segment_index.h"
#include "recording/recording_service.h"
#include "platform/host_platform.h"
// slot include: devices, pairing and remote access
#include "api/remote_routes.h"
#include "state/hub_settings.h"
#include "api/login_api_deps.h"
#include "api/pair_api_deps.h"
// slot include: TV wall
#include "api/walls_api.h"
#include "nv_core/pair/pairing_code.h"
#include "walls/wall_health.h"
// slot include: storage, backup and maintenance
// slot include: host platform
#include "host/host_profile.h"
#include "platform/mdns_advertiser.h"
#include "platform/network_interfaces.h"
#include "platform/service_manager.h"

namespace kep {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view kHubVersion = "0.12.6";
constexpr auto kHeartbeatPeriod = std::chrono::seconds(60);
constexpr auto kHeartbeatFailureLogEvery = std::chrono::minutes(1);
constexpr auto kPairingOfferLife = std::chrono::seconds(600);
constexpr int kPairingTries = 5;

// 900 s; NVHUB_TEST_CLAIM_WINDOW_S, a seam for tests, can only shorten it.
std::chrono::seconds firstClaimWindow() {
  std::chrono::seconds window(900);
  if (const char* v = std::getenv("NVHUB_TEST_CLAIM_WINDOW_S"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 0 && *s < window.count()) window = std::chrono::seconds(*s);
  }
  return window;
}

// 300 s; NVHUB_TEST_SEGMENT_SECONDS, a seam for tests, can only shorten it (and the sweep that indexes with it).
std::chrono::seconds segmentLength() {
  std::chrono::seconds length(300);
  if (const char* v = std::getenv("NVHUB_TEST_SEGMENT_SECONDS"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 2 && *s < length.count()) length = std::chrono::seconds(*s);
  }
  return length;
}

// 30 s; NVHUB_TEST_SETUP_QR_S, a seam for tests, can only shorten the setup-QR address check.
std::chrono::seconds setupQrPeriod() {
  std::chrono::seconds period(30);
  if (const char* v = std::getenv("NVHUB_TEST_SETUP_QR_S"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 1 && *s < period.count()) period = std::chrono::seconds(*s);
  }
  return period;
}

// 120 s; NVHUB_TEST_FOOTAGE_HOLD_S, a seam for tests, can only shorten the footage guard's hold after a stall.
std::chrono::seconds footageHold() {
  std::chrono::seconds hold(120);
  if (const char* v = std::getenv("NVHUB_TEST_FOOTAGE_HOLD_S"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 1 && *s < hold.count()) hold = std::chrono::seconds(*s);
  }
  return hold;
}

// NVHUB_TEST_RECORDING_TIMERS_S, a seam for tests, can only shorten the recording service's four periods (space
// check, health sweep, cleanup and sweep) to at most that many seconds.
void shortenRecordingTimers(RecordingServiceOptions& ro) {
  const char* v = std::getenv("NVHUB_TEST_RECORDING_TIMERS_S");
  if (!v || !*v) return;
  auto s = parseInteger(v);
  if (!s || *s < 1) return;
  const std::chrono::milliseconds cap = std::chrono::seconds(*s);
  for (auto* period : {&ro.spacePeriod, &ro.healthPeriod, &ro.cleanupPeriod, &ro.sweepPeriod})
    *period = std::min(*period, cap);
}

// The folder of the hub's own executable, resolved; empty when it cannot be read.
std::filesystem::path executableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

std::string machineHostName() {
  auto names = machineHostNames();
  return names.empty() ? std::string() : names.front();
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

void log(std::string_view line) { nv::coreLog(line); }

// One stop step: a failure is logged and the stop goes on with the next step.
template <class F>
void guarded(std::string_view what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log("stop: " + std::string(what) + " failed: " + e.what());
  }
}

}  // namespace

HubDaemon::HubDaemon(asio::io_context& io, HubConfig config, bool advertise, std::shared_ptr<HubLog> hubLog,
                     ExitProcess exitProcess)
    : io_(io), exitProcess_(std::move(exitProcess)), config_(std::move(config)), log_(std::move(hubLog)),
      advertise_(advertise), firstClaimWindow_(firstClaimWindow()) {
  const std::filesystem::path stateDir = config_.stateDirectory;

  // slot: sign-in watch
  signInWatch_ = std::make_unique<SignInWatch>(io_);

  // slot: push hub
  push_ = std::make_unique<PushHub>();

  // slot: pairing session
  pairingSession_ = std::make_unique<PairingSession>(kPairingOfferLife, kPairingTries);

  // slot: login sessions
  loginSessions_ = std::make_unique<LoginSessions>();

  // slot: browser pin
  browserPin_ = std::make_unique<BrowserPin>(stateDir / "browser-pin.json");

  // slot: advertiser
  advertiser_ = std::make_unique<HubAdvertiser>(io_.get_executor());

  // slot: vendor sessions

  // slot: sd notify
  sdNotify_ = std::make_unique<SdNotify>();

  // slot: go2rtc supervisor
  media_ = std::make_unique<Go2rtcSupervisor>(
      io_.get_executor(),
      Go2rtcSupervisorOptions{config_.go2rtcBinary, std::filesystem::path(config_.stateDirectory) / "go2rtc.yaml",
                              findExecutable("ffmpeg"), config_.go2rtcPorts,
                              loadRestreamCredentials(std::filesystem::path(config_.stateDirectory) / "keys")});

  // slot: database
  // The folder the database lives in is made here (owner-only by the process umask); start secures it again.
  if (config_.stateDirectory.empty()) throw std::runtime_error("the state directory is empty (NVHUB_STATE_DIR)");
  std::filesystem::create_directories(stateDir);
  database_ = HubDatabase::open(stateDir);

  // slot: camera service
  cameraRepository_ = std::make_unique<CameraRepository>(*database_);
  // The media engine's apply joins with the engine; until then reconcile hands its streams to nobody.
  cameraService_ = std::make_unique<CameraService>(*cameraRepository_, CameraService::Reach::real(), hubStrings());
  // The engine restreams the cameras that are not held back.
  cameraService_->applyStreamsHook = [this](std::vector<MediaStream> streams) -> asio::awaitable<void> {
    co_await media_->apply(std::move(streams));
  };

  // slot: device repository
  devices_ = std::make_unique<DeviceRepository>(*database_);

  // slot: hub claim
  hubClaim_ = std::make_unique<HubClaim>(*database_);

  // slot: recording repository
  recordingSettings_ = std::make_unique<RecordingRepository>(*database_);

  // slot: network repository
  network_ = std::make_unique<NetworkRepository>(*database_);

  // slot: segment index
  segments_ = std::make_unique<SegmentIndex>(*database_);

  // slot: recordings root
  const std::string recordingsRootAtStart = recordingSettings_->directory().value_or(config_.recordingsDirectory());

  // slot: recording service
  {
    RecordingServiceOptions ro;
    ro.allowBootDevice = config_.recordOnBootDevice;
    ro.root = recordingsRootAtStart;
    ro.segmentLength = segmentLength();
    // A test's short segments are indexed soon after they close.
    if (ro.segmentLength < std::chrono::seconds(60)) {
      ro.healthPeriod = ro.segmentLength;
      ro.settleTime = 2 * ro.segmentLength;
    }
    ro.footageHold = footageHold();
    shortenRecordingTimers(ro);
    recording_ = std::make_unique<RecordingService>(io_.get_executor(), std::move(ro), *segments_,
                                                    recordingSettings_->retentionPolicy());
  }

  // slot: sync store
  sync_ = std::make_unique<SyncStore>(*database_);

  // slot: update service

  // slot: wall repository and renderer
  wallRepository_ = std::make_unique<WallRepository>(*database_);
  {
    WallEngine engine;
    engine.running = [this] { return media_->state() == MediaState::running; };
    engine.rtspPort = [this] { return config_.go2rtcPorts.rtsp; };
    engine.credentials = [this] { return media_->credentials(); };
    engine.starts = [this] { return media_->starts(); };
    WallRendererOptions wo;
    wo.documentPath = stateDir / "wall.json";
    wo.rendererPath = config_.wallRendererPath();
    wallRenderer_ = std::make_unique<WallRenderer>(
        io_.get_executor(), [this] { return cameraService_->list(); }, *wallRepository_, std::move(engine),
        std::move(wo));
  }

  // slot: tv language
  tvLanguage_ = std::make_unique<TvLanguage>(
      *database_, io_.get_executor(), [] { return systemLanguage(processEnvironment()); }, fcListProbe());

  // slot: wall wiring
  tvLanguage_->onChange = [this] { refreshWall(); };
  wallRenderer_->isRecording = [this](const std::string& id) { return recording_->isRecording(id); };

  // slot: stale clip lists
  {
    // Concat lists name footage paths: they live in an owner-only folder of the hub's own, and whatever a run
    // that was killed left there, or as export and play files in the recordings, goes now.
    const std::string workDir = (stateDir / "clip-work").string();
    std::error_code ec;
    std::filesystem::create_directories(workDir, ec);
    std::filesystem::permissions(workDir, std::filesystem::perms::owner_all, ec);
    setClipWorkDir(workDir);
    clearStaleClipLists(workDir, recordingsRootAtStart);
  }

  // slot: clip re-adoption
  {
    std::set<std::string> ids;
    for (const auto& camera : cameraService_->list()) ids.insert(camera.id());
    asio::co_spawn(io_, readoptClips(std::move(ids), recordingsRootAtStart, *segments_),
                   [](std::exception_ptr e, int n) {
                     if (!e && n > 0) nv::coreLog(std::to_string(n) + " clip(s) re-adopted from the disk");
                   });
  }

  // slot: gap log
  gapLog_ = std::make_unique<GapLog>(*database_);
  recording_->gapLog = gapLog_.get();

  // slot: heartbeat
  heartbeat_ = std::make_unique<HubHeartbeat>(*database_);

  // slot: recording wiring
  recording_->mediaEngine = media_.get();

  // slot: event log
  eventLog_ = std::make_unique<EventLog>(*database_);

  // slot: go2rtc client
  engine_ = std::make_unique<Go2rtcClient>(io_.get_executor(), config_.go2rtcPorts.api, [this](const std::string& s) {
    reportRefusedSignIn(s, "a still: the camera said wrong user/pass");
  });

  // slot: motion service
  motion_ = std::make_unique<MotionService>(
      io_.get_executor(), makeMotionBoxes(), [this] { return recordingsRoot(); },
      [this](std::string name) { return engine_->frameJpeg(std::move(name)); }, *segments_, *eventLog_);

  // slot: callbacks of the sync store
  sync_->setHubOwned([this] {
    Json cameras = Json::array();
    for (const auto& camera : cameraRepository_->list()) cameras.push_back(nv::scrubSecrets(camera.toJson(), camera.credentials()));
    return std::map<std::string, Json>{{"cameras", std::move(cameras)}};
  });

  // slot: callbacks of the wall renderer
  wallRenderer_->strings = [this] { return tvLanguage_->strings(); };
  wallRenderer_->knobs = [] { return hostProfiles().knobs(); };
  wallRenderer_->signInRefused = [this](const nv::Camera& camera) { return signInWatch_->holdsBack(camera); };

  // slot: callbacks of the recording service
  recording_->cameraIds = [this] {
    std::vector<std::string> ids;
    for (const auto& camera : cameraService_->list()) ids.push_back(camera.id());
    return ids;
  };
  recording_->onStatus = [this] {
    push_->publish("recording", Json{{"recording", recording_->recorders().size()},
                                     {"outOfSpace", recording_->outOfSpace()},
                                     {"refusingBootDevice", recording_->refusingBootDevice()}});
  };
  recording_->onCameraDown = [this](const std::string& id) {
    auto camera = cameraService_->byId(id);
    if (!camera) return;
    asio::co_spawn(io_, signInWatch_->suspect(*camera, "its recording stopped"), asio::detached);
  };

  // slot: callbacks of the motion service
  motion_->subscriberFactory = onvifSubscriberFactory();
  motion_->holdsBack = [this](const nv::Camera& camera) { return signInWatch_->holdsBack(camera); };
  motion_->suspect = [this](const nv::Camera& camera, std::string reason) {
    asio::co_spawn(io_, signInWatch_->suspect(camera, std::move(reason)), asio::detached);
  };
  motion_->retry = [this](std::string key) { return signInWatch_->retry(std::move(key)); };
  motion_->onWatchState = [this](const std::string& key, WatchState state) {
    push_->publish("watch", Json{{"cameraId", key}, {"state", std::string(watchStateName(state))}});
  };
  motion_->onLiveMotion = [this](const std::string& key, nv::HubLiveMotion motion) {
    push_->publish("motion", Json{{"cameraId", key}, {"state", std::string(nv::liveMotionName(motion))}});
  };
  // What a watch learned of a camera's events is kept on the stored camera; the watch is not restarted by it.
  motion_->onEventsCapability = [this](const std::string& key, const nv::Capability& capability) {
    auto camera = cameraRepository_->byId(key);
    if (!camera || (camera->capabilities && camera->capabilities->events.state == capability.state)) return;
    if (!camera->capabilities) {
      nv::CameraCapabilities fresh;
      fresh.probedAt = nv::IsoStamp::localNow();
      camera->capabilities = fresh;
    }
    camera->capabilities->events = capability;
    cameraRepository_->save(*camera);
    log("events capability for " + camera->name + ": " + std::string(nv::wireName(capability.state)) +
        ", saved on the camera");
  };
  recording_->onRecordingAgain = [this](const std::string& key) { motion_->knockParked(key); };

  // slot: callbacks of the event log
  eventLog_->onChange = [this](const HubEvent& event) {
    push_->publish("event", Json{{"event", event.toPushJson()}});
    // The wall flags the camera's tile for a few seconds.
    wallRenderer_->noteMotion(event.cameraId);
    asio::co_spawn(io_, wallRenderer_->refreshIfRunning(), asio::detached);
  };

  // slot: callbacks of the push hub
  push_->setHelloExtras([this] {
    Json extras = {{"version", std::string(kHubVersion)}};
    if (database_->isOpen()) extras["revision"] = sync_->revision();
    // slot: push hello motion
    extras["motion"] = motion_->watchStates();
    return extras;
  });

  // slot: callbacks of the go2rtc supervisor
  media_->onState = [this](MediaState state) { push_->publish("media", Json{{"state", std::string(wireText(state))}}); };
  media_->onStreamAuthFailure = [this](const std::string& s) {
    reportRefusedSignIn(s, "the media engine said wrong user/pass");
  };
  if (!config_.go2rtcBinary)
    nv::coreLog("go2rtc: no media engine found (NVHUB_GO2RTC, go2rtc beside nvhub, or vendor/go2rtc); live view "
                "is off until one is installed");

  // slot: callbacks of the camera service
  cameraService_->applyRecordingHook = [this]() -> asio::awaitable<void> { co_await applyRecording(); };
  // What the hub keeps of a removed camera, as far as it is built: its hold, its recording setting, then its
  // recorders, footage and folders.
  cameraService_->forgetHook = [this](std::string id) -> asio::awaitable<void> {
    signInWatch_->forget(id);
    recordingSettings_->forget(id);
    co_await recording_->forgetCamera(id);
    eventLog_->deleteForCamera(id);
  };

  // slot: callbacks of the sign-in watch
  signInWatch_->onChange = [this] { return cameraService_->reconcile(); };
  signInWatch_->relearn = [this](const nv::Camera& camera) -> asio::awaitable<void> {
    co_await cameraService_->relearnStreams(camera.id());
  };
  signInWatch_->store = std::make_unique<HubSettingsSignInHolds>(*database_);
  cameraService_->holdsBackHook = [this](const nv::Camera& camera) { return signInWatch_->holdsBack(camera); };
  cameraService_->retryHook = [this](std::string key) { return signInWatch_->retry(std::move(key)); };
  cameraService_->carryHook = [this](const nv::Camera& camera, bool relearn) {
    return signInWatch_->carry(camera, relearn);
  };

  // slot: clock keeper
  {
    ClockKeeperDeps keeper;
    keeper.list = [this] { return cameraService_->list(); };
    keeper.byId = [this](const std::string& id) { return cameraService_->byId(id); };
    keeper.save = [this](const nv::Camera& camera) { cameraRepository_->save(camera); };
    // Until the hub has a time service that names its zone, the process's own offsets stand for it.
    keeper.hubZone = []() -> asio::awaitable<nv::PosixTimeZone> {
      nv::PosixTimeZone zone = nv::PosixTimeZone::fromHost();
      log("[clock] no tz file for the Hub's zone (unknown); sending this process's own offsets as " + zone.rule);
      co_return zone;
    };
    keeper.holdsBack = [this](const nv::Camera& camera) { return signInWatch_->holdsBack(camera); };
    keeper.changed = [this] {
      if (database_->isOpen()) push_->publish("library", Json{{"revision", sync_->bump()}});
    };
    clockKeeper_ = std::make_unique<ClockKeeper>(io_.get_executor(), std::move(keeper));
    backfill_ = std::make_unique<CapabilityBackfill>(
        [](nv::CapabilityProbeArgs args) { return nv::probeCameraCapabilities(std::move(args)); },
        [this](const std::string& id) { return cameraRepository_->byId(id); },
        [this](const nv::Camera& camera) { cameraRepository_->save(camera); });
  }

  // slot: camera added
  cameraService_->addedHook = [this](const nv::Camera& camera) {
    asio::co_spawn(io_, afterAdd(camera), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log(std::string("capabilities: the probe after the add failed -> ") + x.what());
      } catch (...) {
      }
    });
  };
}

// The correction runs after the probe, so that it never stores its placeholder capabilities over a camera that
// was just probed.
asio::awaitable<void> HubDaemon::afterAdd(nv::Camera camera) {
  auto held = [this](const nv::Camera& c) { return signInWatch_->holdsBack(c); };
  co_await backfill_->probeOne(camera, held);
  if (stopping_) co_return;
  co_await clockKeeper_->correctCamera(camera);
}

HubDaemon::~HubDaemon() = default;

// Reported for the first camera that has the stream; the watch confirms it once and paces repeated reports.
void HubDaemon::reportRefusedSignIn(const std::string& streamName, std::string_view reason) {
  if (stopping_ || !database_->isOpen()) return;
  std::vector<nv::Camera> cameras;
  try {
    cameras = cameraRepository_->list();
  } catch (const std::exception& e) {
    log(std::string("sign-in report for ") + streamName + " dropped: the cameras could not be read (" + e.what() + ")");
    return;
  }
  for (const auto& camera : cameras)
    for (const auto& s : cameraMediaStreams(camera))
      if (mediaStreamName(s) == streamName) {
        nv::Camera suspect = camera;
        std::string why(reason);
        asio::co_spawn(io_, signInWatch_->suspect(std::move(suspect), std::move(why)), [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            log(std::string("sign-in check failed: ") + x.what());
          } catch (...) {
            log("sign-in check failed");
          }
        });
        return;
      }
}

void HubDaemon::reportFailedStill(const std::string& streamName) {
  // A recorded camera's own recorder reports when its video stops; for the others a failed still is the only
  // sign that a changed password now refuses the engine, so the sign-in watch asks the camera itself.
  if (stopping_ || !database_->isOpen()) return;
  try {
    for (const auto& camera : cameraRepository_->list())
      for (const auto& s : cameraMediaStreams(camera))
        if (mediaStreamName(s) == streamName) {
          if (recording_->isRecording(camera.id())) return;
          reportRefusedSignIn(streamName, "a still came back empty");
          return;
        }
  } catch (const std::exception& e) {
    log(std::string("still report for ") + streamName + " dropped: the cameras could not be read (" + e.what() + ")");
  }
}

std::uint16_t HubDaemon::boundPort() const { return server_ ? server_->port() : 0; }

std::chrono::steady_clock::duration HubDaemon::uptime() const {
  if (!startedAt_) return {};
  return std::chrono::steady_clock::now() - *startedAt_;
}

void HubDaemon::buildRouterDeps(RouterDeps& deps) {
  // slot deps: devices
  deps.deviceLookup = [this](std::string_view token) -> std::optional<CallerDevice> {
    auto d = devices_->byToken(token);
    if (!d) return std::nullopt;
    return CallerDevice{d->id, d->name, d->platform.value_or("")};
  };
  // slot deps: own hosts
  deps.ownHosts = [] {
    auto hosts = machineHostNames();
    auto lan = lanAddressesNow();
    hosts.insert(hosts.end(), lan.begin(), lan.end());
    return hosts;
  };
  // slot deps: push hub
  deps.push = push_.get();
  // slot deps: web page
  // slot deps: health
  HealthSources health;
  health.hostname = [] { return machineHostName(); };
  health.uptime = [this] { return uptime(); };
  health.hubId = [this]() -> std::optional<std::string> {
    if (!identity_) return std::nullopt;
    return identity_->hubId;
  };
  health.fingerprint = [this]() -> std::optional<std::string> {
    if (!identity_) return std::nullopt;
    return identity_->fingerprint;
  };
  health.paired = [this] { return devices_->count(); };
  health.renewDue = [this](std::string_view id) {
    auto d = devices_->byId(id);
    return d && d->renewDue(dbNow());
  };
  health.tools = []() -> asio::awaitable<std::optional<Json>> {
    co_return Json(HostTools::read().toJson());
  };
  health.warnings = []() -> asio::awaitable<std::optional<Json>> {
    auto warnings = ffmpegWarnings(HostTools::read());
    if (warnings.empty()) co_return std::nullopt;
    co_return Json(warnings);
  };
  health.lastRun = [this]() -> asio::awaitable<std::optional<Json>> {
    if (!lastRun_) co_return std::nullopt;
    co_return lastRun_->toJson();
  };
  // slot health: claimable
  health.claimable = [this] { return firstClaimOpen(); };
  // slot health: pin set
  health.pinSet = [this] { return browserPin_->isSet(); };
  // slot health: hardware, memory and board
  health.hardware = []() -> asio::awaitable<std::optional<Json>> {
    if (auto model = boardModel()) co_return Json(*model);
    co_return std::nullopt;
  };
  health.memoryGb = []() -> asio::awaitable<std::optional<Json>> {
    if (auto gb = totalMemoryGb()) co_return Json(*gb);
    co_return std::nullopt;
  };
  health.board = []() -> asio::awaitable<std::optional<Json>> {
    // The firmware's throttle file is searched for once per process, at the first ask.
    static const std::optional<std::string> throttleFile = findThrottledFile("/sys/devices/platform", 3);
    Json board = BoardHealth::read(hostProfiles().identity().temperatureSensor, throttleFile).toJson();
    if (board.empty()) co_return std::nullopt;
    co_return board;
  };
  // slot health: host profile and accelerator
  health.host = []() -> asio::awaitable<std::optional<Json>> {
    auto profile = hostProfiles().ready();
    if (!profile) co_return std::nullopt;
    co_return profile->toHealthJson(hostProfiles().measurements());
  };
  health.accelerator = [this]() -> asio::awaitable<std::optional<Json>> {
    if (!accelerator_) co_return std::nullopt;
    co_return accelerator_->toJson();
  };
  // slot health: addresses
  health.addresses = [this]() -> asio::awaitable<std::optional<Json>> {
    auto addresses = co_await lanAddresses();
    if (addresses.empty()) co_return std::nullopt;
    co_return Json(addresses);
  };
  // slot health: media
  health.media = [this]() -> asio::awaitable<std::optional<Json>> { co_return media_->toJson(); };
  // slot health: update
  // slot health: discovery
  health.discovery = [this]() -> asio::awaitable<std::optional<Json>> { co_return Json(advertiser_->mode()); };
  // slot health: remote
  health.remote = [this]() -> asio::awaitable<std::optional<Json>> {
    if (!remote_) co_return std::nullopt;
    co_return Json(remote_->toJson());
  };
  // slot health: tv and wall
  health.tv = [this]() -> asio::awaitable<std::optional<Json>> { co_return tvLanguage_->toJson(); };
  health.wall = [this]() -> asio::awaitable<std::optional<Json>> {
    auto report = readWallHealth(wallRenderer_->documentPath());
    if (!report) co_return std::nullopt;
    std::optional<int> expected;
    std::string family;
    if (auto profile = hostProfiles().ready()) {
      expected = profile->family.family.knobs.wallTiles;
      family = profile->family.family.description;
    }
    co_return report->toJson(expected, family);
  };
  deps.health = std::move(health);
  // slot deps: sync store
  deps.sync = sync_.get();
  // slot deps: log
  deps.logTail = [this](std::size_t n) {
    Json lines = Json::array();
    for (const auto& line : log_->tail(n)) lines.push_back(line.toJson());
    return lines;
  };
  // slot deps: power actions
  if (power_)
    deps.power = [this](std::string action) -> asio::awaitable<std::optional<std::string>> {
      co_return co_await power_->run(std::move(action));
    };
  // slot deps: factory reset
  deps.hubId = [this]() -> std::optional<std::string> {
    if (!identity_) return std::nullopt;
    return identity_->hubId;
  };
  deps.factoryReset = [this] { asio::co_spawn(io_, factoryReset(), asio::detached); };
  // slot deps: backup download
  deps.backupStateDir = config_.stateDirectory;
  // slot deps: camera service
  deps.cameras = cameraService_.get();
  deps.cameraHeld = [this](const nv::Camera& camera) { return signInWatch_->holdsBack(camera); };
  deps.clockKeeper = clockKeeper_.get();
  deps.network = network_.get();
  deps.interfaces = [] {
    Json list = Json::array();
    for (const auto& i : hubInterfaces()) list.push_back(i.toJson());
    return list;
  };
  // slot deps: media engine and live view
  deps.liveHls = hlsProxy({config_.go2rtcPorts.api, [this](std::string_view name) {
                             return hasLiveStream(cameraRepository_->list(), name);
                           }});
  deps.liveGroup = liveApiRouter({[this] { return cameraRepository_->list(); }, engine_.get(), media_.get(), {}, {}, {},
                                  [this](const std::string& s) { reportFailedStill(s); }});
  // slot deps: recording
  {
    RecordingsApiDeps recordings;
    recordings.cameras = cameraService_.get();
    recordings.gapLog = gapLog_.get();
    recordings.segments = segments_.get();
    recordings.recording = recording_.get();
    recordings.settings = recordingSettings_.get();
    recordings.apply = [this]() -> asio::awaitable<void> { co_await applyRecording(); };
    recordings.relocate = [this](std::string path) { return relocateRecordings(std::move(path)); };
    deps.recordingsGroup = recordingsApiRouter(std::move(recordings));
    deps.clipsGroup = clipsApiRouter({cameraService_.get(), segments_.get(), recording_.get(),
                                      recordingSettings_.get(), [this] { return recording_->root(); }});
  }
  // slot deps: events and motion
  deps.eventsGroup = eventsRouter([this] { return recordingsRoot(); }, *eventLog_, *motion_);
  // slot deps: pairing and sign-in
  PairingApiDeps pairing;
  pairing.devices = devices_.get();
  pairing.session = pairingSession_.get();
  pairing.logins = loginSessions_.get();
  pairing.setupToken = setupToken_ ? &*setupToken_ : nullptr;
  pairing.hubId = identity_->hubId;
  pairing.fingerprint = identity_->fingerprint;
  pairing.port = config_.port;
  pairing.firstClaimWindowOpen = [this] { return firstClaimOpen(); };
  pairing.onClaimed = [this] {
    hubClaim_->claim();
    refreshWall();
  };
  // slot: restream rotation after an unpair
  pairing.afterUnpair = [this]() -> asio::awaitable<void> {
    co_await rotateRestreamAccount(*media_, std::filesystem::path(config_.stateDirectory) / "keys",
                                   [this]() -> asio::awaitable<void> { co_await cameraService_->reconcile(); });
  };
  pairing.remoteKey = [this] { return remoteKeys_ ? remoteKeys_->publicKeyText() : std::string(); };
  // A pairing code names only addresses the server answers on.
  pairing.lanAddresses = [this]() -> asio::awaitable<std::vector<std::string>> {
    co_return listeningAddresses(config_.address, co_await lanAddresses());
  };
  LoginApiDeps login;
  login.devices = devices_.get();
  login.logins = loginSessions_.get();
  login.pin = browserPin_.get();
  login.hubId = identity_->hubId;
  login.fingerprint = identity_->fingerprint;
  login.port = config_.port;
  // The first browser that signs in ends the setup phase, as the first paired phone does.
  login.onSignedIn = [onClaimed = pairing.onClaimed, this] {
    if (setupToken_) setupToken_->spend();
    if (onClaimed) onClaimed();
  };
  login.ownHosts = deps.ownHosts;
  login.lanAddresses = pairing.lanAddresses;
  deps.pairing = std::move(pairing);
  deps.login = std::move(login);
  // slot deps: remote access
  if (remote_) deps.remote = remoteRoutes(*remote_, push_.get());
  // slot deps: TV wall
  {
    TvLanguageApiDeps language{tvLanguage_.get(), [this](const std::string& id) {
                                 auto d = devices_->byId(id);
                                 return d && !d->revoked && !d->isExpired(dbNow());
                               }};
    deps.tvLanguageGet = tvLanguageGetRoute(language);
    deps.tvLanguagePut = tvLanguagePutRoute(language);
    WallsApiDeps walls;
    walls.walls = wallRepository_.get();
    walls.outputModes = [this] { return wallRenderer_->outputModes(); };
    walls.wallsApplied = [this]() -> asio::awaitable<void> {
      co_await wallRenderer_->refresh();
      push_->publish("walls", Json::object());
    };
    walls.restartRenderer = [this]() -> asio::awaitable<void> { co_await wallRenderer_->restart(); };
    walls.connectedOutputs = [this] { return wallRenderer_->connectedOutputs(); };
    walls.rendering = [this] { return wallRenderer_->rendering(); };
    walls.display = [] {
      auto [capability, reason] = hostProfiles().identity().displayCapability();
      return std::pair<std::string, std::string>(std::string(wireName(capability)), reason);
    };
    deps.wallsGroup = wallsRouter(std::move(walls));
  }
  // slot deps: storage, time, update and backup
  // slot deps: host profile and accelerator
}

asio::awaitable<void> HubDaemon::start() {
  const std::string stateDir = config_.stateDirectory;

  // slot: already started
  if (server_ || stopRequested_ || stopping_) co_return;

  // slot: camera database
  {
    const char* env = std::getenv("NVHUB_CAMERA_DB");
    nv::loadCameraDbFromCandidates(env ? std::optional<std::string>(env) : std::nullopt, executableDirectory());
  }

  // slot: recording location recovery

  // slot: state directory
  std::filesystem::create_directories(stateDir);
  restrictToOwner(stateDir);
  for (const auto& path : removeStaleTemporaries(stateDir))
    log("removed " + path + ", an unfinished file of an earlier run that was cut short");

  // slot: recordings root inside the state directory

  // slot: identity
  identity_ = std::make_unique<HubIdentity>(
      HubIdentity::loadOrCreate(std::filesystem::path(stateDir) / "keys", machineHostNames()));

  // slot: setup token
  // Only a hub with no paired device gets one; it lives until this process ends.
  if (devices_->count() == 0) setupToken_.emplace();

  // slot: wall renderer claim wiring
  wallRenderer_->isClaimed = [this] { return hubClaim_->isClaimed(); };
  wallRenderer_->settingUpCard = [this] { return settingUpCard(); };

  // slot: remote service
  remoteKeys_ = RemoteKeys::load(std::filesystem::path(stateDir) / "keys");
  {
    RemoteServiceOptions remoteOptions;
    // Tests shorten the relay line's ping interval (1 to 30 s) to see a dead line end within seconds.
    if (const char* ping = std::getenv("NVHUB_RELAY_PING_SECONDS")) {
      const auto seconds = parseDecimal(ping);
      if (seconds && *seconds >= 1 && *seconds <= 30) remoteOptions.pingInterval = std::chrono::seconds(*seconds);
    }
    remote_ = std::make_unique<RemoteService>(io_, *database_, *remoteKeys_, config_.signalUrl.value_or(""),
                                              remoteOptions);
  }

  // slot: browser sessions
  if (const int capped = devices_->capBrowserSessions(); capped > 0)
    log("browser sessions now last 12 hours: " + std::to_string(capped) +
        " signed in for longer end 12 hours from now");

  // slot: browsers of an older hub
  if (const int signedOut = devices_->signOutNetworkBrowsers(); signedOut > 0) {
    log("signed out " + std::to_string(signedOut) +
        " browser(s) an older hub let in through its admin opened to the network");
    // The engine starts with the new account below; the cameras are reconciled there.
    co_await rotateRestreamAccount(*media_, std::filesystem::path(stateDir) / "keys", {});
    if (stopping_) co_return;
  }

  // slot: power actions
  power_ = std::make_unique<PowerOps>(stateDir, config_.platform, std::chrono::seconds(30));

  // slot: http handler
  RouterDeps deps;
  buildRouterDeps(deps);
  Handler routed = buildRouter(deps);
  // Once the database has closed during a stop, a late request is told so instead of touching it.
  Handler handler = [this, routed](Request& req) -> asio::awaitable<Response> {
    if (!database_ || !database_->isOpen()) co_return errorResponse("the hub is stopping", 503);
    co_return co_await routed(req);
  };

  // slot: sign-in holds restore
  signInWatch_->restore(cameraService_->list());

  // slot: http server
  // A port that does not fit would wrap to another one on the cast below.
  if (config_.port < 1 || config_.port > 65535)
    throw std::runtime_error("the port " + std::to_string(config_.port) + " is outside 1-65535 (NVHUB_PORT or --port)");
  HttpServerOptions so;
  so.address = config_.address;
  so.port = static_cast<std::uint16_t>(config_.port);
  so.tls = config_.tls;
  so.certificatePem = identity_->certificatePem;
  so.keyPem = identity_->keyPem;
  auto server = std::make_unique<HttpServer>(io_, handler, std::move(so));
  server->start();
  server_ = std::move(server);

  // slot: event stills walk
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          std::string root = recordingsRoot();
          std::function<bool()> stopping = [this] { return stopping_; };
          co_await walkEventStills(std::move(root), *segments_, *eventLog_, std::move(stopping));
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) log("event stills: the walk ended early (" + describeError(failure) + ")");
      },
      asio::detached);

  // slot: remote access start
  // Relayed requests run through the same pipeline as those on the server; the dial does not hold up the start.
  remote_->setHandler(handler);
  remote_->logSwitchesAtStart();
  asio::co_spawn(io_, remote_->start(), asio::detached);

  // slot: plain HTTP warning
  if (!config_.tls)
    log("WARNING: TLS is off (NVHUB_TLS=0). Certificate pinning means nothing on a plaintext connection; this is "
        "for a developer with a packet capture open, never for a real hub.");

  // slot: started at
  startedAt_ = std::chrono::steady_clock::now();

  // slot: host profile
  HostProfileOptions profileOptions;
  profileOptions.profilePath = config_.hostProfilePath();
  installHostProfiles(std::make_unique<HostProfileService>(
      loadHostFamilies(FamilyLog([this](std::string_view line) { log(std::string(line)); })), profileOptions));

  // slot: accelerator report
  accelerator_ = discoverAccelerator([this](std::string_view line) { log(std::string(line)); }, stateDir);

  // slot: host profile probe
  // In the background: the hub serves while ffmpeg is asked what works here.
  asio::co_spawn(io_, currentHostProfile(), asio::detached);

  // slot: ffmpeg check
  co_await checkFfmpeg();
  // A stop that came in while the start waited has taken the hub down: nothing more may start.
  if (stopping_) co_return;

  // slot: camera reconcile
  try {
    co_await cameraService_->reconcile();
  } catch (const std::exception& e) {
    log(std::string("NV-KEP-007: the cameras could not be applied to go2rtc: ") + e.what());
  }
  if (stopping_) co_return;

  // slot: recording index reconcile
  co_await recording_->reconcileIndex();

  // slot: last run
  lastRun_ = std::make_shared<LastRun>(LastRun{heartbeat_->lastAlive(), heartbeat_->stoppedCleanly(), machineBootedAt()});
  if (auto line = lastRun_->uncleanEndLine()) log(*line);

  // slot: mark running
  heartbeat_->markRunning();

  // slot: downtime gaps
  recording_->recordDowntimeGaps(recordingSettings_->enabledCameras(), lastRun_->lastAlive);

  // slot: heartbeat timer
  beatOnce();
  armHeartbeat();

  // slot: apply recording
  co_await applyRecording();
  if (stopping_) co_return;

  // slot: wall timer
  armWallTimer();

  // slot: listening line
  log("nvhub " + std::string(kHubVersion) + " listening on " + (config_.tls ? "https" : "http") + "://" +
      config_.address + ":" + std::to_string(server_->port()) + " (standalone, state " + stateDir + ")");

  // slot: hub line
  log("hub " + identity_->hubId + ", certificate " + identity_->shortFingerprint() + ", " +
      std::to_string(devices_->count()) + " paired device(s)");

  // slot: unit override warnings
  for (const auto& warning : unitOverrideWarnings()) log(warning);

  // slot: sd notify ready
  sdNotify_->ready();

  // slot: watchdog timer
  watchdog_ = std::make_unique<SdWatchdog>(io_.get_executor(), *sdNotify_, [this] { return server_ != nullptr; });
  watchdog_->start();

  // slot: capability backfill and clock keeper
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          auto held = [this](const nv::Camera& c) { return signInWatch_->holdsBack(c); };
          auto stopping = [this] { return stopping_; };
          std::vector<nv::Camera> cameras = cameraRepository_->list();
          const int count = co_await backfill_->run(std::move(cameras), held, stopping);
          if (count > 0) log("capabilities: probed " + std::to_string(count) + " camera(s)");
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            log(std::string("capabilities: backfill failed -> ") + e.what());
          } catch (...) {
            log("capabilities: backfill failed -> unknown error");
          }
        }
        if (!stopping_) clockKeeper_->start();
      },
      asio::detached);

  // slot: mDNS advertising
  if (advertise_) {
    auto addresses = co_await lanAddresses();
    auto advert = hubServiceAdvert(addresses, *identity_, server_->port());
    co_await advertiser_->start(std::move(advert));
    if (stopping_) co_return;
  }

  // slot: setup announcement
  if (setupToken_ && !setupToken_->used() && devices_->count() == 0) co_await announceSetup(setupToken_->token());
  co_return;
}

asio::awaitable<void> HubDaemon::stop() {
  // A second signal while the stop runs, or a stop after a stop, has nothing more to do.
  if (stopping_) co_return;

  // slot: stopping flag
  stopping_ = true;

  // slot: watchdog and setup QR timers
  if (watchdog_) watchdog_->cancel();
  if (setupQrTimer_) setupQrTimer_->cancel();
  setupQrTimer_.reset();

  // slot: clock keeper, sign-in watch and vendor sessions
  guarded("stopping the clock keeper", [&] { clockKeeper_->stop(); });
  guarded("stopping the sign-in watch", [&] { signInWatch_->stop(); });

  // slot: mark stopped
  if (startedAt_) guarded("marking the clean stop", [&] { heartbeat_->markStopped(); });

  // slot: sd notify stopping
  if (server_) sdNotify_->stopping();

  // slot: remote service stop
  if (remote_) {
    try {
      co_await remote_->stop();
    } catch (const std::exception& e) {
      log(std::string("stop: hanging up the relay line failed: ") + e.what());
    }
  }

  // slot: signal subscriptions
  // Cancelled but kept: a destroyed subscription would give the signal back its default action, and a second
  // signal during the stop must not kill the hub halfway through it.
  for (auto& s : signalSubscriptions_) {
    boost::system::error_code ec;
    s->cancel(ec);
  }

  // slot: wall and heartbeat timers
  if (heartbeatTimer_) heartbeatTimer_->cancel();
  heartbeatTimer_.reset();
  if (wallTimer_) wallTimer_->cancel();
  wallTimer_.reset();

  // slot: wall renderer stop
  try {
    co_await wallRenderer_->shutDown();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping the wall renderer failed: ") + e.what());
  }

  // slot: advertiser stop
  try {
    co_await advertiser_->stop();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping mDNS failed: ") + e.what());
  }

  // slot: push hub close
  guarded("closing the push hub", [&] { push_->close(); });

  // slot: motion watches stop
  try {
    co_await motion_->stop();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping the motion watches failed: ") + e.what());
  }

  // slot: recorders stop
  try {
    co_await recording_->stopAll();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping the recorders failed: ") + e.what());
  }

  // slot: go2rtc stop
  try {
    co_await media_->stop();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping go2rtc failed: ") + e.what());
  }

  // slot: last heartbeat
  if (startedAt_) guarded("writing the last heartbeat", [&] { heartbeat_->beat(dbNow()); });

  // slot: database close
  database_->close();

  // slot: server close
  auto server = std::move(server_);
  startedAt_.reset();
  if (server) {
    guarded("closing the server", [&] { server->stop(); });
    log("nvhub stopped");
  }
  stopped_ = true;
  co_return;
}

asio::awaitable<void> HubDaemon::applyRecording() {
  push_->publish("library", Json{{"revision", sync_->bump()}});
  recording_->setRetention(recordingSettings_->retentionPolicy());
  const auto on = recordingSettings_->enabledCameras();
  const auto main = recordingSettings_->mainStreamCameras();
  std::vector<nv::Camera> cameras = cameraService_->list();
  std::set<std::string> enabled, recordMain, signInRefused;
  for (const auto& camera : cameras) {
    const std::string& id = camera.id();
    if (!on.contains(id)) continue;
    if (signInWatch_->holdsBack(camera)) {
      signInRefused.insert(id);
      continue;
    }
    enabled.insert(id);
    if (main.contains(id)) recordMain.insert(id);
  }
  co_await recording_->apply(std::move(cameras), std::move(signInRefused), std::move(recordMain), std::move(enabled));
  // slot: after the apply of recording (motion watches, wall refresh)
  std::vector<nv::Camera> watched = cameraService_->list();
  co_await motion_->sync(std::move(watched));
  refreshWall();
}

asio::awaitable<std::optional<std::string>> HubDaemon::relocateRecordings(std::string path) {
  RelocationContext context{*recording_, *recordingSettings_, config_.stateDirectory,
                            identity_ ? identity_->hubId : std::string(), config_.recordOnBootDevice,
                            [this]() -> asio::awaitable<void> { co_await applyRecording(); }};
  std::optional<std::string> refusal = co_await kep::relocateRecordings(std::move(context), std::move(path));
  co_return refusal;
}

std::string HubDaemon::recordingsRoot() {
  // slot: recording service root
  if (recording_) return recording_->root();
  if (database_->isOpen())
    if (auto chosen = recordingSettings_->directory()) return *chosen;
  return config_.recordingsDirectory();
}

void HubDaemon::beatOnce() {
  try {
    heartbeat_->beat(dbNow());
    heartbeatFailureLoggedAt_.reset();
  } catch (const std::exception& e) {
    // A locked or failing database must not end the timer; say so at most once a minute and try again.
    const auto now = std::chrono::steady_clock::now();
    if (!heartbeatFailureLoggedAt_ || now - *heartbeatFailureLoggedAt_ >= kHeartbeatFailureLogEvery) {
      heartbeatFailureLoggedAt_ = now;
      log(std::string("heartbeat: could not write the last-alive time (") + e.what() + "); trying again at the next beat");
    }
  }
}

void HubDaemon::armHeartbeat() {
  if (!heartbeatTimer_) heartbeatTimer_ = std::make_unique<asio::steady_timer>(io_);
  heartbeatTimer_->expires_after(kHeartbeatPeriod);
  heartbeatTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping_) return;
    beatOnce();
    armHeartbeat();
  });
}

asio::awaitable<std::vector<std::string>> HubDaemon::lanAddresses() {
  // slot: LAN addresses
  co_return co_await kep::lanAddresses();
}

bool HubDaemon::firstClaimOpen() {
  if (!startedAt_ || !setupToken_ || setupToken_->used() || devices_->count() != 0) return false;
  return std::chrono::steady_clock::now() - *startedAt_ < firstClaimWindow_;
}

std::vector<std::string> HubDaemon::setupHosts() const {
  return setupLinkHosts(config_.address, machineHostName(), setupAddresses_);
}

void HubDaemon::armSetupQrCheck() {
  if (!setupQrTimer_) setupQrTimer_ = std::make_unique<asio::steady_timer>(io_);
  setupQrTimer_->expires_after(setupQrPeriod());
  setupQrTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping_) return;
    asio::co_spawn(io_, checkSetupAddresses(), asio::detached);
  });
}

asio::awaitable<void> HubDaemon::checkSetupAddresses() {
  bool claimed = !setupToken_ || setupToken_->used();
  try {
    claimed = claimed || devices_->count() > 0;
  } catch (const std::exception&) {
    // A database locked by another program: asked again at the next tick.
  }
  if (claimed) {
    setupQrTimer_.reset();
    co_return;
  }
  auto addresses = listeningAddresses(config_.address, co_await lanAddresses());
  if (stopping_ || !setupQrTimer_) co_return;
  if (joined(addresses, ",") != joined(setupAddresses_, ",")) {
    setupAddresses_ = std::move(addresses);
    log("setup QR: addresses changed to " + joined(setupAddresses_, ", "));
    // slot: setup card refresh on the TV
    refreshWall();
  }
  armSetupQrCheck();
}

asio::awaitable<void> HubDaemon::announceSetup(std::string token) {
  setupScheme_ = config_.tls ? "https" : "http";
  setupAddresses_ = listeningAddresses(config_.address, co_await lanAddresses());
  if (stopping_) co_return;
  log("setup QR: " + (setupAddresses_.empty() ? std::string("no address yet, so no QR")
                                              : "addresses " + joined(setupAddresses_, ", ")));
  // slot: setup QR timer
  armSetupQrCheck();
  // slot: setup card on the TV
  wallRenderer_->setupCard = [this] { return setupQrCard(); };
  refreshWall();
  log("");
  log("This hub has no admin yet. Open ONE of these to claim it:");
  const std::string port = std::to_string(boundPort());
  for (const auto& host : setupHosts()) log("  " + setupScheme_ + "://" + host + ":" + port + "/#setup=" + token);
  log("The link works once, and only while this hub is running. Your browser will warn that the certificate is not "
      "from a known authority: that is expected and it is the point. It is this hub's own certificate, and the app "
      "pins it rather than trusting anybody to vouch for it.");
  log("");
}

asio::awaitable<void> HubDaemon::factoryReset() {
  if (stopping_) co_return;
  // slot: factory reset
  const std::filesystem::path stateDir = config_.stateDirectory;
  const std::string root = recordingsRoot();
  std::vector<std::string> cameraKeys;
  try {
    for (const auto& camera : cameraRepository_->list()) cameraKeys.push_back(camera.id());
  } catch (const std::exception& e) {
    log(std::string("reset: could not list the cameras (") + e.what() + ")");
  }
  std::vector<std::string> segmentPaths;
  // slot: factory reset segment paths
  try {
    for (const auto& segment : segments_->all()) segmentPaths.push_back(segment.path);
  } catch (const std::exception& e) {
    log(std::string("reset: could not list the segments (") + e.what() + ")");
  }
  const FactoryReset reset(stateDir, root, hubOwnedRecordingFolders(cameraKeys, segmentPaths));
  log("reset: wiping this hub to new (" + std::to_string(reset.targets().size()) + " item(s), recordings in " + root +
      ")");
  co_await stop();
  const auto failures = reset.wipe();
  if (failures.empty()) log("reset: done; this hub starts again as new");
  else log("reset: done, except " + std::to_string(failures.size()) + " item(s) that would not go");
  // The hub asks to be started again itself rather than rely on how its service manager treats an exit.
  if (power_) {
    if (auto refusal = co_await power_->run("restart"))
      log("reset: could not ask for a restart (" + *refusal + "); start the hub again by hand");
  }
  exitProcess_(0);
}

void HubDaemon::refreshWall() {
  if (stopping_ || !wallRenderer_) return;
  asio::co_spawn(io_, wallRenderer_->refreshQuietly(), asio::detached);
}

void HubDaemon::armWallTimer() {
  if (!wallTimer_) wallTimer_ = std::make_unique<asio::steady_timer>(io_);
  wallTimer_->expires_after(std::chrono::seconds(1));
  wallTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping_) return;
    refreshWall();
    armWallTimer();
  });
}

std::optional<TvCard> HubDaemon::setupQrCard() {
  if (!setupToken_ || setupToken_->used() || setupAddresses_.empty() || !identity_) return std::nullopt;
  if (devices_->count() != 0) return std::nullopt;
  nv::SetupLink link;
  link.host = setupAddresses_.front();
  link.port = boundPort();
  link.token = setupToken_->token();
  link.https = setupScheme_ == "https";
  link.fingerprint = identity_->fingerprint;
  link.hubId = identity_->hubId;
  link.addresses = setupAddresses_;
  TvCard card;
  card.body = tvLanguage_->strings().lookup("tvCardScanBody");
  card.modules = qrModules(link.appLink());
  card.url = link.link();
  return card;
}

std::optional<TvCard> HubDaemon::settingUpCard() {
  const auto addresses = cachedLanAddresses();
  if (!hubClaim_->isClaimed()) return std::nullopt;
  // A location is chosen once one is stored or the recordings no longer lie inside the state directory.
  const std::filesystem::path state = std::filesystem::weakly_canonical(config_.stateDirectory);
  const std::filesystem::path root = std::filesystem::weakly_canonical(recordingsRoot());
  const auto [stateEnd, rootAt] = std::mismatch(state.begin(), state.end(), root.begin(), root.end());
  const bool inside = stateEnd == state.end();
  if (recordingSettings_->directory() || !inside) return std::nullopt;
  if (!cameraService_->list().empty()) return std::nullopt;
  const TvStrings strings = tvLanguage_->strings();
  std::string url;
  if (!addresses.empty() && boundPort() != 0)
    url = std::string(config_.tls ? "https" : "http") + "://" + addresses.front() + ":" + std::to_string(boundPort());
  TvCard card;
  card.headline = strings.lookup("tvCardSetupHeadline");
  card.subtitle = strings.lookup("tvCardSetupSubtitle");
  card.body = strings.lookup(url.empty() ? "tvCardSetupBody" : "tvCardSetupBodyBrowser");
  card.url = url;
  return card;
}

std::vector<std::string> HubDaemon::cachedLanAddresses() {
  const auto now = std::chrono::steady_clock::now();
  if (lanAddressCacheAt_ && now - *lanAddressCacheAt_ <= std::chrono::seconds(30)) return lanAddressCache_;
  lanAddressCacheAt_ = now;
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        auto addresses = co_await lanAddresses();
        if (!stopping_) lanAddressCache_ = std::move(addresses);
      },
      asio::detached);
  return lanAddressCache_;
}

std::vector<std::unique_ptr<asio::signal_set>> HubDaemon::subscribeSignals(asio::io_context& io) {
  std::vector<std::unique_ptr<asio::signal_set>> subscriptions;
  for (int sig : {SIGINT, SIGTERM}) subscriptions.push_back(std::make_unique<asio::signal_set>(io, sig));
  return subscriptions;
}

void HubDaemon::watchSignals(std::vector<std::unique_ptr<asio::signal_set>> subscriptions) {
  for (auto& set : subscriptions) {
    auto* raw = set.get();
    signalSubscriptions_.push_back(std::move(set));
    // A signal that came while the daemon was being built was kept by its subscription and completes this wait
    // before the start has run a step.
    raw->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec || stopping_) return;
      stopRequested_ = true;
      asio::co_spawn(io_, stop(), [this](std::exception_ptr) { exitProcess_(0); });
    });
  }
}

}  // namespace kep
