#include "daemon/hub_daemon.h"
#include "daemon/hub_daemon_detail.h"
#include "http/json_text.h"

// The route table and what its rows are built from.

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

// The hub's own host names and its LAN addresses now.
std::vector<std::string> ownHostsNow() {
  auto hosts = machineHostNames();
  auto lan = lanAddressesNow();
  hosts.insert(hosts.end(), lan.begin(), lan.end());
  return hosts;
}

// A member read afresh for every answer (none leaves it out), its text written again only when the value changed.
HealthMember keptMember(std::function<std::optional<Json>()> read) {
  return [kept = std::make_shared<KeptJsonText>(), read = std::move(read)](std::string& out) {
    std::optional<Json> value = read();
    if (!value) return false;
    kept->append(out, std::move(*value));
    return true;
  };
}

// The members that read the machine itself (its tools, model, memory, board and host profile), kept as text.
void machineHealthMembers(HealthSources& health) {
  // The tools and their warnings, read at most once a second.
  struct ToolsAnswer {
    Recent<HostTools> tools;
    std::string text, warnings;
  };
  auto tools = std::make_shared<ToolsAnswer>();
  auto readTools = [tools]() -> const ToolsAnswer& {
    if (tools->tools.stale()) {
      const HostTools& read = tools->tools.keep(HostTools::read());
      tools->text.clear();
      writeJsonTree(tools->text, read.toJson());
      tools->warnings.clear();
      if (auto warnings = ffmpegWarnings(read); !warnings.empty()) writeJsonTree(tools->warnings, Json(warnings));
    }
    return *tools;
  };
  health.tools = [readTools](std::string& out) {
    out += readTools().text;
    return true;
  };
  health.warnings = [readTools](std::string& out) {
    const std::string& warnings = readTools().warnings;
    out += warnings;
    return !warnings.empty();
  };
  // The machine's model and memory do not change while the hub runs: read at the first ask.
  health.hardware = [](std::string& out) {
    static const std::optional<std::string> model = boardModel();
    if (!model) return false;
    writeJsonString(out, *model);
    return true;
  };
  health.memoryGb = [](std::string& out) {
    static const std::optional<int> gb = totalMemoryGb();
    if (!gb) return false;
    writeJsonInteger(out, *gb);
    return true;
  };
  auto board = std::make_shared<Recent<std::string>>();
  health.board = [board](std::string& out) {
    // The firmware's throttle file is searched for once per process, at the first ask.
    static const std::optional<std::string> throttleFile = findThrottledFile("/sys/devices/platform", 3);
    if (board->stale()) {
      const Json read = BoardHealth::read(hostProfiles().identity().temperatureSensor, throttleFile).toJson();
      std::string text;
      if (!read.empty()) writeJsonTree(text, read);
      board->keep(std::move(text));
    }
    out += *board->value;
    return !board->value->empty();
  };
  // The profile's answer is the largest member: made again when the profile or its measurements changed, or
  // after a second (it shows the load now).
  struct HostAnswer {
    std::shared_ptr<const HostProfile> profile;
    std::uint64_t measured = 0;
    Recent<std::string> text;
  };
  auto host = std::make_shared<HostAnswer>();
  health.host = [host](std::string& out) {
    auto profile = hostProfiles().ready();
    if (!profile) return false;
    const HostMeasurements& measured = hostProfiles().measurements();
    if (host->text.stale() || host->profile != profile || host->measured != measured.revision()) {
      std::string text;
      writeJsonTree(text, profile->toHealthJson(measured));
      host->text.keep(std::move(text));
      host->profile = profile;
      host->measured = measured.revision();
    }
    out += *host->text.value;
    return true;
  };
}

}  // namespace

