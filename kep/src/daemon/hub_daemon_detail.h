#pragma once
// What the daemon's files share: their includes and the small helpers of its wiring (seams of the tests that
// can only shorten a period, logging, one guarded stop step).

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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "api/front_door.h"
#include "routes/host_disk_routes.h"
#include "http/http_server.h"
#include "http/kep_error.h"
#include "api/push_route.h"
#include "api/router.h"
#include "backup/restore_journal.h"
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
#include "state/lock_wait.h"
#include "state/device_repository.h"
#include "state/hub_database.h"
#include "state/network_repository.h"
#include "state/recording_repository.h"
#include "strings/hub_strings.h"
#include "routes/backup_routes.h"
#include "routes/cameras_routes.h"
#include "routes/system_routes.h"
#include "sync/sync_store.h"
#include "nv_core/text/text.h"

// cameras, motion and events
#include "routes/events_routes.h"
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
// media engine, live view and recording
#include "routes/live_routes.h"
#include "routes/recordings_routes.h"
#include "routes/clips_routes.h"
#include "playback/clip_stream.h"
#include "recording/recording_relocation.h"
#include "footage/gap_log.h"
#include "footage/segment_files.h"
#include "footage/segment_index.h"
#include "recording/recording_service.h"
#include "platform/host_platform.h"
// devices, pairing and remote access
#include "api/relayed_pipeline.h"
#include "routes/remote_routes.h"
#include "state/hub_settings.h"
#include "routes/login_routes.h"
#include "routes/pair_routes.h"
// TV wall
#include "routes/walls_routes.h"
#include "nv_core/pair/pairing_code.h"
#include "walls/wall_health.h"
// storage, backup and maintenance
#include "routes/maintenance_routes.h"
#include "nv_core/clock/tzif_zone.h"
#include "routes/storage_routes.h"
#include "platform/storage_location.h"
#include "platform/disk_ops.h"
// host platform
#include "host/host_profile.h"
#include "platform/mdns_advertiser.h"
#include "platform/network_interfaces.h"
#include "platform/service_manager.h"

#include "config/hub_version.h"

