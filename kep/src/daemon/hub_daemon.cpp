#include "daemon/hub_daemon.h"
#include "daemon/hub_daemon_detail.h"

// Building the services and their callbacks; the small answers of the daemon.

namespace kep {

using namespace daemon_detail;

HubDaemon::HubDaemon(asio::io_context& io, HubConfig config, bool advertise, std::shared_ptr<HubLog> hubLog,
                     ExitProcess exitProcess)
    : io_(io),
      exitProcess_(std::move(exitProcess)),
      config_(std::move(config)),
      log_(std::move(hubLog)),
      advertise_(advertise),
      firstClaimWindow_(firstClaimWindow()) {
  lockStateFolder();
  // ffmpeg loads its libraries while the database is opened and checked, which on months of footage takes as long.
  ffmpegCheck_ = std::make_unique<FfmpegCheck>();
  buildLoopServices();
  openRepositories();
  const std::string recordingsRootAtStart = recordingSettings_->directory().value_or(config_.recordingsDirectory());
  buildRecordingService(recordingsRootAtStart);
  buildSystemServices();
  buildWall();
  prepareClips(recordingsRootAtStart);
  buildEventServices();
  wireWallAndRecording();
  wireMotionAndEvents();
  wireCamerasAndMedia();
  buildClockKeeper();
}

// The state folder's lock, before anything reads the folder.
void HubDaemon::lockStateFolder() {
  const std::filesystem::path stateDir = config_.stateDirectory;
  // Before anything reads the folder: its lock, held for the life of the process (restores, resets and backups
  // of this folder ask it, not the process list), and a restore that was cut short finished. The folder is made
  // here (owner-only by the process umask); start secures it again.
  if (config_.stateDirectory.empty()) throw std::runtime_error("the state directory is empty (NVHUB_STATE_DIR)");
  std::filesystem::create_directories(stateDir);
  stateLock_.emplace(holdStateFolderForHub(stateDir, [](const std::string& line) { log(line); }));
}

// The services that need nothing stored: the sign-in watch, push, pairing and sign-in sessions, the browser
// PIN, the advertiser, the maker clients, systemd's notifier and the media engine's supervisor.
void HubDaemon::buildLoopServices() {
  const std::filesystem::path stateDir = config_.stateDirectory;
  signInWatch_ = std::make_unique<SignInWatch>(io_);

  push_ = std::make_unique<PushHub>();

  pairingSession_ = std::make_unique<PairingSession>(kPairingOfferLife, kPairingTries);

  loginSessions_ = std::make_unique<LoginSessions>();

  browserPin_ = std::make_unique<BrowserPin>(stateDir / "browser-pin.json");

  advertiser_ = std::make_unique<HubAdvertiser>(io_.get_executor());

  vendorSessions_ = std::make_unique<VendorSessions>(io_.get_executor());
  vendorSessions_->reuseWindow = vendorReuseWindow();

  sdNotify_ = std::make_unique<SdNotify>();

  media_ = std::make_unique<Go2rtcSupervisor>(
      io_.get_executor(),
      Go2rtcSupervisorOptions{config_.go2rtcBinary, std::filesystem::path(config_.stateDirectory) / "go2rtc.yaml",
                              findExecutable("ffmpeg"), config_.go2rtcPorts,
                              loadRestreamCredentials(std::filesystem::path(config_.stateDirectory) / "keys")});
}

// The database and the repositories over it, with the camera service.
void HubDaemon::openRepositories() {
  const std::filesystem::path stateDir = config_.stateDirectory;
  database_ = HubDatabase::open(stateDir);
  database_->useScanCache(true);
  database_->waitLongForLocks(true);  // until the server is bound

  cameraRepository_ = std::make_unique<CameraRepository>(*database_);
  // The media engine's apply joins with the engine; until then reconcile hands its streams to nobody.
  cameraService_ = std::make_unique<CameraService>(*cameraRepository_, CameraService::Reach::real(), hubStrings());
  // The engine restreams the cameras that are not held back.
  cameraService_->applyStreamsHook = [this](std::vector<MediaStream> streams) -> asio::awaitable<void> {
    co_await media_->apply(std::move(streams));
  };

  devices_ = std::make_unique<DeviceRepository>(*database_);

  hubClaim_ = std::make_unique<HubClaim>(*database_);

  recordingSettings_ = std::make_unique<RecordingRepository>(*database_);

  network_ = std::make_unique<NetworkRepository>(*database_);

  segments_ = std::make_unique<SegmentIndex>(*database_);
}

void HubDaemon::buildRecordingService(const std::string& recordingsRootAtStart) {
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
                                                    withTestFreeFloor(recordingSettings_->retentionPolicy()));
  }
}