// The route table: one row per run of an area's routes, in the order that decides the first match (an area
// whose routes sit apart in that order has a row at each of its places).
Router HubDaemon::routeTable() {
  Router router;
  addHealthRoute(router, healthSources());
  addTvLanguageRoutes(router, tvLanguageDeps());
  if (remote_) addRemoteRoutes(router, *remote_, push_.get());
  addLiveHlsRoutes(router, {config_.go2rtcPorts.api,
                            [this](std::string_view name) { return hasLiveStream(cameraRepository_->list(), name); }});
  addEventsRoutes(
      router, [this] { return recordingsRoot(); }, *eventLog_, *motion_);
  addSyncRoutes(router, *sync_, push_.get());
  addPushRoute(router, *push_);
  addMaintenanceRoutes(router, *time_, *update_);
  addBackupRoute(router, config_.stateDirectory);
  if (power_)
    addPowerRoutes(router, [this](std::string action) -> asio::awaitable<std::optional<std::string>> {
      co_return co_await power_->run(std::move(action));
    });
  addResetRoute(
      router, [this] { return hubIdNow(); }, [this] { asio::co_spawn(io_, factoryReset(), asio::detached); });
  addRecordingsRoutes(router, recordingsDeps());
  addStorageRoutes(router, storageDeps());
  addClipsRoutes(router, {cameraService_.get(), segments_.get(), recording_.get(), recordingSettings_.get(),
                          [this] { return recording_->root(); }});
  addWallsRoutes(router, wallsDeps());
  addStorageStatusRoute(router, storageStatusDeps());
  addLogRoute(router, [this](std::size_t n) {
    Json lines = Json::array();
    for (const auto& line : log_->tail(n)) lines.push_back(line.toJson());
    return lines;
  });
  addPairingRoutes(router, pairingDeps());
  addLoginRoutes(router, loginDeps());
  addCamerasRoutes(router, camerasDeps());
  addLiveRoutes(router, liveDeps());
  addWebFileRoutes(router);
  return router;
}

// Token authentication: the paired devices, and the hub's own names and addresses.
TokenAuthOptions HubDaemon::authOptions() {
  TokenAuthOptions auth;
  auth.lookup = [this](std::string_view token) -> std::optional<CallerDevice> {
    const PairedDevice* d = devices_->findByToken(token);
    if (!d) return std::nullopt;
    return CallerDevice{d->id, d->name, d->platform.value_or("")};
  };
  auth.ownHosts = ownHostsNow;
  return auth;
}

std::optional<std::string> HubDaemon::hubIdNow() const {
  if (!identity_) return std::nullopt;
  return identity_->hubId;
}

// A pairing code or a sign-in link names only addresses the server answers on.
asio::awaitable<std::vector<std::string>> HubDaemon::listeningLanAddresses() {
  co_return listeningAddresses(config_.address, co_await lanAddresses());
}

// The health answer's sources. Each member hands over its text: what seldom changes is kept as text, made again
// when the value read afresh differs, and what is kept for a second is kept as text for that second.
HealthSources HubDaemon::healthSources() {
  HealthSources health;
  health.hostname = [] { return machineHostName(); };
  health.uptime = [this] { return uptime(); };
  health.hubId = [this]() -> std::optional<std::string_view> {
    if (!identity_) return std::nullopt;
    return std::string_view(identity_->hubId);
  };
  health.fingerprint = [this]() -> std::optional<std::string_view> {
    if (!identity_) return std::nullopt;
    return std::string_view(identity_->fingerprint);
  };
  health.paired = [this] { return devices_->count(); };
  health.renewDue = [this](std::string_view id) {
    auto d = devices_->byId(id);
    return d && d->renewDue(dbNow());
  };
  // The previous run's end is read once, at the start: its text is made once.
  struct LastRunAnswer {
    std::shared_ptr<const LastRun> of;
    std::string text;
  };
  auto lastRun = std::make_shared<LastRunAnswer>();
  health.lastRun = [this, lastRun](std::string& out) {
    if (!lastRun_) return false;
    if (lastRun->of != lastRun_) {
      lastRun->text.clear();
      writeJsonTree(lastRun->text, lastRun_->toJson());
      lastRun->of = lastRun_;
    }
    out += lastRun->text;
    return true;
  };
  health.claimable = [this] { return firstClaimOpen(); };
  health.pinSet = [this] { return browserPin_->isSet(); };
  machineHealthMembers(health);
  health.accelerator = keptMember([this]() -> std::optional<Json> {
    if (!accelerator_) return std::nullopt;
    return accelerator_->toJson();
  });
  // The LAN addresses are read at most once a second; that read waits, so it is done before the answer is written.
  auto addresses = std::make_shared<Recent<std::string>>();
  health.refresh = [this, addresses]() -> std::optional<asio::awaitable<void>> {
    if (!addresses->stale()) return std::nullopt;
    return [](HubDaemon* self, std::shared_ptr<Recent<std::string>> kept) -> asio::awaitable<void> {
      const std::vector<std::string> read = co_await self->lanAddresses();
      std::string text;
      if (!read.empty()) writeJsonTree(text, Json(read));
      kept->keep(std::move(text));
    }(this, addresses);
  };
  health.addresses = [addresses](std::string& out) {
    if (!addresses->value || addresses->value->empty()) return false;
    out += *addresses->value;
    return true;
  };
  health.media = keptMember([this]() -> std::optional<Json> { return media_->toJson(); });
  health.update = keptMember([this]() -> std::optional<Json> { return update_->toJson(); });
  health.discovery = [this](std::string& out) {
    writeJsonString(out, advertiser_->mode());
    return true;
  };
  health.remote = keptMember([this]() -> std::optional<Json> {
    if (!remote_) return std::nullopt;
    return remote_->toJson();
  });
  health.tv = keptMember([this]() -> std::optional<Json> { return tvLanguage_->toJson(); });
  health.wall = keptMember([this, file = std::make_shared<WallHealthFile>()]() -> std::optional<Json> {
    auto report = file->read(wallRenderer_->documentPath());
    if (!report) return std::nullopt;
    std::optional<int> expected;
    std::string family;
    if (auto profile = hostProfiles().ready()) {
      expected = profile->family.family.knobs.wallTiles;
      family = profile->family.family.description;
    }
    return report->toJson(expected, family);
  });
  return health;
}

