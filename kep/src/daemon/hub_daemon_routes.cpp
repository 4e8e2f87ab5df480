#include "daemon/hub_daemon.h"
#include "daemon/hub_daemon_detail.h"

// What the route table is built from.

namespace kep {

using namespace daemon_detail;

namespace {

// A reading of the machine kept for a second: a client that polls health hard costs the hub no more than one
// search of PATH, the sensors and the interfaces a second.
template <class T>
struct Recent {
  std::optional<T> value;
  std::chrono::steady_clock::time_point at;
  bool stale() const { return !value || std::chrono::steady_clock::now() - at >= std::chrono::seconds(1); }
  const T& keep(T fresh) {
    value = std::move(fresh);
    at = std::chrono::steady_clock::now();
    return *value;
  }
};

}  // namespace

void HubDaemon::buildRouterDeps(RouterDeps& deps) {
  deps.deviceLookup = [this](std::string_view token) -> std::optional<CallerDevice> {
    auto d = devices_->byToken(token);
    if (!d) return std::nullopt;
    return CallerDevice{d->id, d->name, d->platform.value_or("")};
  };
  deps.ownHosts = [] {
    auto hosts = machineHostNames();
    auto lan = lanAddressesNow();
    hosts.insert(hosts.end(), lan.begin(), lan.end());
    return hosts;
  };
  deps.push = push_.get();
  addHealthDeps(deps);
  deps.sync = sync_.get();
  deps.logTail = [this](std::size_t n) {
    Json lines = Json::array();
    for (const auto& line : log_->tail(n)) lines.push_back(line.toJson());
    return lines;
  };
  if (power_)
    deps.power = [this](std::string action) -> asio::awaitable<std::optional<std::string>> {
      co_return co_await power_->run(std::move(action));
    };
  deps.hubId = [this]() -> std::optional<std::string> {
    if (!identity_) return std::nullopt;
    return identity_->hubId;
  };
  deps.factoryReset = [this] { asio::co_spawn(io_, factoryReset(), asio::detached); };
  deps.backupStateDir = config_.stateDirectory;
  addCameraDeps(deps);
  addLiveDeps(deps);
  addRecordingDeps(deps);
  addPairingDeps(deps);
  if (remote_) deps.remote = remoteRoutes(*remote_, push_.get());
  addWallDeps(deps);
  addStorageDeps(deps);
}

// The health answer's sources.
void HubDaemon::addHealthDeps(RouterDeps& deps) {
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
  auto tools = std::make_shared<Recent<HostTools>>();
  auto readTools = [tools]() -> const HostTools& {
    return tools->stale() ? tools->keep(HostTools::read()) : *tools->value;
  };
  health.tools = [readTools]() -> asio::awaitable<std::optional<Json>> { co_return Json(readTools().toJson()); };
  health.warnings = [readTools]() -> asio::awaitable<std::optional<Json>> {
    auto warnings = ffmpegWarnings(readTools());
    if (warnings.empty()) co_return std::nullopt;
    co_return Json(warnings);
  };
  health.lastRun = [this]() -> asio::awaitable<std::optional<Json>> {
    if (!lastRun_) co_return std::nullopt;
    co_return lastRun_->toJson();
  };
  health.claimable = [this] { return firstClaimOpen(); };
  health.pinSet = [this] { return browserPin_->isSet(); };
  // The machine's model and memory do not change while the hub runs: read at the first ask.
  health.hardware = []() -> asio::awaitable<std::optional<Json>> {
    static const std::optional<std::string> model = boardModel();
    if (model) co_return Json(*model);
    co_return std::nullopt;
  };
  health.memoryGb = []() -> asio::awaitable<std::optional<Json>> {
    static const std::optional<int> gb = totalMemoryGb();
    if (gb) co_return Json(*gb);
    co_return std::nullopt;
  };
  auto board = std::make_shared<Recent<Json>>();
  health.board = [board]() -> asio::awaitable<std::optional<Json>> {
    // The firmware's throttle file is searched for once per process, at the first ask.
    static const std::optional<std::string> throttleFile = findThrottledFile("/sys/devices/platform", 3);
    if (board->stale())
      board->keep(BoardHealth::read(hostProfiles().identity().temperatureSensor, throttleFile).toJson());
    if (board->value->empty()) co_return std::nullopt;
    co_return *board->value;
  };
  health.host = []() -> asio::awaitable<std::optional<Json>> {
    auto profile = hostProfiles().ready();
    if (!profile) co_return std::nullopt;
    co_return profile->toHealthJson(hostProfiles().measurements());
  };
  health.accelerator = [this]() -> asio::awaitable<std::optional<Json>> {
    if (!accelerator_) co_return std::nullopt;
    co_return accelerator_->toJson();
  };
  auto addresses = std::make_shared<Recent<std::vector<std::string>>>();
  health.addresses = [this, addresses]() -> asio::awaitable<std::optional<Json>> {
    if (addresses->stale()) addresses->keep(co_await lanAddresses());
    if (addresses->value->empty()) co_return std::nullopt;
    co_return Json(*addresses->value);
  };
  health.media = [this]() -> asio::awaitable<std::optional<Json>> { co_return media_->toJson(); };
  health.update = [this]() -> asio::awaitable<std::optional<Json>> { co_return update_->toJson(); };
  health.discovery = [this]() -> asio::awaitable<std::optional<Json>> { co_return Json(advertiser_->mode()); };
  health.remote = [this]() -> asio::awaitable<std::optional<Json>> {
    if (!remote_) co_return std::nullopt;
    co_return Json(remote_->toJson());
  };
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
}

// The camera routes: the camera service, the sign-in watch, the clock keeper, the maker clients and the networks.
void HubDaemon::addCameraDeps(RouterDeps& deps) {
  deps.cameras = cameraService_.get();
  deps.cameraHeld = [this](const nv::Camera& camera) { return signInWatch_->holdsBack(camera); };
  deps.clockKeeper = clockKeeper_.get();
  deps.vendorSessions = vendorSessions_.get();
  deps.suspectSignIn = [this](const nv::Camera& camera, std::string reason) {
    asio::co_spawn(io_, signInWatch_->suspect(camera, std::move(reason)), asio::detached);
  };
  deps.network = network_.get();
  deps.interfaces = [] {
    Json list = Json::array();
    for (const auto& i : hubInterfaces()) list.push_back(i.toJson());
    return list;
  };
}

// The live routes and the HLS proxy over the media engine.
void HubDaemon::addLiveDeps(RouterDeps& deps) {
  deps.liveHls = hlsProxy({config_.go2rtcPorts.api,
                           [this](std::string_view name) { return hasLiveStream(cameraRepository_->list(), name); }});
  deps.liveGroup = liveApiRouter({[this] { return cameraRepository_->list(); },
                                  engine_.get(),
                                  media_.get(),
                                  {},
                                  {},
                                  {},
                                  [this](const std::string& s) { reportFailedStill(s); }});
}

// The recordings and clips groups over the recording service, and the events group over the event log and motion.
void HubDaemon::addRecordingDeps(RouterDeps& deps) {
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
    deps.clipsGroup = clipsApiRouter({cameraService_.get(), segments_.get(), recording_.get(), recordingSettings_.get(),
                                      [this] { return recording_->root(); }});
  }
  deps.eventsGroup = eventsRouter([this] { return recordingsRoot(); }, *eventLog_, *motion_);
}

