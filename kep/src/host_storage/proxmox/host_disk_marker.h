#pragma once
// The marker that carries a pending container restart across the end of the process, and the step of the start
// that finishes the setup from it once the volume is mounted.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host_storage/proxmox/proxmox_client.h"

namespace kep {

struct HostDiskMarker {
  using Time = std::chrono::sys_time<std::chrono::microseconds>;
  std::string phase = "restarting";
  std::string kind = "proxmox";
  std::string node;
  std::int64_t id = 0;
  std::string storage, key, volume;
  std::string mountpoint = "/mnt/recordings";
  std::optional<std::string> replaced;
  Time startedAt{};
  std::optional<std::string> message, directory;
  std::optional<Time> finishedAt;

  static std::optional<HostDiskMarker> read(const std::string& stateDirectory);
  // Through "host-disk-setup.json.part", so a reader never sees half a file; false when it could not be written.
  bool write(const std::string& stateDirectory) const;
  static void remove(const std::string& stateDirectory);
  HostDiskMarker finished(Time at, std::optional<std::string> dir, std::string text, bool succeeded) const;
  PveJson toJson() const;
  static std::optional<HostDiskMarker> fromJson(const PveJson& j);
};

inline constexpr const char* kHostDiskMarkerFile = "host-disk-setup.json";

// Whether something is mounted exactly at `path` by the mount table; false when the table cannot be read.
bool isMountedAt(const std::string& path, const std::string& mountsFile = "/proc/self/mounts");

// What making a mounted folder the recording location gave: the new directory, or the refusal.
struct AdoptResult {
  std::optional<std::string> directory;
  std::optional<std::string> refusal;
};
using HostAdoptMount = std::function<boost::asio::awaitable<AdoptResult>(std::string)>;

struct FinishOptions {
  std::function<HostDiskMarker::Time()> now;
  std::string mountsFile = "/proc/self/mounts";
};

// Run once at start: finishes a setup that waited for a container restart; returns the sentence it logged.
boost::asio::awaitable<std::string> finishHostDiskSetup(HostAdoptMount adopt, std::string stateDirectory,
                                                        FinishOptions options = {});

}  // namespace kep
