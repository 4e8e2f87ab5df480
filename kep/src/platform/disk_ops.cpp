/*
 * Carries out the disk actions that need root, each ending in none on success or one sentence of
 * failure. The named calls pack their arguments into a list and go through run(), which either
 * works in this process through direct() or passes the same action and list to the root helper. A
 * format passes two checks before a tool writes: formatRefusal() on the kernel's view, then
 * formatVerdictNow() on a new lsblk reading. An action's argument order has to stay the same in
 * its named call and in direct().
 */
#include "platform/disk_ops.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/async_process.h"
#include "platform/block_use.h"
#include "platform/disks.h"
#include "platform/host_platform.h"
#include "platform/root_helper.h"
#include "platform/shares.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// mkfs of a large disk and chown of a full footage folder take a while; the rest answers at once.
constexpr std::chrono::seconds kLongToolLimit{600};
constexpr std::chrono::seconds kToolLimit{60};

// None when the program exits 0, else the sentence of its failure.
asio::awaitable<std::optional<std::string>> tool(std::string program, std::vector<std::string> args,
                                                 std::chrono::milliseconds limit = kToolLimit) {
  std::optional<std::string> failure;
  try {
    RunOptions options;
    options.timeout = limit;
    options.maxOutputBytes = 64 * 1024;
    const ProcessResult r = co_await runProcess(program, std::move(args), options);
    if (r.exitCode != 0) {
      // The tool's own stderr says most, so it wins; an empty one falls back to the signal or the
      // exit code, as in "chown exited 1".
      const std::string err(nv::text::trim(r.err));
      if (!err.empty())
        failure = err;
      else if (r.exitCode < 0)
        failure = program + " was ended by signal " + std::to_string(r.termSignal);
      else
        failure = program + " exited " + std::to_string(r.exitCode);
    }
  } catch (const ProcessStartError& e) {
    // direct() compares the start of this sentence to tell a missing wipefs from a failing one, so
    // both wordings have to change together.
    failure = program + " is not available on this host (" + e.what() + ")";
  } catch (const ProcessError& e) {
    failure = e.what();
  }
  co_return failure;
}

// Asks id for the number behind a user name: -u gives the user id, -g the primary group id. A
// failed run or anything but digits gives none, so what reaches the mount options is a plain
// number.
asio::awaitable<std::optional<std::string>> numericId(std::string flag, std::string user) {
  std::optional<std::string> id;
  try {
    std::vector<std::string> args{flag, user};
    RunOptions options{std::chrono::seconds(10), 4096};
    const ProcessResult r = co_await runProcess("id", std::move(args), options);
    const std::string out(nv::text::trim(r.out));
    if (r.exitCode == 0 && !out.empty() && out.find_first_not_of("0123456789") == std::string::npos) id = out;
  } catch (const ProcessError&) {
  }
  co_return id;
}

// A directory that already exists is no error to create_directories, so an action can be repeated
// on the same folder.
std::optional<std::string> makeDirectories(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message().empty() ? std::string("could not create ") + dir : ec.message();
  return std::nullopt;
}

std::string stateDirFromEnvironment() {
  const char* v = std::getenv("NVHUB_STATE_DIR");
  return v && *v ? v : "/var/lib/nvhub";
}

// Two partitions of one disk: sda2 and sda1, nvme0n1p1 and nvme0n1p3. Only names of disks that take partitions
// count; md0 and md1 are two arrays.
bool sameDisk(const std::string& a, const std::string& b) {
  auto partitioned = [](const std::string& n) {
    for (const char* prefix : {"sd", "vd", "hd", "xvd", "nvme", "mmcblk"})
      if (n.starts_with(prefix)) return true;
    return false;
  };
  if (!partitioned(a) || !partitioned(b)) return false;
  // Cuts the partition number off: sda2 gives sda; nvme0n1p3 loses the 3 and then the p, since a
  // digit stands before it, and gives nvme0n1. That name ends in a digit too, but after an n, so
  // it is kept whole.
  auto diskOf = [](const std::string& n) {
    std::size_t end = n.size();
    while (end > 0 && n[end - 1] >= '0' && n[end - 1] <= '9') --end;
    if (end == n.size() || end == 0) return n;
    if (n[end - 1] == 'p' && end > 1 && n[end - 2] >= '0' && n[end - 2] <= '9') return n.substr(0, end - 1);
    if (n.starts_with("nvme") || n.starts_with("mmcblk")) return n;  // nvme0n1, mmcblk0: whole disks
    return n.substr(0, end);
  };
  return diskOf(a) == diskOf(b);
}

}  // namespace

