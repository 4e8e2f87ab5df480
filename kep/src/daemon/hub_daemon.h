#pragma once
// The running hub: one object that owns every service for the life of the process, builds them in a fixed
// order, starts them, and takes them down again. Everything runs on the one event loop it is given.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/hub_config.h"
#include "http/http_types.h"
#include "state/state_lock.h"

// cameras, motion and events
#include "events/event_log.h"
#include "events/motion_service.h"
#include "vendor/vendor_sessions.h"
// media engine, live view and recording
#include "media/go2rtc_client.h"
#include "media/go2rtc_supervisor.h"
#include "recording/recording_service.h"
// devices, pairing and remote access
#include "pair/browser_pin.h"
#include "pair/login_sessions.h"
#include "pair/pairing_session.h"
#include "remote/remote_keys.h"
#include "remote/remote_service.h"
// TV wall
#include "walls/tv_card.h"
#include "walls/tv_language.h"
#include "walls/wall_renderer.h"
#include "walls/wall_repository.h"
// storage, backup and maintenance
#include "nv_core/clock/posix_time_zone.h"
#include "system/time_service.h"
#include "update/update_service.h"
#include "host_storage/proxmox/host_disk_setup.h"
// host platform
#include "accel/accelerator.h"
#include "platform/service_manager.h"

namespace boost::asio {
class io_context;
}

namespace kep {

class HubLog;
class PushHub;
class HubDatabase;
class CameraRepository;
class CameraService;
class SignInWatch;
class DeviceRepository;
class RecordingRepository;
class NetworkRepository;
class SyncStore;
class HttpServer;
struct HubIdentity;
class Router;
struct TokenAuthOptions;
struct HealthSources;
struct TvLanguageApiDeps;
struct RecordingsApiDeps;
struct StorageApiDeps;
struct WallsApiDeps;
struct StorageStatusDeps;
struct PairingApiDeps;
struct LoginApiDeps;
struct CamerasRouterDeps;
struct LiveApiDeps;
class HubHeartbeat;
struct LastRun;
class PowerOps;
class FfmpegCheck;
class HubAdvertiser;
class ClockKeeper;
class CapabilityBackfill;

class HubDaemon {
 public:
  // Ends the process with a code once the loop is left (the entry owns the loop).
  using ExitProcess = std::function<void(int code)>;

  // Opens the database and builds every service; starts nothing. Throws what the database open throws.
  HubDaemon(boost::asio::io_context& io, HubConfig config, bool advertise, std::shared_ptr<HubLog> log,
            ExitProcess exitProcess);
  ~HubDaemon();
  HubDaemon(const HubDaemon&) = delete;
  HubDaemon& operator=(const HubDaemon&) = delete;

  // Brings the hub up; throws when a step that must succeed fails (the caller reports it and exits 1).
  boost::asio::awaitable<void> start();
  // Takes the hub down in order; every step is guarded, and a second call while one runs does nothing.
  boost::asio::awaitable<void> stop();
  // Stops, wipes the state and the hub's recordings, and ends the process with 0.
  boost::asio::awaitable<void> factoryReset();

  // The SIGINT and SIGTERM subscriptions, made before the daemon is built so that a signal during the build is
  // kept rather than ending the process.
  static std::vector<std::unique_ptr<boost::asio::signal_set>> subscribeSignals(boost::asio::io_context& io);
  // SIGINT and SIGTERM run the stop and end the process with 0; the daemon keeps the subscriptions.
  void watchSignals(std::vector<std::unique_ptr<boost::asio::signal_set>> subscriptions);

  // The bound port, 0 before the server is up.
  std::uint16_t boundPort() const;
  bool started() const { return server_ != nullptr; }
  bool stopping() const { return stopping_; }

