#include "daemon/hub_daemon.h"
#include "daemon/hub_daemon_detail.h"

#include <boost/asio/redirect_error.hpp>

// The start and the stop, in their orders.

namespace kep {

using namespace daemon_detail;

asio::awaitable<void> HubDaemon::start() {
  if (server_ || stopRequested_ || stopping_) co_return;
  loadCameraDatabase();
  co_await recoverRecordingLocation();
  prepareStateDirectory();
  loadIdentity();
  const bool goOn = co_await endOldBrowserSessions();
  if (!goOn) co_return;
  power_ = std::make_unique<PowerOps>(config_.stateDirectory, config_.platform, std::chrono::seconds(30));
  Handler handler = buildHandler();
  signInWatch_->restore(cameraService_->list());
  // From here a statement that waits for a lock holds up answers: the loop's short wait, and the start's own
  // writes tried again (writeOnceUnlocked).
  database_->waitLongForLocks(false);
  startServer(handler);
  startEventStillsWalk();
  // Relayed requests run through the same pipeline as those on the server; the dial does not hold up the start.
  remote_->setHandler(relayedPipeline(io_, handler, remote_->options()));
  remote_->logSwitchesAtStart();
  asio::co_spawn(io_, remote_->start(), asio::detached);
  if (!config_.tls)
    log("WARNING: TLS is off (NVHUB_TLS=0). Certificate pinning means nothing on a plaintext connection; this is "
        "for a developer with a packet capture open, never for a real hub.");
  startedAt_ = std::chrono::steady_clock::now();
  startHostProfile();
  if (ffmpegCheck_) {
    co_await ffmpegCheck_->finish();
    ffmpegCheck_.reset();
  }
  // A stop that came in while the start waited has taken the hub down: nothing more may start.
  if (stopping_) co_return;
  co_await reconcileCameras();
  if (stopping_) co_return;
  logListening();
  sdNotify_->ready();
  watchdog_ = std::make_unique<SdWatchdog>(io_.get_executor(), *sdNotify_, [this] { return server_ != nullptr; });
  watchdog_->start();
  // The hub serves and systemd hears it is ready before the index is brought in line with the disk: with months
  // of footage that takes seconds, and requests have been answered since the server was bound anyway.
  co_await reconcileRecordingIndex();
  if (stopping_) co_return;
  beatOnce();
  armHeartbeat();
  indexReconciled_ = true;
  co_await applyRecording();
  if (stopping_) co_return;
  armWallTimer();
  startCapabilityBackfill();
  if (advertise_) {
    auto addresses = co_await lanAddresses();
    auto advert = hubServiceAdvert(addresses, *identity_, server_->port());
    co_await advertiser_->start(std::move(advert));
    if (stopping_) co_return;
  }
  if (setupToken_ && !setupToken_->used() && devices_->count() == 0) co_await announceSetup(setupToken_->token());
  co_return;
}

void HubDaemon::loadCameraDatabase() {
  const char* env = std::getenv("NVHUB_CAMERA_DB");
  nv::loadCameraDbFromCandidates(env ? std::optional<std::string>(env) : std::nullopt, executableDirectory());
}

// A recording disk or share of an earlier run mounted again, a host-disk setup finished, a labelled disk adopted.
asio::awaitable<void> HubDaemon::recoverRecordingLocation() {
  const std::string stateDir = config_.stateDirectory;
  Relocate startup = [this](std::string path) { return startupRelocate(std::move(path)); };
  co_await remountRecordingDisk(*recordingSettings_, stateDir);
  co_await remountRecordingShare(*recordingSettings_, stateDir);
  HostAdoptMount adopt = [this, startup, stateDir](std::string mountpoint) -> asio::awaitable<AdoptResult> {
    DiskPartition p;
    p.name = mountpoint;
    p.mountpoint = mountpoint;
    p.selectable = true;
    DiskOps ops(stateDir, std::nullopt, storageHostFiles());
    std::string user = hubUserName();
    const PartitionUse use =
        co_await usePartition(std::move(p), ops, std::move(user), startup, *recordingSettings_, stateDir);
    co_return AdoptResult{use.directory, use.refusal};
  };
  FinishOptions finishing;
  // The sentence is already logged.
  const std::string finished = co_await finishHostDiskSetup(std::move(adopt), stateDir, std::move(finishing));
  (void)finished;
  std::string adopted = co_await adoptLabelledDisk(startup, *recordingSettings_, stateDir, storageHostFiles());
  (void)adopted;  // logged
}

void HubDaemon::prepareStateDirectory() {
  const std::string& stateDir = config_.stateDirectory;
  std::filesystem::create_directories(stateDir);
  restrictToOwner(stateDir);
  for (const auto& path : removeStaleTemporaries(stateDir))
    log("removed " + path + ", an unfinished file of an earlier run that was cut short");
  // The default root is made now, so the storage page shows a folder rather than a missing one before anything
  // records; a chosen location is the disk's or share's own business.
  if (!recordingSettings_->directory() && isWithin(recording_->root(), stateDir)) {
    std::error_code made;
    std::filesystem::create_directories(recording_->root(), made);
    if (made) log("could not make " + recording_->root() + ": " + made.message());
  }
}

// The hub's identity, the setup token, the renderer's view of the claim, and the remote service over its keys.
void HubDaemon::loadIdentity() {
  const std::string& stateDir = config_.stateDirectory;
  identity_ = std::make_unique<HubIdentity>(
      HubIdentity::loadOrCreate(std::filesystem::path(stateDir) / "keys", machineHostNames()));
  // Only a hub with no paired device gets one; it lives until this process ends.
  if (devices_->count() == 0) setupToken_.emplace();
  wallRenderer_->isClaimed = [this] { return hubClaim_->isClaimed(); };
  wallRenderer_->settingUpCard = [this] { return settingUpCard(); };
  remoteKeys_ = RemoteKeys::load(std::filesystem::path(stateDir) / "keys");
  RemoteServiceOptions remoteOptions;
  // Tests shorten the relay line's ping interval (1 to 30 s) to see a dead line end within seconds.
  if (const char* ping = std::getenv("NVHUB_RELAY_PING_SECONDS")) {
    const auto seconds = parseDecimal(ping);
    if (seconds && *seconds >= 1 && *seconds <= 30) remoteOptions.pingInterval = std::chrono::seconds(*seconds);
  }
  remote_ =
      std::make_unique<RemoteService>(io_, *database_, *remoteKeys_, config_.signalUrl.value_or(""), remoteOptions);
}

// Browser sessions cut to 12 hours, and the browsers an older hub let in through the network signed out; false
// when a stop came while the restream account was rotated for them.
asio::awaitable<bool> HubDaemon::endOldBrowserSessions() {
  if (const int capped = devices_->capBrowserSessions(); capped > 0)
    log("browser sessions now last 12 hours: " + std::to_string(capped) +
        " signed in for longer end 12 hours from now");
  if (const int signedOut = devices_->signOutNetworkBrowsers(); signedOut > 0) {
    log("signed out " + std::to_string(signedOut) +
        " browser(s) an older hub let in through its admin opened to the network");
    // The engine starts with the new account below; the cameras are reconciled there.
    co_await rotateRestreamAccount(*media_, std::filesystem::path(config_.stateDirectory) / "keys", {});
    if (stopping_) co_return false;
  }
  co_return true;
}

Handler HubDaemon::buildHandler() {
  Handler routed = buildRouter(authOptions(), routeTable());
  // Once the database has closed during a stop, a late request is told so instead of touching it.
  return [this, routed](Request& req) -> asio::awaitable<Response> {
    if (!database_ || !database_->isOpen()) co_return errorResponse("the hub is stopping", 503);
    co_return co_await routed(req);
  };
}

void HubDaemon::startServer(const Handler& handler) {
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
}

void HubDaemon::startEventStillsWalk() {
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
}

// The host profile loaded, the accelerator reported, and in the background the profile probed: the hub serves
// while ffmpeg is asked what works here.
void HubDaemon::startHostProfile() {
  HostProfileOptions profileOptions;
  profileOptions.profilePath = config_.hostProfilePath();
  installHostProfiles(std::make_unique<HostProfileService>(
      loadHostFamilies(FamilyLog([](std::string_view line) { log(line); })), profileOptions));
  accelerator_ = discoverAccelerator([](std::string_view line) { log(line); }, config_.stateDirectory);
  asio::co_spawn(io_, currentHostProfile(), asio::detached);
}

asio::awaitable<void> HubDaemon::reconcileCameras() {
  try {
    co_await cameraService_->reconcile();
  } catch (const std::exception& e) {
    log(std::string("NV-KEP-007: the cameras could not be applied to go2rtc: ") + e.what());
  }
}

void HubDaemon::logListening() {
  log("nvhub " + std::string(kHubVersion) + " listening on " + (config_.tls ? "https" : "http") + "://" +
      config_.address + ":" + std::to_string(server_->port()) + " (standalone, state " + config_.stateDirectory + ")");
  log("hub " + identity_->hubId + ", certificate " + identity_->shortFingerprint() + ", " +
      std::to_string(devices_->count()) + " paired device(s)");
  for (const auto& warning : unitOverrideWarnings()) log(warning);
}

// The index brought in line with the disk, the last run read, the run marked, and the downtime's gaps recorded.
asio::awaitable<void> HubDaemon::reconcileRecordingIndex() {
  reconciling_ = std::make_unique<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  // However this ends, a stop waiting for it goes on.
  struct Release {
    asio::steady_timer& timer;
    ~Release() { timer.expires_at(asio::steady_timer::time_point::min()); }
  } release{*reconciling_};
  co_await recording_->reconcileIndex();
  database_->useScanCache(false);
  lastRun_ =
      std::make_shared<LastRun>(LastRun{heartbeat_->lastAlive(), heartbeat_->stoppedCleanly(), machineBootedAt()});
  if (auto line = lastRun_->uncleanEndLine()) log(*line);
  co_await writeOnceUnlocked([this] { heartbeat_->markRunning(); });
  co_await writeOnceUnlocked([this] {
    Transaction gaps(*database_, Transaction::Begin::immediate);
    recording_->recordDowntimeGaps(recordingSettings_->enabledCameras(), lastRun_->lastAlive);
    gaps.commit();
  });
}

// The capabilities of cameras that were never probed, then the clock keeper.
void HubDaemon::startCapabilityBackfill() {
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
}

asio::awaitable<void> HubDaemon::stop() {
  // A second signal while the stop runs, or a stop after a stop, has nothing more to do.
  if (stopping_) co_return;

  stopping_ = true;
  // The start-up reconciliation and the downtime gaps that follow it land whole before anything is taken down.
  if (reconciling_) {
    boost::system::error_code ec;
    co_await reconciling_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A host probe still under way must not write into a folder a reset is about to empty.
  hostProfiles().stop();

  if (watchdog_) watchdog_->cancel();
  if (setupQrTimer_) setupQrTimer_->cancel();
  setupQrTimer_.reset();

  guarded("stopping the clock keeper", [&] { clockKeeper_->stop(); });
  guarded("stopping the sign-in watch", [&] { signInWatch_->stop(); });
  guarded("closing the vendor sessions", [&] { vendorSessions_->closeAll(); });

  if (startedAt_) co_await guardedWrite("marking the clean stop", [this] { heartbeat_->markStopped(); });

  if (server_) sdNotify_->stopping();

  if (remote_) {
    try {
      co_await remote_->stop();
    } catch (const std::exception& e) {
      log(std::string("stop: hanging up the relay line failed: ") + e.what());
    }
  }

  // Cancelled but kept: a destroyed subscription would give the signal back its default action, and a second
  // signal during the stop must not kill the hub halfway through it.
  for (auto& s : signalSubscriptions_) {
    boost::system::error_code ec;
    s->cancel(ec);
  }

  if (heartbeatTimer_) heartbeatTimer_->cancel();
  heartbeatTimer_.reset();
  if (wallTimer_) wallTimer_->cancel();
  wallTimer_.reset();

  try {
    co_await wallRenderer_->shutDown();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping the wall renderer failed: ") + e.what());
  }

  try {
    co_await advertiser_->stop();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping mDNS failed: ") + e.what());
  }

  guarded("closing the push hub", [&] { push_->close(); });

  try {
    co_await motion_->stop();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping the motion watches failed: ") + e.what());
  }

  try {
    co_await recording_->stopAll();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping the recorders failed: ") + e.what());
  }

  try {
    co_await media_->stop();
  } catch (const std::exception& e) {
    log(std::string("stop: stopping go2rtc failed: ") + e.what());
  }

  if (startedAt_) co_await guardedWrite("writing the last heartbeat", [this] { heartbeat_->beat(dbNow()); });

  database_->close();

  auto server = std::move(server_);
  startedAt_.reset();
  if (server) {
    guarded("closing the server", [&] { server->stop(); });
    log("nvhub stopped");
  }
  stopped_ = true;
  co_return;
}

}  // namespace kep
