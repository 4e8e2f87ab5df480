// Partitions the hub must never format: the boot disk seen through ZFS, RAID, LVM, encryption and a BIOS boot
// partition, members of pools and arrays, devices something is built on, swap in use; and the check right before
// a format, which reads the mount table, the swap areas and sysfs of a fixture tree.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/block_use.h"
#include "platform/disk_ops.h"
#include "platform/disks.h"
#include "scratch_dir.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The expected reasons are compared word for word, so a change of wording in the catalog has to be
// made here too.
constexpr const char* kBoot =
    "On the disk this hub boots from. Continuous recording is a sustained-write workload, and it wears the boot disk "
    "out \u2014 silently, and all at once (NV-KEP-015).";
// GPT partition types, written as lsblk gives them in parttype. They mark partitions by role, even
// where there is no filesystem to recognise.
constexpr const char* kBiosBoot = "21686148-6449-6e6f-744e-656564454649";
constexpr const char* kEsp = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

// Builds one entry the way lsblk prints it: a missing filesystem or mountpoint is a JSON null, and
// children is left out when there are none. A device built on another, such as an array on its
// member, is a child of that member.
Json node(std::string name, std::optional<std::string> fstype, std::string type = "part",
          std::optional<std::string> mountpoint = {}, std::vector<Json> children = {}) {
  Json j = {{"name", name}, {"size", 500'000'000'000}, {"type", type}, {"uuid", nullptr}};
  j["fstype"] = fstype ? Json(*fstype) : Json(nullptr);
  j["mountpoint"] = mountpoint ? Json(*mountpoint) : Json(nullptr);
  if (!children.empty()) j["children"] = children;
  return j;
}
// Works on its own copy, so it can wrap a node() right inside a list of children.
Json with(Json j, const char* key, std::string value) {
  j[key] = value;
  return j;
}

// One machine as lsblk, the mount table, the swap list and sysfs would describe it, and the answer
// expected for one partition of it. Some cases fill in a single source, to show that each source
// alone is enough to refuse.
struct Case {
  std::string what;
  Json disks;         // lsblk's blockdevices
  std::string table;  // /proc/self/mounts
  std::set<std::string> swaps;
  // Device name to the names of what is built on it; sdb1 with md0 means that the array md0 uses
  // sdb1.
  std::map<std::string, std::vector<std::string>> holders;
  std::string partition;
  std::string reason;
  // Expected for the whole disk, not just for the partition named above.
  bool bootDisk;
};

TEST(DiskInUse, NoPartitionThatHoldsOrBootsTheSystemIsFormattable) {
  // The first case traced: the table mounts rpool/ROOT/pve-1 at /, the text before the first slash
  // is the pool rpool, and sda3 carries that label, so sda is the boot disk. Its sda1 is never
  // mounted and has no filesystem, yet it must be refused. The case with sdb2 works the same
  // through an array: md0 on sdb1 is mounted at /, which makes the unrelated sdb2 part of a boot
  // disk.
  const std::vector<Case> cases{
      {"the BIOS boot partition of a ZFS-root disk",
       Json::array(
           {node("sda", std::nullopt, "disk", {},
                 {with(node("sda1", std::nullopt), "parttype", kBiosBoot), with(node("sda2", "vfat"), "parttype", kEsp),
                  with(node("sda3", "zfs_member"), "label", "rpool")})}),
       "rpool/ROOT/pve-1 / zfs rw,relatime,xattr,noacl 0 0\nrpool/data /rpool/data zfs rw 0 0\n",
       {},
       {},
       "sda1",
       "The BIOS boot partition. The machine does not start without it.",
       true},
      {"the root pool's member on that disk, without its BIOS boot partition",
       Json::array({node("sda", std::nullopt, "disk", {}, {with(node("sda3", "zfs_member"), "label", "rpool")})}),
       "rpool/ROOT/pve-1 / zfs rw 0 0\n",
       {},
       {},
       "sda3",
       kBoot,
       true},
      {"a member of a data pool that is in use",
       Json::array({node("sdb", std::nullopt, "disk", {}, {with(node("sdb1", "zfs_member"), "label", "tank")})}),
       "/dev/vda1 / ext4 rw 0 0\ntank/cams /tank/cams zfs rw 0 0\n",
       {},
       {},
       "sdb1",
       "A member of the ZFS pool tank, which is in use; formatting it would break the pool.",
       false},
      {"a RAID member whose array is mounted",
       Json::array(
           {node("sdb", std::nullopt, "disk", {},
                 {node("sdb1", "linux_raid_member", "part", {}, {node("md0", "ext4", "raid1", "/srv/raid")})})}),
       "/dev/md0 /srv/raid ext4 rw 0 0\n",
       {},
       {{"sdb1", {"md0"}}},
       "sdb1",
       "A member of a RAID array; the array is listed on its own.",
       false},
      {"a RAID member of the array the system runs from",
       Json::array({node("sdb", std::nullopt, "disk", {},
                         {node("sdb1", "linux_raid_member", "part", {}, {node("md0", "ext4", "raid1", "/")}),
                          node("sdb2", std::nullopt)})}),
       "/dev/md0 / ext4 rw 0 0\n",
       {},
       {},
       "sdb2",
       kBoot,
       true},
      {"an LVM member",
       Json::array({node("sdc", std::nullopt, "disk", {},
                         {node("sdc1", "LVM2_member", "part", {}, {node("vg0-rec", "ext4", "lvm", "/srv/rec")})})}),
       "",
       {},
       {},
       "sdc1",
       "A raw LVM container; its volumes are listed on their own.",
       false},
      {"a LUKS container whose mapping is open",
       Json::array({node("sdd", std::nullopt, "disk", {},
                         {node("sdd1", "crypto_LUKS", "part", {}, {node("luks-1", "ext4", "crypt", "/srv/secret")})})}),
       "",
       {},
       {},
       "sdd1",
       "A raw encrypted container; its volumes are listed on their own.",
       false},
      {"a bcache backing device",
       Json::array({node("sde", std::nullopt, "disk", {},
                         {node("sde1", "bcache", "part", {}, {node("bcache0", "xfs", "disk", "/srv/cache")})})}),
       "",
       {},
       {},
       "sde1",
       "A bcache device; the cached volume is listed on its own.",
       false},
      {"a partition only sysfs knows a holder of",
       Json::array({node("sdf", std::nullopt, "disk", {}, {node("sdf1", std::nullopt)})}),
       "",
       {},
       {{"sdf1", {"dm-7"}}},
       "sdf1",
       "In use: dm-7 is built on it, and formatting it would destroy that too.",
       false},
      {"swap in use that lsblk shows without a type",
       Json::array({node("sdg", std::nullopt, "disk", {}, {node("sdg1", std::nullopt), node("sdg2", "ext4")})}),
       "",
       {"sdg1"},
       {},
       "sdg1",
       "Swap space, not a filesystem.",
       false},
      {"a partition the mount table alone shows mounted",
       Json::array({node("sdh", std::nullopt, "disk", {}, {node("sdh1", "exfat")})}),
       "/dev/sdh1 /media/stick exfat rw 0 0\n",
       {},
       {},
       "sdh1",
       "exfat holds files fine and loses the atomic rename recording depends on. The Hub can format it ext4.",
       false},
  };
  for (const auto& c : cases) {
    // What lsblk does not know comes in through this object. For sdf1 lsblk shows neither a
    // filesystem nor a child, and the holder dm-7 is the sole sign of use; sdg1 is known by the
    // swap list alone and sdh1 by the mount table.
    BlockUse use;
    use.mounts = parseMountTable(c.table);
    use.swaps = c.swaps;
    use.holders = c.holders;
    const auto catalog = parseLsblk(Json{{"blockdevices", c.disks}}.dump(), std::nullopt, std::nullopt, {}, use);
    ASSERT_EQ(catalog.disks.size(), 1u) << c.what;
    EXPECT_EQ(catalog.disks[0].bootDisk, c.bootDisk) << c.what;
    bool found = false;
    for (const auto& p : catalog.disks[0].partitions) {
      // Checked for every partition of the disk: on a boot disk none may be offered for a format,
      // not just the one the case names.
      EXPECT_FALSE(p.formattable && c.bootDisk) << c.what << ": " << p.name;
      if (p.name != c.partition) continue;
      // Without this flag a misspelt partition name in a case would skip its checks and pass.
      found = true;
      EXPECT_EQ(p.reason.value_or(""), c.reason) << c.what;
      EXPECT_FALSE(p.formattable) << c.what;
      EXPECT_FALSE(p.selectable) << c.what;
    }
    EXPECT_TRUE(found) << c.what;
    // The recommendation is a second way to the same harm, so it must not name the refused
    // partition either.
    EXPECT_FALSE(catalog.recommend() && catalog.recommend()->partition.name == c.partition) << c.what;
  }
}

TEST(DiskInUse, AnUnusedDiskBesideThemStaysFormattable) {
  BlockUse use;
  use.mounts = parseMountTable("rpool/ROOT/pve-1 / zfs rw 0 0\n/dev/md0 /srv/raid ext4 rw 0 0\n");
  // The holder concerns sdb1 alone. A refusal must not spread to sdb2, since neither is on the
  // boot disk; sda is, through its rpool member.
  use.holders = {{"sdb1", {"md0"}}};
  const Json disks =
      Json::array({node("sda", std::nullopt, "disk", {}, {with(node("sda3", "zfs_member"), "label", "rpool")}),
                   node("sdb", std::nullopt, "disk", {}, {node("sdb1", "linux_raid_member"), node("sdb2", "ntfs")}),
                   node("sdc", std::nullopt, "disk")});
  const auto catalog = parseLsblk(Json{{"blockdevices", disks}}.dump(), std::nullopt, std::nullopt, {}, use);
  ASSERT_EQ(catalog.disks.size(), 3u);
  EXPECT_TRUE(catalog.disks[1].partitions[1].formattable);  // sdb2 beside the array member
  // The disk sdc has no children in the input, yet the catalog gives it an entry of its own, so a
  // blank disk can be offered.
  EXPECT_TRUE(catalog.disks[2].partitions[0].formattable);
  ASSERT_TRUE(catalog.recommend());
  EXPECT_NE(catalog.recommend()->disk.name, "sda");
}

// Makes the directories on the way and replaces what the file held before, which the last step of
// the test below relies on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds a small copy of the files the check reads right before a format, so that the state of the
// machine running the test plays no part.
class LastMoment : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  // The three places readBlockUse() looks at, pointed into the scratch directory.
  HostFiles files() const {
    HostFiles f;
    f.mountTable = (dir.path() / "mounts").string();
    f.swaps = (dir.path() / "swaps").string();
    f.sysBlock = (dir.path() / "sys-class-block").string();
    return f;
  }
  // Lays out one device as sysfs does: a directory with holders for what is built on it and slaves
  // for what it is built on. The entries are empty files, because their names carry the
  // information. The two directions are not derived from each other, so a test has to give both.
  void device(const std::string& kernel, std::vector<std::string> holders = {}, std::vector<std::string> slaves = {},
              std::optional<std::string> mapper = {}) {
    const fs::path d = dir.path() / "sys-class-block" / kernel;
    fs::create_directories(d / "holders");
    fs::create_directories(d / "slaves");
    for (const auto& h : holders) write(d / "holders" / h, "");
    for (const auto& s : slaves) write(d / "slaves" / s, "");
    // Device-mapper volumes have a readable name besides the kernel's dm-N; the file ends in a
    // newline, which must not become part of the name.
    if (mapper) write(d / "dm" / "name", *mapper + "\n");
  }
};

TEST_F(LastMoment, TheKernelsMountsSwapsAndHoldersRefuseWhatIsInUse) {
  // The root is an LVM volume on sda2; md0 on sdb1 and sdc1 is mounted; sdd2 is swap; sde is free.
  write(dir.path() / "mounts",
        "/dev/mapper/vg0-root / ext4 rw 0 0\n/dev/md0 /srv/raid ext4 rw 0 0\n"
        "rpool/data /rpool/data zfs rw 0 0\nproc /proc proc rw 0 0\n");
  write(dir.path() / "swaps",
        "Filename\tType\tSize\tUsed\tPriority\n/dev/sdd2 partition 8388604 0 -2\n"
        "/swapfile file 1048572 0 -3\n");
  device("sda");
  device("sda2", {"dm-0"});
  device("dm-0", {}, {"sda2"}, "vg0-root");
  device("sdb1", {"md0"});
  device("sdc1", {"md0"});
  device("md0", {}, {"sdb1", "sdc1"});
  device("sdd2");
  device("sde");
  const BlockUse use = readBlockUse(files());
  // The mount table says /dev/mapper/vg0-root where sysfs says dm-0. Both must come out as one
  // name, or the root could not be traced to its disk.
  EXPECT_EQ(use.nameOf("/dev/dm-0"), "vg0-root");
  EXPECT_EQ(use.nameOf("/dev/mapper/vg0-root"), "vg0-root");
  // Listed under the mapper name, although the fixture wrote dm-0.
  EXPECT_EQ(use.holders.at("sda2"), std::vector<std::string>{"vg0-root"});
  // The swap file is left out: it is a file on a filesystem, not a device.
  EXPECT_EQ(use.swaps, std::set<std::string>{"sdd2"});
  // Goes down through the slaves, from the volume to the partition it lies on.
  EXPECT_EQ(use.underlying("vg0-root"), std::set<std::string>{"sda2"});

  // The path for sda: / is on vg0-root, that lies on sda2, and sda2 belongs to sda, so the whole
  // disk and the neighbour sda1 are refused, although sda1 has no entry in the fixture. For sdc
  // the use is on sdc1, and formatting the whole disk would take that along; sdd with sdd2 is
  // alike.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"/dev/sda", "refusing to format /dev/sda: it is on the disk this hub boots from (NV-KEP-015)"},
      {"/dev/sda1", "refusing to format /dev/sda1: it is on the disk this hub boots from (NV-KEP-015)"},
      {"/dev/sdb1", "refusing to format /dev/sdb1: /dev/md0 is mounted at /srv/raid"},
      {"/dev/sdc", "refusing to format /dev/sdc: /dev/md0 is mounted at /srv/raid"},
      {"/dev/sdd", "refusing to format /dev/sdd: /dev/sdd2 is swap in use"},
      {"/srv/x", "refusing to format /srv/x: it is not a device under /dev"},
  };
  for (const auto& [dev, why] : refused) EXPECT_EQ(formatRefusal(dev, use).value_or("allowed"), why) << dev;
  EXPECT_EQ(formatRefusal("/dev/sde", use), std::nullopt);
  // On the same disk as the swap in use, but a partition of its own; formatting it leaves sdd2
  // alone, while formatting the whole of sdd would not.
  EXPECT_EQ(formatRefusal("/dev/sdd1", use), std::nullopt);

  // An array that is assembled but not mounted still holds its members.
  write(dir.path() / "mounts", "/dev/vda1 / ext4 rw 0 0\n");
  // The state is read again, since use is a snapshot from before the mount table changed. With md0
  // mounted the reason was the mount; now the holder alone has to be enough.
  EXPECT_EQ(formatRefusal("/dev/sdb1", readBlockUse(files())).value_or("allowed"),
            "refusing to format /dev/sdb1: md0 is built on /dev/sdb1");
}

}  // namespace
}  // namespace kep
