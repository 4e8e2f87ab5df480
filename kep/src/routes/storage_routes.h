#pragma once
// The storage routes under /api/v1/storage (the host-disk routes, the share routes, then the disk routes) and
// the storage status route GET /api/v1/system/storage.

#include <functional>
#include <optional>
#include <string>

#include "api/router.h"
#include "platform/mount_table.h"
#include "platform/storage_location.h"

namespace kep {

class RecordingRepository;
struct LastRun;

// Makes a mounted folder's "footage" subfolder the recording location (the host-disk setup's adoption).
using AdoptMount = std::function<boost::asio::awaitable<PartitionUse>(std::string mountedPath)>;

struct StorageApiDeps {
  std::function<std::optional<std::string>()> hubId;
  // HubDaemon::relocateRecordings: the write probe, the boot-disk refusal and the footage-folder marker.
  Relocate relocate;
  // The directory recordings go to now.
  std::function<std::string()> currentDirectory;
  RecordingRepository* settings = nullptr;
  std::string stateDirectory;
  std::function<std::string()> hostname;
  // The machine's files the storage code reads (mount table, container probes).
  HostFiles files;
  // Registers the host-disk routes on the storage router before its share and disk routes.
  std::function<void(Router& router, AdoptMount adoptMount)> hostDiskRoutes;
};

GroupHandler storageRouter(StorageApiDeps deps);

struct StorageStatusDeps {
  std::function<std::string()> recordingDirectory;
  std::string stateDirectory;
  std::function<std::optional<nlohmann::ordered_json>()> lastRun;  // only when the machine went down
  std::function<std::optional<nlohmann::ordered_json>()> power;    // the under-voltage flags when known
  HostFiles files;
};

// GET /api/v1/system/storage.
Handler storageStatusRoute(StorageStatusDeps deps);

// The group at /api/v1/storage.
void addStorageRoutes(Router& router, StorageApiDeps deps);
// GET /api/v1/system/storage.
void addStorageStatusRoute(Router& router, StorageStatusDeps deps);

}  // namespace kep