// The sync store, the update service and the time service.
void HubDaemon::buildSystemServices() {
  sync_ = std::make_unique<SyncStore>(*database_);

  {
    UpdateServiceOptions uo;
    uo.stateDirectory = config_.stateDirectory;
    uo.feedUrl = config_.updateFeed;
    uo.token = config_.updateToken;
    for (const auto& key : config_.updateAuthorityKeys()) uo.authorityKey.assign(key.begin(), key.end());
    uo.limits.idle = updateIdleLimit();
    update_ = std::make_unique<UpdateService>(io_.get_executor(), std::move(uo));
  }

  time_ = std::make_unique<TimeService>(config_.stateDirectory, [] { return hostContainerKind(); });
}

// The wall repository, the renderer and the TV language.
void HubDaemon::buildWall() {
  const std::filesystem::path stateDir = config_.stateDirectory;
  wallRepository_ = std::make_unique<WallRepository>(*database_);
  {
    WallEngine engine;
    engine.running = [this] { return media_->state() == MediaState::running; };
    engine.rtspPort = [this] { return config_.go2rtcPorts.rtsp; };
    engine.credentials = [this] { return media_->credentials(); };
    engine.starts = [this] { return media_->starts(); };
    engine.addStream = [this](std::string name, std::string source) {
      return engine_->addStream(std::move(name), std::move(source));
    };
    engine.removeStream = [this](std::string name) { return engine_->removeStream(std::move(name)); };
    WallRendererOptions wo;
    wo.documentPath = stateDir / "wall.json";
    wo.rendererPath = config_.wallRendererPath();
    wallRenderer_ = std::make_unique<WallRenderer>(
        io_.get_executor(), [this] { return cameraService_->list(); }, *wallRepository_, std::move(engine),
        std::move(wo));
  }

  tvLanguage_ = std::make_unique<TvLanguage>(
      *database_, io_.get_executor(), [] { return systemLanguage(processEnvironment()); }, fcListProbe());

  tvLanguage_->onChange = [this] { refreshWall(); };
  wallRenderer_->isRecording = [this](const std::string& id) { return recording_->isRecording(id); };
}

// The clip work folder cleared, and clips whose rows were lost indexed again.
void HubDaemon::prepareClips(const std::string& recordingsRootAtStart) {
  const std::filesystem::path stateDir = config_.stateDirectory;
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

  {
    std::set<std::string> ids;
    for (const auto& camera : cameraService_->list()) ids.insert(camera.id());
    asio::co_spawn(io_, readoptClips(std::move(ids), recordingsRootAtStart, *segments_),
                   [](std::exception_ptr e, int n) {
                     if (!e && n > 0) nv::coreLog(std::to_string(n) + " clip(s) re-adopted from the disk");
                   });
  }
}

// The gap log, the heartbeat, the event log, the engine's client and the motion service.
void HubDaemon::buildEventServices() {
  gapLog_ = std::make_unique<GapLog>(*database_);
  recording_->gapLog = gapLog_.get();

  heartbeat_ = std::make_unique<HubHeartbeat>(*database_);

  recording_->mediaEngine = media_.get();

  eventLog_ = std::make_unique<EventLog>(*database_);

  engine_ = std::make_unique<Go2rtcClient>(io_.get_executor(), config_.go2rtcPorts.api, [this](const std::string& s) {
    reportRefusedSignIn(s, "a still: the camera said wrong user/pass");
  });

  motion_ = std::make_unique<MotionService>(
      io_.get_executor(), makeMotionBoxes(), [this] { return recordingsRoot(); },
      [this](std::string name) { return engine_->frameJpeg(std::move(name)); }, *segments_, *eventLog_);
}