 private:
  // The steps of the build, in its order (the constructor reads as the list of them).
  void lockStateFolder();
  void buildLoopServices();
  void openRepositories();
  void buildRecordingService(const std::string& recordingsRootAtStart);
  void buildSystemServices();
  void buildWall();
  void prepareClips(const std::string& recordingsRootAtStart);
  void buildEventServices();
  void wireWallAndRecording();
  void wireMotionAndEvents();
  void wireCamerasAndMedia();
  void buildClockKeeper();
  // The steps of the start, in its order (start() reads as the list of them).
  void loadCameraDatabase();
  boost::asio::awaitable<void> recoverRecordingLocation();
  void prepareStateDirectory();
  void loadIdentity();
  boost::asio::awaitable<bool> endOldBrowserSessions();
  Handler buildHandler();
  void startServer(const Handler& handler);
  void startEventStillsWalk();
  void startHostProfile();
  boost::asio::awaitable<void> reconcileCameras();
  void logListening();
  boost::asio::awaitable<void> reconcileRecordingIndex();
  void startCapabilityBackfill();
  // The route table, and what its rows and the token stage are built from.
  Router routeTable();
  TokenAuthOptions authOptions();
  HealthSources healthSources();
  TvLanguageApiDeps tvLanguageDeps();
  RecordingsApiDeps recordingsDeps();
  StorageApiDeps storageDeps();
  WallsApiDeps wallsDeps();
  StorageStatusDeps storageStatusDeps();
  PairingApiDeps pairingDeps();
  LoginApiDeps loginDeps();
  CamerasRouterDeps camerasDeps();
  LiveApiDeps liveDeps();
  std::optional<std::string> hubIdNow() const;
  // The LAN addresses that the server answers on, best first.
  boost::asio::awaitable<std::vector<std::string>> listeningLanAddresses();
  std::chrono::steady_clock::duration uptime() const;
  // The recordings root in use: the recording service's when there is one, else the chosen or configured one.
  std::string recordingsRoot();
  void armHeartbeat();
  void beatOnce();
  // The hub's LAN addresses, best first.
  boost::asio::awaitable<std::vector<std::string>> lanAddresses();
  // The one-time setup links and the setup card, while no device is paired.
  boost::asio::awaitable<void> announceSetup(std::string token);
  // The hosts of the setup links: those of the ".local" name, "localhost" and the setup addresses that the
  // server answers on.
  std::vector<std::string> setupHosts() const;
  // Every 30 s while unclaimed: the setup addresses kept current.
  void armSetupQrCheck();
  boost::asio::awaitable<void> checkSetupAddresses();
  // The first owner may claim without a token: unpaired, the token unused, within the window after the start.
  bool firstClaimOpen();

  boost::asio::io_context& io_;
  ExitProcess exitProcess_;
  // The state folder's lock: taken first, released last, after everything that writes there is gone.
  std::optional<StateLock> stateLock_;