// The pairing and sign-in groups over the devices, the sessions and the hub identity.
void HubDaemon::addPairingDeps(RouterDeps& deps) {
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
  // Unpairing a device rotates the restream account, so a copied password stops working.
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
}

// The TV-language routes and the walls group over the wall code.
void HubDaemon::addWallDeps(RouterDeps& deps) {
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
}

// The clock and update routes, the storage group and the storage status.
void HubDaemon::addStorageDeps(RouterDeps& deps) {
  {
    TimeRoutes time = timeRoutes(*time_);
    deps.timeGet = std::move(time.status);
    deps.timeZones = std::move(time.zones);
    deps.timePut = std::move(time.set);
    UpdateRoutes update = updateRoutes(*update_);
    deps.updateGet = std::move(update.status);
    deps.updateCheck = std::move(update.check);
    deps.updateStage = std::move(update.stage);
    StorageApiDeps storage;
    storage.hubId = [this]() -> std::optional<std::string> {
      if (!identity_) return std::nullopt;
      return identity_->hubId;
    };
    storage.relocate = [this](std::string path) { return relocateRecordings(std::move(path)); };
    storage.currentDirectory = [this] { return recording_->root(); };
    storage.settings = recordingSettings_.get();
    storage.stateDirectory = config_.stateDirectory;
    storage.hostname = [] { return machineHostName(); };
    storage.files = storageHostFiles();
    storage.hostDiskRoutes = [this](Router& router, AdoptMount adoptMount) {
      HostDiskSetupOptions options;
      options.stateDirectory = config_.stateDirectory;
      options.containerKind = [] { return containerKind(storageHostFiles()); };
      options.adoptMount = [adoptMount](std::string mountpoint) -> asio::awaitable<AdoptResult> {
        const PartitionUse use = co_await adoptMount(std::move(mountpoint));
        co_return AdoptResult{use.directory, use.refusal};
      };
      shortenHostDiskLimitsForTests(options);
      hostDisk_ = std::make_unique<HostDiskSetup>(io_.get_executor(), std::move(options));
      hostDiskRouter(router, *hostDisk_);
    };
    deps.storageGroup = storageRouter(std::move(storage));
    StorageStatusDeps status;
    status.recordingDirectory = [this] { return recording_->root(); };
    status.stateDirectory = config_.stateDirectory;
    status.files = storageHostFiles();
    status.lastRun = [this]() -> std::optional<Json> {
      if (!lastRun_ || !lastRun_->machineWentDown()) return std::nullopt;
      return lastRun_->toJson();
    };
    status.power = []() -> std::optional<Json> {
      static const std::optional<std::string> throttleFile = findThrottledFile("/sys/devices/platform", 3);
      const BoardHealth board = BoardHealth::read(hostProfiles().identity().temperatureSensor, throttleFile);
      if (!board.underVoltage) return std::nullopt;
      Json power = Json::object();
      power["underVoltage"] = *board.underVoltage;
      if (board.underVoltageNow) power["underVoltageNow"] = *board.underVoltageNow;
      return power;
    };
    deps.storageStatus = storageStatusRoute(std::move(status));
  }
}

}  // namespace kep