namespace kep::daemon_detail {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// The machine's files the storage code reads. NVHUB_TEST_HOST_FILES, a seam for tests, names a folder whose
// files stand in for the container and Proxmox probes (a test may itself run in a container), the swap areas and
// the sysfs block folder, so that a test never takes the real machine's disks for its fixture's. The mount table
// stays the process's own unless the folder holds "mounts".
inline HostFiles storageHostFiles() {
  HostFiles files;
  const char* dir = std::getenv("NVHUB_TEST_HOST_FILES");
  if (!dir || !*dir) return files;
  const std::string d(dir);
  if (std::error_code ec; std::filesystem::exists(d + "/mounts", ec)) files.mountTable = d + "/mounts";
  files.swaps = d + "/swaps";
  files.sysBlock = d + "/sys-class-block";
  files.systemdContainer = d + "/systemd-container";
  files.dockerEnv = d + "/dockerenv";
  files.podmanEnv = d + "/containerenv";
  files.initEnviron = d + "/init-environ";
  files.osRelease = d + "/osrelease";
  files.proxmoxManaged = {d + "/hosts", d + "/resolv.conf", d + "/hostname", d + "/interfaces"};
  return files;
}

constexpr auto kHeartbeatPeriod = std::chrono::seconds(60);
constexpr auto kHeartbeatFailureLogEvery = std::chrono::minutes(1);
constexpr auto kPairingOfferLife = std::chrono::seconds(600);
constexpr int kPairingTries = 5;

// 900 s; NVHUB_TEST_CLAIM_WINDOW_S, a seam for tests, can only shorten it.
inline std::chrono::seconds firstClaimWindow() {
  std::chrono::seconds window(900);
  if (const char* v = std::getenv("NVHUB_TEST_CLAIM_WINDOW_S"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 0 && *s < window.count()) window = std::chrono::seconds(*s);
  }
  return window;
}

// 30 s; NVHUB_TEST_UPDATE_IDLE_S, a seam for tests, can only shorten the update download's idle limit.
inline std::chrono::milliseconds updateIdleLimit() {
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  if (const char* v = std::getenv("NVHUB_TEST_UPDATE_IDLE_S"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 1 && *s < 30) limit = std::chrono::seconds(*s);
  }
  return limit;
}

// 600 s; NVHUB_TEST_VENDOR_REUSE_S, a seam for tests, can only shorten how long one maker sign-in is reused.
inline std::chrono::seconds vendorReuseWindow() {
  std::chrono::seconds window(600);
  if (const char* v = std::getenv("NVHUB_TEST_VENDOR_REUSE_S"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 0 && *s < window.count()) window = std::chrono::seconds(*s);
  }
  return window;
}

// 300 s; NVHUB_TEST_SEGMENT_SECONDS, a seam for tests, can only shorten it (and the sweep that indexes with it).
inline std::chrono::seconds segmentLength() {
  std::chrono::seconds length(300);
  if (const char* v = std::getenv("NVHUB_TEST_SEGMENT_SECONDS"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 2 && *s < length.count()) length = std::chrono::seconds(*s);
  }
  return length;
}

// 30 s; NVHUB_TEST_SETUP_QR_S, a seam for tests, can only shorten the setup-QR address check.
inline std::chrono::seconds setupQrPeriod() {
  std::chrono::seconds period(30);
  if (const char* v = std::getenv("NVHUB_TEST_SETUP_QR_S"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 1 && *s < period.count()) period = std::chrono::seconds(*s);
  }
  return period;
}

// 120 s; NVHUB_TEST_FOOTAGE_HOLD_S, a seam for tests, can only shorten the footage guard's hold after a stall.
inline std::chrono::seconds footageHold() {
  std::chrono::seconds hold(120);
  if (const char* v = std::getenv("NVHUB_TEST_FOOTAGE_HOLD_S"); v && *v) {
    if (auto s = parseInteger(v); s && *s >= 1 && *s < hold.count()) hold = std::chrono::seconds(*s);
  }
  return hold;
}

// 10 GB; NVHUB_TEST_MIN_FREE_BYTES, a seam for tests, can only lower the free space below which a filesystem is
// never left, so that a disk of a few megabytes can be under its reserve and still above that floor.
inline RetentionSettings withTestFreeFloor(RetentionSettings policy) {
  if (const char* v = std::getenv("NVHUB_TEST_MIN_FREE_BYTES"); v && *v) {
    if (auto b = parseInteger(v); b && *b >= 0 && *b < policy.minimumFreeBytes) policy.minimumFreeBytes = *b;
  }
  return policy;
}

// NVHUB_TEST_RECORDING_TIMERS_S, a seam for tests, can only shorten the recording service's four periods (space
// check, health sweep, cleanup and sweep) to at most that many seconds.
inline void shortenRecordingTimers(RecordingServiceOptions& ro) {
  const char* v = std::getenv("NVHUB_TEST_RECORDING_TIMERS_S");
  if (!v || !*v) return;
  auto s = parseInteger(v);
  if (!s || *s < 1) return;
  const std::chrono::milliseconds cap = std::chrono::seconds(*s);
  for (auto* period : {&ro.spacePeriod, &ro.healthPeriod, &ro.cleanupPeriod, &ro.sweepPeriod})
    *period = std::min(*period, cap);
}

// The folder of the hub's own executable, resolved; empty when it cannot be read.
inline std::filesystem::path executableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

inline std::string machineHostName() {
  auto names = machineHostNames();
  return names.empty() ? std::string() : names.front();
}

inline void log(std::string_view line) { nv::coreLog(line); }

// One stop step: a failure is logged and the stop goes on with the next step.
template <class F>
inline void guarded(std::string_view what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log("stop: " + std::string(what) + " failed: " + e.what());
  }
}

// A stop step that writes the database: another process's lock on it is waited out, as at the start.
template <class F>
inline boost::asio::awaitable<void> guardedWrite(std::string what, F step) {
  std::optional<std::string> failure;
  try {
    co_await writeOnceUnlocked(std::move(step));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log("stop: " + what + " failed: " + *failure);
}

}  // namespace kep::daemon_detail