std::string diskMountDirectory(std::string_view uuid) {
  std::string hex;
  for (char c : uuid)
    if (c != '-') hex.push_back(c);
  // 1234abcd-12ab-34cd-56ef-1234567890ab gives /mnt/norvalight-1234abcd12ab34cd; a shorter UUID is
  // used whole. DiskCatalog::recommend knows the hub's own mounts by this prefix.
  return "/mnt/norvalight-" + hex.substr(0, 16);
}

std::optional<std::string> formatRefusal(const std::string& device, const BlockUse& use) {
  const std::optional<std::string> target = use.nameOf(device);
  if (!target) return "refusing to format " + device + ": it is not a device under /dev";
  // The same device, a partition of it, or the disk it is a partition of.
  auto related = [&](const std::string& name) { return onDisk(name, *target) || onDisk(*target, name); };
  for (const auto& e : use.mounts) {
    if (!e.source.starts_with("/dev/")) continue;  // proc, tmpfs, a pool's dataset: no device to compare
    const std::optional<std::string> source = use.nameOf(e.source);
    if (!source) continue;
    // A mount can sit on a mapped or assembled device, so it is followed down: with vg0-root on
    // sda3, the comparison is made with sda3.
    for (const auto& below : use.underlying(*source)) {
      // A system mount blocks the whole disk: with /boot on sda1, a format of sda3 is refused
      // through sameDisk, though neither lies on the other. Another mount blocks only its own
      // partition and the disk around it, so data mounted from sdb1 stops a format of sdb but not
      // of sdb2.
      if (systemMountpoint(e.mountpoint) && (related(below) || sameDisk(below, *target)))
        return "refusing to format " + device + ": it is on the disk this hub boots from (NV-KEP-015)";
      if (onDisk(below, *target))
        return "refusing to format " + device + ": " + e.source + " is mounted at " + e.mountpoint;
    }
  }
  for (const auto& swap : use.swaps)
    for (const auto& below : use.underlying(swap))
      if (onDisk(below, *target)) return "refusing to format " + device + ": /dev/" + swap + " is swap in use";
  // Holders of the target's partitions count as well: md0 built on sdb1 stops a format of sdb.
  for (const auto& [name, on] : use.holders)
    if (!on.empty() && onDisk(name, *target))
      return "refusing to format " + device + ": " + nv::text::join(on, ", ") + (on.size() == 1 ? " is" : " are") +
             " built on /dev/" + name;
  return std::nullopt;
}

DiskOps::DiskOps(std::optional<std::string> stateDirectory, std::optional<bool> asRoot, HostFiles files)
    : stateDirectory_(stateDirectory ? *stateDirectory : stateDirFromEnvironment()),
      asRoot_(asRoot),
      files_(std::move(files)) {}

// Without a fixed asRoot the question is put to runsAsRoot() on each call. Both branches take the
// same action and list and answer in the same form.
asio::awaitable<std::optional<std::string>> DiskOps::run(std::string action, std::vector<std::string> args) const {
  const bool root = asRoot_ ? *asRoot_ : runsAsRoot();
  std::optional<std::string> outcome;
  if (root) {
    outcome = co_await direct(std::move(action), std::move(args));
  } else {
    RootHelper helper = RootHelper::disk(stateDirectory_);
    outcome = co_await helper.ask(std::move(action), std::move(args));
  }
  co_return outcome;
}

