#pragma once
// What a Proxmox VE host reports, read leniently into records: storages, disks with their verdicts, running
// containers, mount points and pending changes; the rule that sizes the recordings volume; the JSON forms.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_storage/proxmox/proxmox_client.h"

namespace kep {

struct ProxmoxStorage {
  std::string id;
  std::string type = "?";
  std::set<std::string> content;
  std::optional<std::int64_t> availBytes;
  std::optional<std::int64_t> totalBytes;
  bool shared = false;
  std::optional<std::int64_t> sizeGiB;
  bool offered = false;
  std::optional<std::string> reason;
  PveJson toJson() const;
};

struct ProxmoxDisk {
  std::string devpath;
  std::int64_t sizeBytes = 0;
  std::optional<std::string> model, serial, type, used, health;
  std::optional<bool> gpt;
  bool free = false;
  std::optional<std::string> reason;
  std::vector<std::string> foreign;
  // "Holds ... Preparing it erases everything on it."; empty without foreign partitions.
  std::string note() const;
  PveJson toJson() const;
};

struct ProxmoxGuest {
  std::string node;
  std::int64_t vmid = 0;
  std::optional<std::string> name;
};

struct ProxmoxMountPoint {
  std::string key;
  std::string source;
  std::optional<std::string> target;
  std::string kind;  // "volume", "bind" or "device"
  PveJson toJson() const;
};

struct PendingReading {
  std::vector<std::string> ours;
  std::vector<std::string> others;
  bool settled() const { return ours.empty(); }
};

// A member of the wrong type in a host answer: the setup shows the sentence rather than failing as a program.
class ProxmoxFactError : public ProxmoxRefusal {
 public:
  explicit ProxmoxFactError(const std::string& message) : ProxmoxRefusal(0, message) {}
};

std::vector<ProxmoxStorage> parseStorages(const PveJson& answer);
std::vector<ProxmoxDisk> parseDisks(const PveJson& answer);
std::vector<ProxmoxGuest> parseGuests(const PveJson& answer);
std::vector<ProxmoxMountPoint> parseMountPoints(const PveJson& config);
std::optional<std::string> storageOfVolume(const ProxmoxMountPoint& mountPoint);
PendingReading readPending(const PveJson& answer, const std::set<std::string>& watchedKeys);
std::optional<std::int64_t> volumeSizeGiB(std::optional<std::int64_t> freeBytes);

}  // namespace kep
