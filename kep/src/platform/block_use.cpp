/*
 * Takes a snapshot of how the host uses its block devices: mounts, device-mapper names, holders,
 * slaves and swap. readBlockUse() fills a BlockUse once, and the queries then work on that copy
 * without touching the host. Devices are filed under the name nameOf() gives, so one device seen
 * as dm-0, /dev/dm-0 or /dev/mapper/x comes out the same.
 */
#include "platform/block_use.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "nv_core/text/text.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that is missing or cannot be read gives an empty list; an error midway keeps the
  // entries found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The dataset's pool: what comes before the first slash.
std::string_view poolOf(std::string_view source) { return source.substr(0, source.find('/')); }

}  // namespace

bool systemMountpoint(std::string_view mp) { return mp == "/" || mp == "/boot" || mp == "/boot/efi" || mp == "/efi"; }

bool onDisk(std::string_view part, std::string_view disk) {
  if (part == disk) return true;
  // Every text starts with the empty one, and back() below needs a character, so an empty disk is
  // turned away first.
  if (disk.empty() || !part.starts_with(disk)) return false;
  std::string_view rest = part.substr(disk.size());
  // nvme0n1p2 and mmcblk0p1: a disk whose name ends in a digit numbers its partitions after a "p".
  if (isDigit(disk.back())) {
    if (!rest.starts_with("p")) return false;
    rest.remove_prefix(1);
  }
  // Digits alone may remain: sda1 is on sda, but sdab leaves "b" and is another disk. For nvme0n1,
  // the name nvme0n12 fails earlier for want of a "p".
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> BlockUse::nameOf(std::string_view s) const {
  if (s.starts_with("/dev/")) {
    s.remove_prefix(5);
    // Names under mapper/ are already the mapped ones and skip the lookup.
    if (s.starts_with("mapper/")) return std::string(s.substr(7));
  } else if (s.starts_with("/")) {
    // Any other absolute path, such as a swap file, is no device. A name without a leading slash
    // passes on to the lookup.
    return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  if (auto it = mapperNames.find(std::string(s)); it != mapperNames.end()) return it->second;
  return std::string(s);
}

bool BlockUse::poolMounted(std::string_view pool) const {
  // An empty pool stands for any pool. A source of tank/data belongs to tank, and a plain tank is
  // its own pool.
  for (const auto& m : mounts)
    if (m.fstype == "zfs" && (pool.empty() || poolOf(m.source) == pool)) return true;
  return false;
}

bool BlockUse::poolHoldsSystem(std::string_view pool) const {
  for (const auto& m : mounts)
    if (m.fstype == "zfs" && systemMountpoint(m.mountpoint) && (pool.empty() || poolOf(m.source) == pool)) return true;
  return false;
}

// Walks down the slaves with a work list and gathers the names that have none. If vg-root lies on
// md0, and md0 on sda1 and sdb1, the result is sda1 and sdb1; a name with no slaves recorded gives
// itself.
std::set<std::string> BlockUse::underlying(const std::string& name) const {
  std::set<std::string> out;
  std::set<std::string> seen;
  std::vector<std::string> todo{name};
  while (!todo.empty()) {
    const std::string n = todo.back();
    todo.pop_back();
    // Layers can share a device, and this visits it once; it also ends the walk should the entries
    // form a loop.
    if (!seen.insert(n).second) continue;
    const auto it = slaves.find(n);
    if (it == slaves.end() || it->second.empty()) {
      out.insert(n);
      continue;
    }
    for (const auto& s : it->second) todo.push_back(s);
  }
  return out;
}

BlockUse readBlockUse(const HostFiles& files) {
  BlockUse use;
  use.mounts = readMountTable(files);
  const fs::path sys(files.sysBlock);
  const std::vector<std::string> devices = entriesOf(sys);
  // This pass must be complete before the next one, because nameOf() reads mapperNames and a
  // device may refer to one listed after it.
  for (const auto& kernel : devices)
    if (auto name = readWholeFile((sys / kernel / "dm" / "name").string())) {
      std::string mapped(nv::text::trim(*name));
      if (!mapped.empty()) use.mapperNames[kernel] = mapped;
    }
  for (const auto& kernel : devices) {
    const std::string name = use.nameOf(kernel).value_or(kernel);
    for (const char* kind : {"holders", "slaves"}) {
      std::vector<std::string> names;
      for (const auto& other : entriesOf(sys / kernel / kind)) names.push_back(use.nameOf(other).value_or(other));
      // Devices without entries get no key, which underlying() reads as the bottom of the stack.
      if (names.empty()) continue;
      (std::string_view(kind) == "holders" ? use.holders : use.slaves)[name] = std::move(names);
    }
  }
  // "Filename Type Size Used Priority", then one line per area; swap files are no device.
  std::istringstream swaps(readWholeFile(files.swaps).value_or(""));
  std::string line;
  // Drops the heading line.
  std::getline(swaps, line);
  while (std::getline(swaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (!first.starts_with("/dev/")) continue;
    if (auto name = use.nameOf(first)) use.swaps.insert(*name);
  }
  return use;
}

}  // namespace kep