// Dispatches on the action name together with the number of arguments, so a known action with the
// wrong count falls through to the last branches and runs no tool. mount-share checks its count
// inside its own branch.
asio::awaitable<std::optional<std::string>> DiskOps::direct(std::string action, std::vector<std::string> args) const {
  std::optional<std::string> outcome;
  if (action == "format" && args.size() == 1) {
    const std::string device = args[0];
    // Formatting cannot be undone: right before it, the kernel and lsblk are asked once more what the device holds.
    BlockUse use = readBlockUse(files_);
    // This check borrows the reading and the next one takes it over, so the two cannot be swapped
    // as written.
    outcome = formatRefusal(device, use);
    if (outcome) co_return outcome;
    outcome = co_await formatVerdictNow(device, std::move(use));
    if (outcome) co_return outcome;
    std::vector<std::string> wipeArgs{"-a", device};
    const std::optional<std::string> wiped = co_await tool("wipefs", std::move(wipeArgs));
    // wipefs refuses a device the kernel holds open ("Device or resource busy"): never format past that. Only a
    // host without wipefs at all goes on to mkfs, which overwrites the signatures it knows itself.
    if (wiped && !wiped->starts_with("wipefs is not available on this host")) {
      outcome = "could not clear the old signatures of " + device + ": " + *wiped;
      co_return outcome;
    }
    // -F lets mkfs.ext4 go ahead on a whole disk without partitions instead of asking. The label
    // is one that labelledOurs in the disk list looks for, so a disk formatted here ranks ahead of
    // larger ones later.
    std::vector<std::string> mkfsArgs{"-F", "-q", "-L", "norvalight", device};
    outcome = co_await tool("mkfs.ext4", std::move(mkfsArgs), kLongToolLimit);
  } else if (action == "mount" && args.size() == 2) {
    outcome = makeDirectories(args[1]);
    if (outcome) co_return outcome;
    // The UUID finds the filesystem even when the kernel has given its disk another name, say sdc1
    // instead of sdb1.
    std::vector<std::string> mountArgs{"UUID=" + args[0], args[1]};
    outcome = co_await tool("mount", std::move(mountArgs));
  } else if (action == "own" && args.size() == 2) {
    outcome = makeDirectories(args[0]);
    if (outcome) co_return outcome;
    // The user name also serves as the group name, so chown fails when no group of that name
    // exists.
    std::vector<std::string> chownArgs{"-R", args[1] + ":" + args[1], args[0]};
    outcome = co_await tool("chown", std::move(chownArgs), kLongToolLimit);
  } else if (action == "mount-share") {
    if (args.size() != 4) {
      outcome = "mount-share takes four arguments";
      co_return outcome;
    }
    std::string uidFlag = "-u", gidFlag = "-g";
    // Both ids are resolved before the folder is made, so an unknown user leaves no empty mount
    // point behind.
    const std::optional<std::string> uid = co_await numericId(uidFlag, args[3]);
    const std::optional<std::string> gid = co_await numericId(gidFlag, args[3]);
    if (!uid || !gid) {
      outcome = "no such user: " + args[3];
      co_return outcome;
    }
    outcome = makeDirectories(args[1]);
    if (outcome) co_return outcome;
    std::optional<std::string> credentials;
    // The list holds plain strings, so a dash stands for no credentials; mountShare writes it for
    // a guest share.
    if (args[2] != "-") credentials = args[2];
    const std::optional<std::string> options = cifsMountOptions(credentials, *gid, *uid);
    if (!options) {
      outcome = "the credentials path cannot be a mount option";
      co_return outcome;
    }
    std::vector<std::string> mountArgs{"-t", "cifs", args[0], args[1], "-o", *options};
    outcome = co_await tool("mount", std::move(mountArgs));
  } else if (action == "unmount-share" && args.size() == 1) {
    // -l detaches the mount point at once and leaves the cleanup until nothing uses it, so open
    // files do not make it fail as busy.
    std::vector<std::string> umountArgs{"-l", args[0]};
    outcome = co_await tool("umount", std::move(umountArgs));
  } else if (action == "format" || action == "mount" || action == "own" || action == "unmount-share") {
    outcome = "wrong number of arguments for the disk action " + action;
  } else {
    outcome = "unknown disk action: " + action;
  }
  co_return outcome;
}

asio::awaitable<std::optional<std::string>> DiskOps::format(std::string device) const {
  std::vector<std::string> args{std::move(device)};
  std::optional<std::string> outcome = co_await run("format", std::move(args));
  co_return outcome;
}
asio::awaitable<std::optional<std::string>> DiskOps::mount(std::string uuid, std::string directory) const {
  std::vector<std::string> args{std::move(uuid), std::move(directory)};
  std::optional<std::string> outcome = co_await run("mount", std::move(args));
  co_return outcome;
}
asio::awaitable<std::optional<std::string>> DiskOps::own(std::string directory, std::string user) const {
  std::vector<std::string> args{std::move(directory), std::move(user)};
  std::optional<std::string> outcome = co_await run("own", std::move(args));
  co_return outcome;
}
asio::awaitable<std::optional<std::string>> DiskOps::mountShare(std::optional<std::string> credentials,
                                                                std::string mountpoint, std::string share,
                                                                std::string user) const {
  std::string cred = credentials ? *credentials : std::string("-");
  // This is the order direct() reads, share first, and not the order of this method's parameters.
  std::vector<std::string> args{std::move(share), std::move(mountpoint), std::move(cred), std::move(user)};
  std::optional<std::string> outcome = co_await run("mount-share", std::move(args));
  co_return outcome;
}
asio::awaitable<std::optional<std::string>> DiskOps::unmountShare(std::string mountpoint) const {
  std::vector<std::string> args{std::move(mountpoint)};
  std::optional<std::string> outcome = co_await run("unmount-share", std::move(args));
  co_return outcome;
}

}  // namespace kep
