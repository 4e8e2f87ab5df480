#pragma once

// What the kernel says is in use beneath lsblk's picture: the mount table (also sources that are no device, such
// as a ZFS pool's datasets), the active swap areas, and each block device's holders and slaves in sysfs. The disk
// verdicts and the check right before a format read it; nothing here changes anything.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_table.h"

namespace kep {

struct BlockUse {
  std::vector<MountEntry> mounts;
  std::set<std::string> swaps;                              // device names of the swap areas in use
  std::map<std::string, std::vector<std::string>> holders;  // device name -> the devices built on it
  std::map<std::string, std::vector<std::string>> slaves;   // device name -> the devices it is built on
  std::map<std::string, std::string> mapperNames;           // dm-0 -> vg0-root

  // The name lsblk lists a device by: "/dev/mapper/vg0-root" and "dm-0" give "vg0-root", "/dev/sda2" gives
  // "sda2". A path outside /dev gives none.
  std::optional<std::string> nameOf(std::string_view deviceOrName) const;
  // Whether the ZFS pool has a dataset mounted (any pool when `pool` is empty), and whether at a system mount point.
  bool poolMounted(std::string_view pool) const;
  bool poolHoldsSystem(std::string_view pool) const;
  // The devices at the bottom of `name`: itself when nothing lies below it, else what its slaves rest on.
  std::set<std::string> underlying(const std::string& name) const;
};

// "/", "/boot", "/boot/efi" and "/efi": the machine does not start without what is mounted there.
bool systemMountpoint(std::string_view mountpoint);

// The mount table, /proc/swaps and the holders and slaves under the sysfs block folder of `files`. What cannot be
// read counts as empty.
BlockUse readBlockUse(const HostFiles& files = {});

// Whether kernel name `part` is `disk` itself or one of its partitions: sdb1 and nvme0n1p2 are on sdb and nvme0n1.
bool onDisk(std::string_view part, std::string_view disk);

}  // namespace kep