  // Fields in the order the services are described.
  std::unique_ptr<ClockKeeper> clockKeeper_;
  std::unique_ptr<CapabilityBackfill> backfill_;
  // The capabilities of a camera just added, then its clock's correction.
  boost::asio::awaitable<void> afterAdd(nv::Camera camera);
  HubConfig config_;
  std::unique_ptr<TimeService> time_;
  // The hub's own zone for the cameras: the time service's zone as a rule, else this process's offsets.
  boost::asio::awaitable<nv::PosixTimeZone> hubZone();
  std::optional<AcceleratorReport> accelerator_;
  std::unique_ptr<VendorSessions> vendorSessions_;
  std::unique_ptr<HubHeartbeat> heartbeat_;
  std::shared_ptr<const LastRun> lastRun_;
  std::unique_ptr<Go2rtcSupervisor> media_;
  std::unique_ptr<Go2rtcClient> engine_;
  void reportRefusedSignIn(const std::string& streamName, std::string_view reason);
  void reportFailedStill(const std::string& streamName);
  std::unique_ptr<CameraRepository> cameraRepository_;
  std::unique_ptr<CameraService> cameraService_;
  std::unique_ptr<DeviceRepository> devices_;
  std::unique_ptr<HubClaim> hubClaim_;
  std::unique_ptr<RecordingRepository> recordingSettings_;
  std::unique_ptr<NetworkRepository> network_;
  std::unique_ptr<SegmentIndex> segments_;
  std::unique_ptr<RecordingService> recording_;
  std::unique_ptr<GapLog> gapLog_;
  // Every stored camera's recording applied to the recorders; errors reach the caller.
  boost::asio::awaitable<void> applyRecording();
  // Recording moved to a new directory; a refusal text, or none once it records there.
  boost::asio::awaitable<std::optional<std::string>> relocateRecordings(std::string path);
  // The relocation while the hub starts: the write probe only, no boot-disk test and no marker.
  boost::asio::awaitable<std::optional<std::string>> startupRelocate(std::string path);
  std::unique_ptr<HostDiskSetup> hostDisk_;
  std::unique_ptr<EventLog> eventLog_;
  std::unique_ptr<MotionService> motion_;
  std::unique_ptr<SignInWatch> signInWatch_;
  std::unique_ptr<UpdateService> update_;
  std::unique_ptr<PushHub> push_;
  std::unique_ptr<SyncStore> sync_;
  std::unique_ptr<RemoteService> remote_;
  std::unique_ptr<WallRepository> wallRepository_;
  std::unique_ptr<TvLanguage> tvLanguage_;
  std::unique_ptr<WallRenderer> wallRenderer_;
  // A refresh started without waiting; its failure is logged by the renderer.
  void refreshWall();
  std::optional<TvCard> setupQrCard();
  std::optional<TvCard> settingUpCard();
  // The LAN addresses of at most 30 s ago; an older list is renewed in the background.
  std::vector<std::string> cachedLanAddresses();
  std::unique_ptr<boost::asio::steady_timer> wallTimer_;
  void armWallTimer();
  std::unique_ptr<boost::asio::steady_timer> heartbeatTimer_;
  std::optional<std::chrono::steady_clock::time_point> heartbeatFailureLoggedAt_;
  std::unique_ptr<SdNotify> sdNotify_;
  std::unique_ptr<SdWatchdog> watchdog_;
  // Set while the start brings the index in line with the disk; a stop waits for it (cancelled when done).
  std::unique_ptr<boost::asio::steady_timer> reconciling_;
  bool indexReconciled_ = false;
  std::unique_ptr<boost::asio::steady_timer> setupQrTimer_;
  std::unique_ptr<PairingSession> pairingSession_;
  std::unique_ptr<LoginSessions> loginSessions_;
  std::unique_ptr<BrowserPin> browserPin_;
  std::unique_ptr<HubAdvertiser> advertiser_;
  std::shared_ptr<HubLog> log_;
  std::unique_ptr<HubIdentity> identity_;
  std::optional<AdminSetupToken> setupToken_;
  std::optional<RemoteKeys> remoteKeys_;
  std::unique_ptr<HubDatabase> database_;
  bool advertise_;
  std::unique_ptr<PowerOps> power_;
  // Started with the construction, read where the start checks ffmpeg.
  std::unique_ptr<FfmpegCheck> ffmpegCheck_;
  std::unique_ptr<HttpServer> server_;
  std::string setupScheme_ = "https";
  std::vector<std::string> setupAddresses_;
  std::vector<std::string> lanAddressCache_;
  std::optional<std::chrono::steady_clock::time_point> lanAddressCacheAt_;
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  std::vector<std::unique_ptr<boost::asio::signal_set>> signalSubscriptions_;
  // The first-owner claim without a token is open for this long after the server is bound.
  std::chrono::seconds firstClaimWindow_;
  bool stopping_ = false;
  bool stopRequested_ = false;  // a signal asked for the stop; the start does not begin after it
  bool stopped_ = false;
};

}  // namespace kep
