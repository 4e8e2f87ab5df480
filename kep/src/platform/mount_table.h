#pragma once

// What the hub can see of the file systems: the kernel's mount table, the mount that holds a path, whether the
// hub runs in a container (and a Proxmox guest), the mounts a container host handed in, and the space of a
// mount. Everything here reads; nothing changes a mount.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kep {

struct MountEntry {
  std::string source;      // octal escapes undone
  std::string mountpoint;  // octal escapes undone
  std::string fstype;      // as written
  std::set<std::string> options;
};

std::vector<MountEntry> parseMountTable(std::string_view text);
// The entry with the longest mount point that is "/", the path, or a folder above it; the earlier on a tie.
std::optional<MountEntry> mountContaining(const std::vector<MountEntry>& entries, std::string_view path);

// The files the storage code reads of the machine. The real paths are the defaults; tests hand in fixtures.
struct HostFiles {
  std::string mountTable = "/proc/self/mounts";
  std::string swaps = "/proc/swaps";
  std::string sysBlock = "/sys/class/block";
  std::string systemdContainer = "/run/systemd/container";
  std::string dockerEnv = "/.dockerenv";
  std::string podmanEnv = "/run/.containerenv";
  std::string initEnviron = "/proc/1/environ";
  std::string osRelease = "/proc/sys/kernel/osrelease";
  std::vector<std::string> proxmoxManaged{"/etc/hosts", "/etc/resolv.conf", "/etc/hostname", "/etc/network/interfaces"};
  // The hub's own `container` variable; none reads the environment.
  std::optional<std::string> ownContainer;
};

// The whole file as text; none when the file system reports an error.
std::optional<std::string> readWholeFile(const std::string& path);
// The parsed mount table; empty when it cannot be read.
std::vector<MountEntry> readMountTable(const HostFiles& files = {});

// The kind of container the hub runs in, or none on a host of its own.
std::optional<std::string> containerKind(const HostFiles& files = {});
// The sentences that point to a Proxmox host; none when nothing does.
std::optional<std::vector<std::string>> proxmoxGuestEvidence(const HostFiles& files = {});

// The limit of every outside question about space and disks.
inline constexpr std::chrono::seconds kStorageToolLimit{5};

// Total and available bytes of the file system mounted at `mountpoint` ("df -kP"), or none. The program is
// killed at the limit.
boost::asio::awaitable<std::optional<std::pair<std::int64_t, std::int64_t>>> mountSpace(
    std::string mountpoint, std::chrono::milliseconds limit = kStorageToolLimit);

// The folder under a share's mount point that this hub records into, and why it is not "footage".
struct ShareFolderChoice {
  std::string folder = "footage";
  std::optional<std::string> why;
};
using ShareFolder = std::function<boost::asio::awaitable<ShareFolderChoice>(std::string mountpoint)>;

struct HandedInMount {
  std::string mountpoint;
  std::string fstype;
  std::string source;
  std::string kind;  // "share" or "disk"
  bool selectable = false;
  std::optional<std::string> reason;
  bool current = false;
  std::optional<std::int64_t> totalBytes;
  std::optional<std::int64_t> freeBytes;
  std::string folder = "footage";
  std::optional<std::string> folderWhy;

  nlohmann::ordered_json toJson() const;
};

bool isNetworkFileSystem(std::string_view fstype);

boost::asio::awaitable<std::vector<HandedInMount>> readHandedInMounts(std::optional<std::string> currentDirectory,
                                                                      ShareFolder shareFolder, HostFiles files = {});

// Why a recording path gives no storage figures: "missing" with the nearest folder that exists, or
// "unanswered" when it exists (or its check did not answer).
struct StoragePathDiagnosis {
  std::optional<std::string> nearest;
  std::string path;
  std::string problem;
};
boost::asio::awaitable<StoragePathDiagnosis> diagnoseStoragePath(
    std::string path, std::chrono::milliseconds eachCheck = std::chrono::seconds(2));

}  // namespace kep
