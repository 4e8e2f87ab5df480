#pragma once

// The disk catalogue: the disks attached to the machine as lsblk lists them, with a verdict for each partition
// (usable as it is, formattable, or refused and why), the one the hub recommends, and which partitions were
// plugged in since the hub started.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/block_use.h"
#include "platform/mount_table.h"

namespace kep {

struct DiskPartition {
  std::string name = "?";
  std::int64_t sizeBytes = 0;
  std::optional<std::string> fstype;
  std::optional<std::string> label;
  bool formattable = false;
  std::optional<std::string> uuid;
  std::optional<std::string> mountpoint;
  bool esp = false;
  bool current = false;
  bool selectable = false;
  std::optional<std::string> reason;
  std::optional<std::int64_t> totalBytes;
  std::optional<std::int64_t> freeBytes;

  nlohmann::ordered_json toJson() const;
};

struct PhysicalDisk {
  std::string name = "?";
  std::optional<std::string> model;
  std::optional<std::string> transport;
  std::int64_t sizeBytes = 0;
  bool removable = false;
  bool bootDisk = false;
  std::vector<DiskPartition> partitions;

  nlohmann::ordered_json toJson() const;
};

struct DiskRecommendation {
  PhysicalDisk disk;
  DiskPartition partition;
  std::string action;  // "use" or "format"
  std::string reason;

  nlohmann::ordered_json toJson() const;
};

struct DiskCatalog {
  std::vector<PhysicalDisk> disks;
  std::string platform = "linux";
  std::optional<std::string> formatRefusal;
  bool sawFilesystems = false;
  std::optional<std::string> container;
  std::vector<HandedInMount> handedIn;

  std::optional<DiskRecommendation> recommend() const;
  nlohmann::ordered_json toJson() const;
};

// The lsblk arguments of the catalogue.
const std::vector<std::string>& lsblkArguments();

// True for a UUID that may name a folder under /mnt and a mount argument: hex digits and hyphens only.
bool plausibleUuid(std::string_view uuid);

// The catalogue from lsblk's JSON output, with the device of the recording directory (or none) and what the
// kernel says is in use. Devices left out are logged once per change of the list.
DiskCatalog parseLsblk(std::string_view output, const std::optional<std::string>& recordingDevice,
                       std::optional<std::string> container, std::vector<HandedInMount> handedIn,
                       const BlockUse& use = {});
// The verdicts need the space of mounted partitions; this fills it in.
boost::asio::awaitable<void> readPartitionSpace(DiskCatalog& catalog);

// How long lsblk may take. It answers in milliseconds on an idle machine; on one busy with other work it has taken
// more than five seconds, and a listing that gives up then reports disks it could not read.
inline constexpr std::chrono::seconds kDiskListLimit{30};

struct DiskCatalogOptions {
  std::optional<std::string> currentDirectory;
  ShareFolder shareFolder;
  HostFiles files;
  std::chrono::milliseconds limit = kDiskListLimit;
};
struct DiskCatalogRead {
  // None when lsblk cannot be started, fails, or does not finish within the limit (it is killed then).
  std::optional<DiskCatalog> catalog;
  // Set when lsblk ran past the limit ("lsblk did not answer within 30 s"): a busy or stuck host, not a host
  // without lsblk.
  std::optional<std::string> timedOut;
};
boost::asio::awaitable<DiskCatalogRead> readDiskCatalog(DiskCatalogOptions options = {});

// Why lsblk, asked afresh, says `device` must not be formatted: not listed, not formattable (with its reason), or
// lsblk not answering. None when it may.
boost::asio::awaitable<std::optional<std::string>> formatVerdictNow(std::string device, BlockUse use);

// "uuid:<uuid>", else "name:<name>:<size>".
std::string sightingKey(const DiskPartition& partition);

class DiskSightings {
 public:
  // The keys not seen at the first update; the first update keeps its set and answers nothing fresh.
  std::set<std::string> update(const DiskCatalog& catalog);

 private:
  std::optional<std::set<std::string>> first_;
};
DiskSightings& hubDiskSightings();

// The /dev/ source of the mount holding `path`, or none.
std::optional<std::string> deviceOfPath(std::string_view path, const HostFiles& files = {});

}  // namespace kep
