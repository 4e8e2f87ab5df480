#pragma once

// The disk facts recording needs of a path: its device and sizes, and whether it lies on the device the machine
// boots from.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kep {

struct StorageInfo {
  std::string path;
  std::string device;
  std::int64_t totalBytes = 0;
  std::int64_t freeBytes = 0;
  std::int64_t usedBytes = 0;
  bool isBootDevice = false;

  // `usedBytes` is the total less the free bytes there, whatever the file system counts as used (reserved
  // blocks are neither); `looksLikeSdCard` when the device is an mmcblk.
  nlohmann::ordered_json toJson() const;
};

// The source of the mount of device major:minor in /proc/self/mountinfo text (the last such mount, as it
// covers the earlier ones); empty when none is listed.
std::string mountSourceOf(std::string_view mountinfo, unsigned major, unsigned minor);

// statvfs and stat of the path and of "/", on a file worker: a share whose server has gone blocks there, not
// on the loop. None when either cannot be read or the answer does not come within the limit. The path is on
// the boot device when it shares "/"'s device number, or its block device (btrfs subvolumes differ in number).
boost::asio::awaitable<std::optional<StorageInfo>> readStorageAsync(
    std::string path, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kep
