/*
 * Keeps a running hub in step with its settings and its network: recording is applied again after
 * changes, the last-alive time is written, the setup link and TV cards follow the current
 * addresses, and signals or a factory reset end the process. The periodic work uses one-shot
 * timers that arm themselves again, on the same io context as the start and the stop. Since a stop
 * can begin at any co_await, code that resumes checks stopping_ before it arms a timer or changes
 * shared state. start() opens the way for recording by setting indexReconciled_, and stop() closes
 * the database, so whatever needs the database has to read it before that.
 */
#include "daemon/hub_daemon.h"
#include "daemon/hub_daemon_detail.h"

// Recording, the heartbeat, the setup announcements, the factory reset, the wall and the signals.

namespace kep {

using namespace daemon_detail;

asio::awaitable<void> HubDaemon::applyRecording() {
  // No recorder starts before the start has reconciled the index with the disk (a camera edit or a route may ask
  // sooner); the start applies recording itself right after, with the settings of that moment.
  if (!indexReconciled_) co_return;
  push_->publish("library", Json{{"revision", sync_->bump()}});
  recording_->setRetention(withTestFreeFloor(recordingSettings_->retentionPolicy()));
  // The enabled cameras are split in two: one whose sign-in is held back goes into signInRefused
  // and never into enabled or recordMain. With A, B and C enabled, B held back and C set to main,
  // the sets are enabled {A, C}, signInRefused {B} and recordMain {C}. An id in the settings
  // without a camera in the list drops out.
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
  // The last three arguments are all sets of strings, so a swapped pair would still compile. The
  // camera list is moved away here, which is why it is read anew for the motion watches.
  co_await recording_->apply(std::move(cameras), std::move(signInRefused), std::move(recordMain), std::move(enabled));
  // After the apply: the motion watches and the wall follow the cameras.
  std::vector<nv::Camera> watched = cameraService_->list();
  co_await motion_->sync(std::move(watched));
  refreshWall();
}

asio::awaitable<std::optional<std::string>> HubDaemon::relocateRecordings(std::string path) {
  // The callback lets the move apply recording again through this daemon, so the same index gate
  // holds there. Before the identity is loaded the hub id is passed as an empty string.
  RelocationContext context{*recording_,
                            *recordingSettings_,
                            config_.stateDirectory,
                            identity_ ? identity_->hubId : std::string(),
                            config_.recordOnBootDevice,
                            [this]() -> asio::awaitable<void> { co_await applyRecording(); }};
  std::optional<std::string> refusal = co_await kep::relocateRecordings(std::move(context), std::move(path));
  co_return refusal;
}

// The variant for the start, handed to the disk and share recovery. It returns nothing on success
// and a sentence on refusal, and it leaves applyRecording to the start, which runs it once the
// index is reconciled.
asio::awaitable<std::optional<std::string>> HubDaemon::startupRelocate(std::string path) {
  std::optional<std::string> refusal;
  FootageIo probe;
  const std::optional<std::string> error = co_await probe.probeWritable(path);
  if (error) {
    refusal = "cannot write there: " + *error;
    co_return refusal;
  }
  // Stored only after the write probe passed, so a folder that cannot be written leaves the
  // earlier setting as it was.
  recordingSettings_->setDirectory(path);
  co_await recording_->relocate(path);
  co_return refusal;
}

std::string HubDaemon::recordingsRoot() {
  if (recording_) return recording_->root();
  if (database_->isOpen())
    if (auto chosen = recordingSettings_->directory()) return *chosen;
  return config_.recordingsDirectory();
}

void HubDaemon::beatOnce() {
  try {
    heartbeat_->beat(dbNow());
    // A beat that succeeds clears the mark, so the first failure of a later outage is logged at
    // once instead of falling under the limit of the earlier one.
    heartbeatFailureLoggedAt_.reset();
  } catch (const std::exception& e) {
    // A locked or failing database must not end the timer; say so at most once a minute and try again.
    const auto now = std::chrono::steady_clock::now();
    if (!heartbeatFailureLoggedAt_ || now - *heartbeatFailureLoggedAt_ >= kHeartbeatFailureLogEvery) {
      heartbeatFailureLoggedAt_ = now;
      log(std::string("heartbeat: could not write the last-alive time (") + e.what() +
          "); trying again at the next beat");
    }
  }
}

void HubDaemon::armHeartbeat() {
  if (!heartbeatTimer_) heartbeatTimer_ = std::make_unique<asio::steady_timer>(io_);
  heartbeatTimer_->expires_after(kHeartbeatPeriod);
  heartbeatTimer_->async_wait([this](const boost::system::error_code& ec) {
    // Cancelling a timer whose wait has already completed gives no error code, so stopping_ is
    // checked too; otherwise the handler would beat and make a new timer after stop() had dropped
    // the old one.
    if (ec || stopping_) return;
    beatOnce();
    armHeartbeat();
  });
}

asio::awaitable<std::vector<std::string>> HubDaemon::lanAddresses() { co_return co_await kep::lanAddresses(); }

// True from the start until firstClaimWindow_ has passed, while the setup token is unused and no
// device is paired. stop() resets startedAt_, which closes it as well.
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
  // A missing token counts as claimed, and then the database is not asked at all.
  bool claimed = !setupToken_ || setupToken_->used();
  try {
    claimed = claimed || devices_->count() > 0;
  } catch (const std::exception&) {
    // A database locked by another program: asked again at the next tick.
  }
  if (claimed) {
    // Nothing arms the timer again on this path, so the address checks end with the first claim
    // seen.
    setupQrTimer_.reset();
    co_return;
  }
  auto addresses = listeningAddresses(config_.address, co_await lanAddresses());
  // The address lookup suspends, and a stop in the meantime drops the timer; arming it again would
  // bring it back.
  if (stopping_ || !setupQrTimer_) co_return;
  // The joined text also compares the order: the same two addresses swapped count as a change.
  // That matters because the first one becomes the host of the QR link.
  if (nv::text::join(addresses, ",") != nv::text::join(setupAddresses_, ",")) {
    setupAddresses_ = std::move(addresses);
    log("setup QR: addresses changed to " + nv::text::join(setupAddresses_, ", "));
    // The setup card on the TV shows the new addresses.
    refreshWall();
  }
  armSetupQrCheck();
}

