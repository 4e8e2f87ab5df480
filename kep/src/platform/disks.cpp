/*
 * Turns lsblk's JSON and the kernel's view of what is in use into a list of disks with a verdict
 * on each partition. readDiskCatalog() runs lsblk, gathers the surroundings and hands both to
 * parseLsblk(), which walks the disks' trees first and judges partitions in a second pass, because
 * a verdict needs facts from all of them. Free space is filled in last, for usable mounted
 * partitions. recommend() picks one candidate from a finished list, and formatVerdictNow() repeats
 * the reading and judging for a single device right before a format.
 */
#include "platform/disks.h"

#include <algorithm>
#include <sstream>
#include <tuple>

#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "platform/async_process.h"

namespace kep {

namespace asio = boost::asio;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kEspType = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
// Bounds the recommendation only; a smaller partition still appears in the list and can be
// selected.
constexpr std::int64_t kSmallestRecommended = 32'000'000'000;

// A null, a missing key and a non-string all read as none, while an empty string stays a value.
std::optional<std::string> text(const Json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> wholeSize(const Json& node) {
  auto it = node.find("size");
  if (it == node.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // A negative or huge number counts as 0, which keeps the cast below within 64 bits, whose limit
  // lies near 9.22e18. A missing or non-numeric size gives none instead; parseLsblk drops a disk
  // for 0 but not for none.
  if (!(v >= 0) || v > 9.0e18) return std::int64_t{0};
  return static_cast<std::int64_t>(v);
}

bool isOwnFs(const std::optional<std::string>& t) { return t && (*t == "ext4" || *t == "xfs" || *t == "btrfs"); }

// The list of left-out devices last seen. parseLsblk compares with it, so that repeated readings
// write a log line only when the list changes.
std::string& lastLeftOut() {
  static std::string text;
  return text;
}
bool& leftOutLogged() {
  static bool logged = false;
  return logged;
}

// "zram", "ram" or "loop" followed by digits only.
std::optional<std::string> memoryDevice(std::string_view name) {
  for (std::string_view prefix : {"zram", "ram", "loop"}) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const auto digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (prefix == "zram") return "compressed swap in memory";
    if (prefix == "ram") return "a RAM disk";
    return "a loop device";
  }
  return std::nullopt;
}

constexpr std::string_view kBiosBootType = "21686148-6449-6e6f-744e-656564454649";

// What one walk over a disk's tree collects. boot and nodes belong to that disk, while
// sawFilesystems refers to the catalog's flag and adds up over all disks. The nodes point into the
// parsed JSON document, which has to outlive them.
struct Walk {
  bool boot = false;
  bool& sawFilesystems;
  const BlockUse& use;
  std::vector<const Json*> nodes;
};

// The devices built on this one: lsblk's children (md, dm, LVM, LUKS, bcache) and the holders sysfs names.
std::vector<std::string> builtOn(const Json& node, const std::string& name, const BlockUse& use) {
  // A child is added only when its name is new, so a device known to both sources is named once in
  // the reason text.
  std::vector<std::string> out;
  if (auto it = use.holders.find(name); it != use.holders.end()) out = it->second;
  if (auto children = node.find("children"); children != node.end() && children->is_array())
    for (const auto& child : *children)
      if (child.is_object())
        if (auto n = text(child, "name"); n && std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
  return out;
}

// The node carries what the machine boots or runs from: a system mount point (seen by lsblk or in the mount
// table), a BIOS boot partition, or a member of the ZFS pool the system is mounted from.
bool bootMark(const Json& node, const BlockUse& use) {
  const auto mp = text(node, "mountpoint");
  if (mp && systemMountpoint(*mp)) return true;
  if (text(node, "parttype") == std::optional<std::string>(std::string(kBiosBootType))) return true;
  // lsblk may show another of the device's mount points, so the mount table is searched for a
  // system one as well.
  const auto name = text(node, "name");
  if (name)
    for (const auto& m : use.mounts)
      if (m.source.starts_with("/dev/") && systemMountpoint(m.mountpoint) && use.nameOf(m.source) == *name) return true;
  // A ZFS member names its pool as its label; without a label, any pool the system runs from may be this one.
  if (text(node, "fstype") == std::optional<std::string>("zfs_member"))
    return use.poolHoldsSystem(text(node, "label").value_or(""));
  return false;
}

// Visits the whole tree under a disk, so a root volume nested in LVM on sda3 marks sda as the boot
// disk.
void walk(const Json& node, bool top, Walk& w) {
  if (bootMark(node, w.use)) w.boot = true;
  if (auto it = node.find("fstype"); it != node.end() && !it->is_null()) w.sawFilesystems = true;
  const auto children = node.find("children");
  const bool hasChildren = children != node.end() && children->is_array() && !children->empty();
  // A disk with partitions is represented by them and not listed itself; a bare disk, perhaps with
  // a filesystem straight on it, stands as its own single entry. Below the top each node is kept,
  // containers and the volumes inside them alike.
  if (!(top && hasChildren)) w.nodes.push_back(&node);
  if (hasChildren)
    for (const auto& child : *children)
      if (child.is_object()) walk(child, false, w);
}

// Signatures of a device that something else is assembled from; formatting one breaks what is built on it.
bool memberType(const std::string& type) {
  return type == "LVM2_member" || type == "crypto_LUKS" || type == "zfs_member" || type == "linux_raid_member" ||
         type == "bcache";
}

// Judges one node. The first reason that fits wins, so the order of the branches decides which
// text is shown; no reason means recording can use the partition. The two flags at the end are
// derived from that reason and the facts collected before it.
DiskPartition verdict(const Json& node, bool bootDisk, const std::optional<std::string>& recordingDevice,
                      bool sawFilesystems, const BlockUse& use) {
  DiskPartition p;
  p.name = text(node, "name").value_or("?");
  p.fstype = text(node, "fstype");
  p.uuid = text(node, "uuid");
  if (p.uuid && p.uuid->empty()) p.uuid.reset();
  p.mountpoint = text(node, "mountpoint");
  if (auto label = text(node, "label")) {
    std::string l(nv::text::trim(*label));
    if (!l.empty()) p.label = l;
  }
  p.sizeBytes = wholeSize(node).value_or(0);
  p.esp = text(node, "parttype") == std::optional<std::string>(std::string(kEspType)) ||
          p.mountpoint == std::optional<std::string>("/boot/efi");
  // The slash in front makes the whole last path component count: /dev/sdb1 matches sdb1 but not
  // b1.
  p.current = recordingDevice && recordingDevice->ends_with("/" + p.name);
  const std::string type = p.fstype.value_or("");
  const std::vector<std::string> held = builtOn(node, p.name, use);
  const bool swapOn = use.swaps.count(p.name) > 0;
  const bool biosBoot = text(node, "parttype") == std::optional<std::string>(std::string(kBiosBootType));
  // lsblk shows one mount point of a device; the table may know more.
  bool mounted = p.mountpoint.has_value();
  for (const auto& m : use.mounts)
    if (m.source.starts_with("/dev/") && use.nameOf(m.source) == p.name) mounted = true;
  // The EFI and BIOS boot partitions come before the general boot disk reason, which would
  // otherwise hide their own texts.
  if (p.esp && bootDisk) {
    p.reason = "The EFI system partition. The machine does not start without it.";
  } else if (p.esp) {
    p.reason =
        "An EFI system partition left over from this disk's past life as a boot drive. vfat besides, which "
        "recording cannot use.";
  } else if (biosBoot) {
    p.reason = "The BIOS boot partition. The machine does not start without it.";
  } else if (bootDisk) {
    p.reason =
        "On the disk this hub boots from. Continuous recording is a sustained-write workload, and it wears "
        "the boot disk out \u2014 silently, and all at once (NV-KEP-015).";
  } else if (p.mountpoint == std::optional<std::string>("[SWAP]") || type == "swap" || swapOn) {
    p.reason = "Swap space, not a filesystem.";
  } else if (type == "LVM2_member" || type == "crypto_LUKS") {
    p.reason = std::string("A raw ") + (type == "crypto_LUKS" ? "encrypted" : "LVM") +
               " container; its volumes are listed on their own.";
  } else if (type == "zfs_member") {
    p.reason = (p.label ? "A member of the ZFS pool " + *p.label : std::string("A member of a ZFS pool")) +
               (use.poolMounted(p.label.value_or("")) ? ", which is in use" : "") +
               "; formatting it would break the pool.";
  } else if (type == "linux_raid_member") {
    p.reason = "A member of a RAID array; the array is listed on its own.";
  } else if (type == "bcache") {
    p.reason = "A bcache device; the cached volume is listed on its own.";
  } else if (!held.empty()) {
    p.reason = "In use: " + nv::text::join(held, ", ") + (held.size() == 1 ? " is" : " are") +
               " built on it, and formatting it would destroy " + (held.size() == 1 ? "that" : "them") + " too.";
  } else if (!p.fstype) {
    // When no device at all showed a filesystem type, a missing one says nothing about this
    // partition, so the text blames the view and not the disk.
    p.reason = sawFilesystems ? "No filesystem this hub recognises."
                              : "This hub runs in a container and cannot see what is on it. Attach the disk on the "
                                "host and hand it in as a mount.";
  } else if (isOwnFs(p.fstype)) {
    // A mounted ext4, xfs or btrfs needs no UUID and gets no reason. An unmounted one has to be
    // mounted by its UUID later, so it stays usable only with a plausible one.
    if (!p.mountpoint && !p.uuid)
      p.reason = "Not mounted, and it reports no UUID to mount it by.";
    else if (!p.mountpoint && !plausibleUuid(*p.uuid))
      // The UUID would name a folder under /mnt and a mount argument: only hex digits and hyphens may.
      p.reason = "Not mounted, and its UUID is not one this hub can mount by.";
  } else {
    p.reason = type + " holds files fine and loses the atomic rename recording depends on. The Hub can format it ext4.";
  }
  // Formatting is offered only where something speaks against using the partition as it is and no
  // known use depends on it. An unmounted ntfs partition on a second disk qualifies; the same one
  // mounted does not, nor does an ext4 without a UUID. If lsblk showed no filesystem type
  // anywhere, nothing is offered, because the contents are unknown.
  p.formattable = p.reason && !bootDisk && !p.esp && !biosBoot && !p.current && !mounted && sawFilesystems &&
                  type != "swap" && !swapOn && !memberType(type) && held.empty() && !isOwnFs(p.fstype);
  p.selectable = !p.reason && !p.current;
  return p;
}

bool labelledOurs(const DiskPartition& p) {
  return p.label == std::optional<std::string>("norvalight") ||
         p.label == std::optional<std::string>("norvalight-foota");
}

}  // namespace

bool plausibleUuid(std::string_view uuid) {
  // all_of is true for an empty text, hence the separate test. The length is not checked:
  // 1A2B-3C4D passes, while a slash or a dot fails.
  return !uuid.empty() && std::all_of(uuid.begin(), uuid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

const std::vector<std::string>& lsblkArguments() {
  // -b makes sizes plain byte counts, and -J turns the column names into the lower-case keys read
  // in this code, so a new key needs its column here. The listing and the check before a format
  // share these arguments.
  static const std::vector<std::string> args{"-J", "-b", "-o",
                                             "NAME,SIZE,FSTYPE,UUID,MOUNTPOINT,TRAN,MODEL,TYPE,PARTTYPE,RM,LABEL"};
  return args;
}

// Unknown values are left out and not written as null, and esp, current and formattable appear
// only when true, so a reader has to take a missing key as none or false.
OJson DiskPartition::toJson() const {
  OJson j;
  j["name"] = name;
  j["sizeBytes"] = sizeBytes;
  if (fstype) j["fstype"] = *fstype;
  if (label) j["label"] = *label;
  if (uuid) j["uuid"] = *uuid;
  if (mountpoint) j["mountpoint"] = *mountpoint;
  if (esp) j["esp"] = true;
  if (current) j["current"] = true;
  j["selectable"] = selectable;
  if (formattable) j["formattable"] = true;
  if (reason) j["reason"] = *reason;
  if (totalBytes) j["totalBytes"] = *totalBytes;
  if (freeBytes) j["freeBytes"] = *freeBytes;
  return j;
}

OJson PhysicalDisk::toJson() const {
  OJson j;
  j["name"] = name;
  if (model) j["model"] = *model;
  if (transport) j["transport"] = *transport;
  j["sizeBytes"] = sizeBytes;
  j["removable"] = removable;
  j["bootDisk"] = bootDisk;
  OJson parts = OJson::array();
  for (const auto& p : partitions) parts.push_back(p.toJson());
  j["partitions"] = std::move(parts);
  return j;
}

OJson DiskRecommendation::toJson() const {
  OJson j;
  j["partition"] = partition.name;
  j["disk"] = disk.name;
  if (disk.model) j["model"] = *disk.model;
  if (disk.transport) j["transport"] = *disk.transport;
  j["sizeBytes"] = partition.sizeBytes;
  if (partition.fstype) j["fstype"] = *partition.fstype;
  if (partition.label) j["label"] = *partition.label;
  j["action"] = action;
  j["reason"] = reason;
  return j;
}

OJson DiskCatalog::toJson() const {
  OJson j;
  OJson list = OJson::array();
  for (const auto& d : disks) list.push_back(d.toJson());
  j["disks"] = std::move(list);
  j["sawFilesystems"] = sawFilesystems;
  if (container) j["container"] = *container;
  OJson handed = OJson::array();
  for (const auto& m : handedIn) handed.push_back(m.toJson());
  j["handedIn"] = std::move(handed);
  j["platform"] = platform;
  if (formatRefusal) j["formatRefusal"] = *formatRefusal;
  return j;
}

std::optional<DiskRecommendation> DiskCatalog::recommend() const {
  if (platform != "linux" || container) return std::nullopt;
  std::vector<DiskRecommendation> candidates;
  for (const auto& disk : disks) {
    if (disk.bootDisk) continue;
    // One current partition rules out its whole disk, so the proposal is a different disk from the
    // one recorded to.
    if (std::any_of(disk.partitions.begin(), disk.partitions.end(), [](const auto& p) { return p.current; })) continue;
    for (const auto& p : disk.partitions) {
      if (p.esp || p.current) continue;
      // Only unmounted partitions and those mounted under the hub's own folder names stay
      // candidates.
      if (p.mountpoint && !p.mountpoint->starts_with("/mnt/norvalight-")) continue;
      if (p.sizeBytes < kSmallestRecommended) continue;
      if (p.selectable)
        candidates.push_back(DiskRecommendation{disk, p, "use", {}});
      else if (p.formattable)
        candidates.push_back(DiskRecommendation{disk, p, "format", {}});
    }
  }
  if (candidates.empty()) return std::nullopt;
  // The smallest tuple wins. false sorts before true, so our labels come first, and the negated
  // size puts larger partitions ahead: a labelled 500 GB one (false, -500e9) beats an unlabelled 2
  // TB one (true, -2e12). Then use goes before format, and the name settles a remaining tie.
  auto rank = [](const DiskRecommendation& r) {
    return std::make_tuple(!labelledOurs(r.partition), -r.partition.sizeBytes, r.action != "use", r.partition.name);
  };
  DiskRecommendation best = *std::min_element(candidates.begin(), candidates.end(),
                                              [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  const std::string largest = "The largest disk attached that is not the one this Hub boots from.";
  // A labelled partition that has to be formatted takes one of the texts below, because there
  // something is erased.
  if (labelledOurs(best.partition) && best.action == "use")
    best.reason =
        "Labelled " + *best.partition.label + ", the name this Hub gives a disk it formats. Using it erases nothing.";
  else if (best.action == "use")
    best.reason = largest + " Its " + best.partition.fstype.value_or("") +
                  " filesystem takes recordings as it is, so using it erases nothing.";
  else if (!best.partition.fstype)
    best.reason = largest + " It holds no filesystem this Hub recognises. Formatting erases whatever is on it.";
  else
    best.reason =
        largest + " It holds " + *best.partition.fstype + ", which recording cannot use. Formatting erases it.";
  return best;
}

DiskCatalog parseLsblk(std::string_view output, const std::optional<std::string>& recordingDevice,
                       std::optional<std::string> container, std::vector<HandedInMount> handedIn, const BlockUse& use) {
  DiskCatalog catalog;
  // Parsing is told not to throw; text that is no JSON object gives an empty catalog, without
  // container and handedIn.
  const Json doc = Json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return catalog;
  catalog.container = std::move(container);
  catalog.handedIn = std::move(handedIn);
  std::vector<std::string> leftOut;
  // Verdicts wait here until each disk has been walked: sawFilesystems may be set by the last
  // disk, and bootDisk by a disk's last partition.
  std::vector<std::pair<PhysicalDisk, std::vector<const Json*>>> kept;
  const auto devices = doc.find("blockdevices");
  if (devices != doc.end() && devices->is_array()) {
    for (const auto& dev : *devices) {
      if (!dev.is_object()) continue;
      const std::string name = text(dev, "name").value_or("?");
      std::optional<std::string> why;
      const auto type = text(dev, "type");
      if (type != std::optional<std::string>("disk"))
        why = "lsblk type " + type.value_or("unknown");
      else if (auto mem = memoryDevice(name))
        why = *mem;
      else if (wholeSize(dev) == std::optional<std::int64_t>(0))
        why = "reports no size";
      if (why) {
        leftOut.push_back(name + " (" + *why + ")");
        continue;
      }
      Walk w{false, catalog.sawFilesystems, use, {}};
      walk(dev, true, w);
      PhysicalDisk disk;
      disk.name = name;
      if (auto model = text(dev, "model")) disk.model = std::string(nv::text::trim(*model));
      disk.transport = text(dev, "tran");
      disk.sizeBytes = wholeSize(dev).value_or(0);
      if (auto rm = dev.find("rm"); rm != dev.end())
        disk.removable = (rm->is_boolean() && rm->get<bool>()) || (rm->is_number() && rm->get<double>() == 1);
      disk.bootDisk = w.boot;
      kept.emplace_back(std::move(disk), std::move(w.nodes));
    }
  }
  std::string joined;
  for (const auto& t : leftOut) joined += (joined.empty() ? "" : ", ") + t;
  if (!leftOutLogged() || joined != lastLeftOut()) {
    leftOutLogged() = true;
    lastLeftOut() = joined;
    if (!joined.empty()) nv::coreLog("disks: not storage, left out of the list: " + joined);
  }
  for (auto& [disk, nodes] : kept) {
    for (const Json* node : nodes)
      disk.partitions.push_back(verdict(*node, disk.bootDisk, recordingDevice, catalog.sawFilesystems, use));
    catalog.disks.push_back(std::move(disk));
  }
  return catalog;
}

// The catalog is held by reference across each wait, so the caller has to keep it alive until this
// ends. A failed query leaves both figures out.
asio::awaitable<void> readPartitionSpace(DiskCatalog& catalog) {
  for (auto& disk : catalog.disks)
    for (auto& p : disk.partitions) {
      if (!p.mountpoint || p.reason) continue;
      const auto space = co_await mountSpace(*p.mountpoint);
      if (!space) continue;
      p.totalBytes = space->first;
      p.freeBytes = space->second;
    }
}

asio::awaitable<DiskCatalogRead> readDiskCatalog(DiskCatalogOptions options) {
  DiskCatalogRead read;
  ProcessResult run;
  bool ran = false;
  try {
    RunOptions limits;
    limits.timeout = options.limit;
    limits.maxOutputBytes = 4 * 1024 * 1024;
    std::vector<std::string> args = lsblkArguments();
    run = co_await runProcess("lsblk", std::move(args), limits);
    ran = true;
  } catch (const ProcessTimeoutError&) {
    read.timedOut = "lsblk did not answer within " + describeLimit(options.limit);
    nv::coreLog("disks: " + *read.timedOut + "; it was stopped");
  } catch (const ProcessError&) {
  }
  // Truncated output is JSON cut short, so it is treated like a failed run: the catalog stays
  // none, and only a time limit adds a text saying why.
  if (!ran || run.exitCode != 0 || run.outTruncated) co_return read;
  std::optional<std::string> device;
  if (options.currentDirectory) device = deviceOfPath(*options.currentDirectory, options.files);
  std::optional<std::string> container = containerKind(options.files);
  std::vector<HandedInMount> handedIn =
      co_await readHandedInMounts(options.currentDirectory, options.shareFolder, options.files);
  read.catalog = parseLsblk(run.out, device, std::move(container), std::move(handedIn), readBlockUse(options.files));
  co_await readPartitionSpace(*read.catalog);
  co_return read;
}

asio::awaitable<std::optional<std::string>> formatVerdictNow(std::string device, BlockUse use) {
  const std::string name = use.nameOf(device).value_or(device);
  // Prepared first because a failed run, a non-zero exit and truncated output all end in it:
  // without a full answer the format is refused.
  std::optional<std::string> refusal =
      "refusing to format " + device + ": lsblk did not answer, so what it holds is unknown";
  ProcessResult run;
  try {
    RunOptions limits;
    limits.timeout = kDiskListLimit;
    limits.maxOutputBytes = 4 * 1024 * 1024;
    std::vector<std::string> args = lsblkArguments();
    run = co_await runProcess("lsblk", std::move(args), limits);
  } catch (const ProcessError&) {
    co_return refusal;
  }
  if (run.exitCode != 0 || run.outTruncated) co_return refusal;
  // No recording device is passed, so current stays false here; a partition in use is recognised
  // by its mount instead.
  const DiskCatalog catalog = parseLsblk(run.out, std::nullopt, std::nullopt, {}, use);
  // A disk that has partitions has no entry of its own, so asking for sdb while sdb1 exists finds
  // no match and ends in the last refusal.
  for (const auto& d : catalog.disks)
    for (const auto& p : d.partitions)
      if (p.name == name) {
        if (p.formattable) co_return std::nullopt;
        co_return "refusing to format " + device + ": " + p.reason.value_or("it is in use");
      }
  co_return "refusing to format " + device + ": lsblk no longer lists it";
}

// The UUID stays with a filesystem when its disk comes back as sdc1 instead of sdb1. Without one,
// name and size stand in, so a partition that gains a UUID by being formatted counts as a new
// sighting.
std::string sightingKey(const DiskPartition& p) {
  if (p.uuid) return "uuid:" + *p.uuid;
  return "name:" + p.name + ":" + std::to_string(p.sizeBytes);
}

std::set<std::string> DiskSightings::update(const DiskCatalog& catalog) {
  std::set<std::string> keys;
  for (const auto& d : catalog.disks)
    for (const auto& p : d.partitions) keys.insert(sightingKey(p));
  // The first catalog becomes the baseline and reports nothing. The baseline is not moved on
  // afterwards: a disk plugged in later is reported at each call while it stays, and one from the
  // baseline may leave and return unnoticed.
  if (!first_) {
    first_ = std::move(keys);
    return {};
  }
  std::set<std::string> fresh;
  for (const auto& k : keys)
    if (!first_->count(k)) fresh.insert(k);
  return fresh;
}

// One object for the process, so its callers share a single baseline, which begins anew after a
// restart.
DiskSightings& hubDiskSightings() {
  static DiskSightings sightings;
  return sightings;
}

std::optional<std::string> deviceOfPath(std::string_view path, const HostFiles& files) {
  const auto table = readWholeFile(files.mountTable);
  if (!table) return std::nullopt;
  std::istringstream in(*table);
  std::optional<std::string> best;
  std::size_t bestLength = 0;
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string source = line.substr(0, sp);
    const auto end = line.find(' ', sp + 1);
    const std::string mp = line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
    if (!source.starts_with("/dev/")) continue;
    // The added slash keeps /mnt/a from claiming /mnt/ab; the root needs its own test, since
    // adding one would give two slashes. For /mnt/disk/clips both / (length 1) and /mnt/disk
    // (length 9) hold, and the longer wins whichever line comes first.
    const bool holds = mp == "/" || mp == path || (path.size() > mp.size() && path.starts_with(mp + "/"));
    if (holds && (!best || mp.size() > bestLength)) {
      best = source;
      bestLength = mp.size();
    }
  }
  return best;
}

}  // namespace kep