// The camera routes: the camera service, the sign-in watch, the clock keeper, the maker clients and the networks.
CamerasRouterDeps HubDaemon::camerasDeps() {
  CamerasRouterDeps cameras;
  cameras.cameras = cameraService_.get();
  cameras.holdsBack = [this](const nv::Camera& camera) { return signInWatch_->holdsBack(camera); };
  cameras.clocks = clockKeeper_.get();
  cameras.network = network_.get();
  cameras.interfaces = [] {
    Json list = Json::array();
    for (const auto& i : hubInterfaces()) list.push_back(i.toJson());
    return list;
  };
  cameras.vendorSessions = vendorSessions_.get();
  cameras.suspectSignIn = [this](const nv::Camera& camera, std::string reason) {
    asio::co_spawn(io_, signInWatch_->suspect(camera, std::move(reason)), asio::detached);
  };
  return cameras;
}

// The live group over the media engine.
LiveApiDeps HubDaemon::liveDeps() {
  return {[this] { return cameraRepository_->list(); },          engine_.get(), media_.get(), {}, {}, {},
          [this](const std::string& s) { reportFailedStill(s); }};
}

// The recordings group over the recording service.
RecordingsApiDeps HubDaemon::recordingsDeps() {
  RecordingsApiDeps recordings;
  recordings.cameras = cameraService_.get();
  recordings.gapLog = gapLog_.get();
  recordings.segments = segments_.get();
  recordings.recording = recording_.get();
  recordings.settings = recordingSettings_.get();
  recordings.apply = [this]() -> asio::awaitable<void> { co_await applyRecording(); };
  recordings.relocate = [this](std::string path) { return relocateRecordings(std::move(path)); };
  return recordings;
}

// The pairing group over the devices, the sessions and the hub identity.
PairingApiDeps HubDaemon::pairingDeps() {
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
  pairing.lanAddresses = [this] { return listeningLanAddresses(); };
  return pairing;
}

// The sign-in group over the devices, the sessions, the browser PIN and the hub identity.
LoginApiDeps HubDaemon::loginDeps() {
  LoginApiDeps login;
  login.devices = devices_.get();
  login.logins = loginSessions_.get();
  login.pin = browserPin_.get();
  login.hubId = identity_->hubId;
  login.fingerprint = identity_->fingerprint;
  login.port = config_.port;
  // The first browser that signs in ends the setup phase, as the first paired phone does.
  login.onSignedIn = [this] {
    if (setupToken_) setupToken_->spend();
    hubClaim_->claim();
    refreshWall();
  };
  login.ownHosts = ownHostsNow;
  login.lanAddresses = [this] { return listeningLanAddresses(); };
  return login;
}

// The TV-language routes over the TV language and the devices.
TvLanguageApiDeps HubDaemon::tvLanguageDeps() {
  return {tvLanguage_.get(), [this](const std::string& id) {
            auto d = devices_->byId(id);
            return d && !d->revoked && !d->isExpired(dbNow());
          }};
}

// The walls group over the wall code.
WallsApiDeps HubDaemon::wallsDeps() {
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
  return walls;
}

// The storage group over the recording location, the host's files and the host-disk setup.
StorageApiDeps HubDaemon::storageDeps() {
  StorageApiDeps storage;
  storage.hubId = [this] { return hubIdNow(); };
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
  return storage;
}

// The storage status over the recording directory, the last run and the board's power flags.
StorageStatusDeps HubDaemon::storageStatusDeps() {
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
  return status;
}

}  // namespace kep