asio::awaitable<void> HubDaemon::announceSetup(std::string token) {
  setupScheme_ = config_.tls ? "https" : "http";
  setupAddresses_ = listeningAddresses(config_.address, co_await lanAddresses());
  if (stopping_) co_return;
  log("setup QR: " + (setupAddresses_.empty() ? std::string("no address yet, so no QR")
                                              : "addresses " + nv::text::join(setupAddresses_, ", ")));
  // Armed even when no address was found, so a network that comes up later still gets its QR card.
  armSetupQrCheck();
  // The setup card on the TV while no device is paired.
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
  const std::filesystem::path stateDir = config_.stateDirectory;
  // The root, the cameras and the segments are read before stop() closes the database. A list that
  // cannot be read is logged and the reset goes on with that list empty.
  const std::string root = recordingsRoot();
  std::vector<std::string> cameraKeys;
  try {
    for (const auto& camera : cameraRepository_->list()) cameraKeys.push_back(camera.id());
  } catch (const std::exception& e) {
    log(std::string("reset: could not list the cameras (") + e.what() + ")");
  }
  std::vector<std::string> segmentPaths;
  // The index's footage paths tell which folders of the recordings root are the hub's.
  try {
    for (const auto& segment : segments_->all()) segmentPaths.push_back(segment.path);
  } catch (const std::exception& e) {
    log(std::string("reset: could not list the segments (") + e.what() + ")");
  }
  const FactoryReset reset(stateDir, root, hubOwnedRecordingFolders(cameraKeys, segmentPaths));
  log("reset: wiping this hub to new (" + std::to_string(reset.targets().size()) + " item(s), recordings in " + root +
      ")");
  // The wipe has to follow the stop: until then the recorders, the heartbeat and the database may
  // still write into the folders being emptied.
  co_await stop();
  const auto failures = reset.wipe();
  if (failures.empty())
    log("reset: done; this hub starts again as new");
  else
    log("reset: done, except " + std::to_string(failures.size()) + " item(s) that would not go");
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

// Asked for by the wall renderer once announceSetup has set the scheme and the addresses. No card
// is returned once the token is used, a device is paired, or while no address is known.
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
  // Asked before the claim check on purpose of timing: the first call returns an empty list and
  // only starts the lookup, so calls made while the hub is unclaimed already fill the cache for
  // the card.
  const auto addresses = cachedLanAddresses();
  if (!hubClaim_->isClaimed()) return std::nullopt;
  // A location is chosen once one is stored or the recordings no longer lie inside the state directory.
  const std::filesystem::path state = std::filesystem::weakly_canonical(config_.stateDirectory);
  const std::filesystem::path root = std::filesystem::weakly_canonical(recordingsRoot());
  // Paths are compared component by component, not as text. With the state in /a/hub, the root
  // /a/hub/rec uses up every state component and lies inside, while /a/hub2 differs at the second
  // name and lies outside.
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
  // Stamped before the lookup finishes, so calls within the next 30 seconds start no second one. A
  // call at 31 seconds still gets the old list; the fresh one serves the calls after the lookup is
  // done.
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
    // The pointer is taken before the set is moved into signalSubscriptions_, which owns it from
    // then on and keeps it alive for the pending wait.
    auto* raw = set.get();
    signalSubscriptions_.push_back(std::move(set));
    // A signal that came while the daemon was being built was kept by its subscription and completes this wait
    // before the start has run a step.
    raw->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec || stopping_) return;
      // Set before the stop is spawned, because start() checks it first: a signal that arrives
      // ahead of the start keeps it from bringing anything up.
      stopRequested_ = true;
      // The process exits with 0 even when stop() ended in an exception, which is ignored here.
      asio::co_spawn(io_, stop(), [this](std::exception_ptr) { exitProcess_(0); });
    });
  }
}

}  // namespace kep