// What the sync store, the wall renderer and the recording service ask of the others.
void HubDaemon::wireWallAndRecording() {
  sync_->setHubOwned([this] {
    Json cameras = Json::array();
    for (const auto& camera : cameraRepository_->list())
      cameras.push_back(nv::scrubSecrets(camera.toJson(), camera.credentials()));
    return std::map<std::string, Json>{{"cameras", std::move(cameras)}};
  });

  wallRenderer_->strings = [this] { return tvLanguage_->strings(); };
  wallRenderer_->knobs = [] { return hostProfiles().knobs(); };
  wallRenderer_->signInRefused = [this](const nv::Camera& camera) { return signInWatch_->holdsBack(camera); };
  wallRenderer_->camerasRevision = [this] { return cameraService_->listRevision(); };
  wallRenderer_->onRealSubstream = [this](const std::string& id, const std::string& url, int width, int height) {
    asio::co_spawn(io_, cameraService_->saveSubstreamPath(id, url, width, height), asio::detached);
  };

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
}

// What the motion service, the event log and the push hub ask of the others.
void HubDaemon::wireMotionAndEvents() {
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
    saveEventsCapability(*cameraRepository_, key, capability);
  };
  recording_->onRecordingAgain = [this](const std::string& key) { motion_->knockParked(key); };

  eventLog_->onChange = [this](const HubEvent& event) {
    push_->publish("event", Json{{"event", event.toPushJson()}});
    // The wall flags the camera's tile for a few seconds.
    wallRenderer_->noteMotion(event.cameraId);
    asio::co_spawn(io_, wallRenderer_->refreshIfRunning(), asio::detached);
  };

  push_->setHelloExtras([this] {
    Json extras = {{"version", std::string(kHubVersion)}};
    if (database_->isOpen()) extras["revision"] = sync_->revision();
    extras["motion"] = motion_->watchStates();
    return extras;
  });
}

// What the media engine's supervisor, the camera service and the sign-in watch ask of the others.
void HubDaemon::wireCamerasAndMedia() {
  media_->onState = [this](MediaState state) {
    push_->publish("media", Json{{"state", std::string(wireText(state))}});
  };
  media_->onStreamAuthFailure = [this](const std::string& s) {
    reportRefusedSignIn(s, "the media engine said wrong user/pass");
  };
  if (!config_.go2rtcBinary)
    nv::coreLog(
        "go2rtc: no media engine found (NVHUB_GO2RTC, go2rtc beside nvhub, or vendor/go2rtc); live view "
        "is off until one is installed");

  cameraService_->applyRecordingHook = [this]() -> asio::awaitable<void> { co_await applyRecording(); };
  // What the hub keeps of a removed camera, as far as it is built: its hold, its recording setting, then its
  // recorders, footage and folders.
  cameraService_->forgetHook = [this](std::string id) -> asio::awaitable<void> {
    signInWatch_->forget(id);
    vendorSessions_->forget(id);
    recordingSettings_->forget(id);
    co_await recording_->forgetCamera(id);
    eventLog_->deleteForCamera(id);
  };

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
}

// The clock keeper and the capability backfill, and the probe after a camera is added.
void HubDaemon::buildClockKeeper() {
  {
    ClockKeeperDeps keeper;
    keeper.list = [this] { return cameraService_->list(); };
    keeper.byId = [this](const std::string& id) { return cameraService_->byId(id); };
    keeper.save = [this](const nv::Camera& camera) { cameraRepository_->save(camera); };
    keeper.hubZone = [this]() -> asio::awaitable<nv::PosixTimeZone> { co_return co_await hubZone(); };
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

asio::awaitable<nv::PosixTimeZone> HubDaemon::hubZone() {
  const Json status = co_await time_->status();
  std::string name;
  if (auto it = status.find("timezone"); it != status.end() && it->is_string()) name = it->get<std::string>();
  std::optional<nv::PosixTimeZone> zone;
  if (!name.empty()) zone = nv::posixZoneFromZoneinfo(name);
  if (zone) {
    if (zone->irregular)
      log("[clock] the Hub's zone " + printable(name) + ": " + zone->note.value_or("") + "; sending " + zone->rule);
    co_return *zone;
  }
  nv::PosixTimeZone own = nv::PosixTimeZone::fromHost();
  log("[clock] no tz file for the Hub's zone " + (name.empty() ? std::string("(unknown)") : printable(name)) +
      "; sending this process's own offsets as " + own.rule);
  co_return own;
}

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

}  // namespace kep
