// The storage code's pure parts on fixtures: the mount table, containers, handed-in mounts, df output, the
// disk verdicts, the format refusal and network shares.

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/disk_ops.h"
#include "platform/disks.h"
#include "platform/mount_table.h"
#include "platform/shares.h"
#include "platform/storage_location.h"
#include "recording/storage_facts.h"
#include "run_on.h"
#include "scratch_dir.h"
#include "tests/source_dir.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Replaces the whole file, so a test can change a probe's answer halfway through. Binary mode and
// the string's own length keep NUL bytes intact.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(MountTable, UndoesOctalEscapesInSourceAndMountPointButNotInTheType) {
  // The doubled backslashes put a literal \040 into the table, as the kernel writes a space: octal
  // 040 is 32. Octal 134 is 92, a backslash. The third line has too few fields and is dropped,
  // which leaves two entries.
  const auto t = parseMountTable(
      "/dev/sdb1 /mnt/my\\040disk ext\\0404 rw,noatime 0 0\n"
      "//nas/a\\134b /mnt/x\\0 cifs rw 0 0\n"
      "short line\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].mountpoint, "/mnt/my disk");
  EXPECT_EQ(t[0].fstype, "ext\\0404");
  EXPECT_EQ(t[0].options, (std::set<std::string>{"rw", "noatime"}));
  EXPECT_EQ(t[1].source, "//nas/a\\b");
  EXPECT_EQ(t[1].mountpoint, "/mnt/x\\0");  // not three digits: left alone
}

TEST(MountTable, TheLongestMountPointHoldsAPathAndOnlyAtAFolderBoundary) {
  // Two entries share /mnt/a, and the earlier one, from source a, is expected to win over late.
  // /mnt/abc begins with the text of both /mnt/a and /mnt/ab but lies below neither, so it falls
  // back to the root entry r.
  const auto t = parseMountTable("r / ext4 rw\na /mnt/a ext4 rw\nab /mnt/ab ext4 rw\nlate /mnt/a xfs rw\n");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/mnt/ab/x", "ab"}, {"/mnt/a", "a"}, {"/mnt/a/x", "a"}, {"/mnt/abc", "r"}, {"/srv", "r"}};
  for (const auto& [path, source] : cases) {
    const auto m = mountContaining(t, path);
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->source, source) << path;
  }
  // Without a root entry a path can lie outside the whole table, and the answer is then empty.
  EXPECT_FALSE(mountContaining(parseMountTable("a /mnt/a ext4 rw\n"), "/srv"));
}

class Host : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  // Points the host probes at files in the scratch folder. They do not exist until a test writes
  // them, so the machine running the tests cannot influence the result, and a test switches on one
  // piece of evidence at a time.
  HostFiles files() const {
    HostFiles f;
    f.mountTable = (dir.path() / "mounts").string();
    f.systemdContainer = (dir.path() / "systemd-container").string();
    f.dockerEnv = (dir.path() / "dockerenv").string();
    f.podmanEnv = (dir.path() / "containerenv").string();
    f.initEnviron = (dir.path() / "environ").string();
    f.osRelease = (dir.path() / "osrelease").string();
    f.proxmoxManaged = {(dir.path() / "hosts").string()};
    f.ownContainer = "";
    return f;
  }
};

TEST_F(Host, ContainerKindAsksTheProbesInOrder) {
  EXPECT_EQ(containerKind(files()), std::nullopt);
  // The length is passed because the text contains NULs, where a plain C string would end after
  // HOME=/. The 22 bytes are the 21 written characters plus the literal's own terminator.
  write(dir.path() / "environ", std::string("HOME=/\0container=lxc\0", 22));
  write(dir.path() / "systemd-container", " \n");  // empty decides nothing
  EXPECT_EQ(containerKind(files()), "lxc");
  // An empty file is enough here: its existence says docker, and it outranks the lxc found in the
  // environment. The systemd file is different, since its content is the answer and blank content
  // is passed over.
  write(dir.path() / "dockerenv", "");
  EXPECT_EQ(containerKind(files()), "docker");
  write(dir.path() / "systemd-container", "systemd-nspawn\n");
  EXPECT_EQ(containerKind(files()), "systemd-nspawn");
  HostFiles own = files();
  // With these probes pointing nowhere and the podman file never written, the configured value is
  // what remains. Its surrounding spaces are trimmed.
  own.systemdContainer = own.dockerEnv = own.initEnviron = "/nonexistent";
  own.ownContainer = " podman ";
  EXPECT_EQ(containerKind(own), "podman");
}

TEST_F(Host, ProxmoxEvidenceNamesTheKernelAndTheManagedFiles) {
  EXPECT_FALSE(proxmoxGuestEvidence(files()));
  write(dir.path() / "osrelease", "6.8.12-4-pve\n");
  write(dir.path() / "hosts", "# --- BEGIN PVE ---\n127.0.0.1 hub\n");
  const auto says = proxmoxGuestEvidence(files());
  ASSERT_TRUE(says);
  // The order matters in this comparison: the kernel comes first, then the managed file. The
  // kernel text loses its trailing newline.
  EXPECT_EQ(*says, (std::vector<std::string>{"the kernel is 6.8.12-4-pve",
                                             files().proxmoxManaged[0] + " is managed by Proxmox"}));
}

TEST_F(Host, HandedInMountsKeepNetworkSharesAndLocalFileSystemsOnly) {
  write(dir.path() / "mounts",
        "/dev/vda1 / ext4 rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/vda1 /srv/bind ext4 rw 0 0\n"   // a bind mount of the root's device
        "/dev/sdb1 /mnt/share ext4 rw 0 0\n"  // a local folder where the share was expected
        "nas:/soft /mnt/soft nfs4 rw,soft 0 0\n"
        "nas:/plain /mnt/plain nfs rw 0 0\n"
        "nas:/hard /mnt/hard nfs rw,hard 0 0\n"
        "//nas/rec /mnt/cifs cifs rw 0 0\n"
        "//nas/hard /mnt/cifshard cifs rw,hard 0 0\n"
        "/dev/sdc1 /mnt/rec ext4 rw 0 0\n"
        "/dev/sdd1 /mnt/rec xfs rw 0 0\n"  // the same mount point again: the first wins
        "/dev/sde1 /mnt/vfat vfat rw 0 0\n"
        "/dev/sdf1 /boot/data ext4 rw 0 0\n");
  boost::asio::io_context io;
  // The first argument is the recording location. It lies below /mnt/rec, so that mount is
  // reported as current and the rest of the path, footage, becomes its folder.
  const auto mounts = test::runOn(io, readHandedInMounts(std::string("/mnt/rec/footage"), ShareFolder(), files()));
  std::vector<std::string> seen;
  for (const auto& m : mounts) seen.push_back(m.mountpoint + " " + m.kind + (m.selectable ? " ok" : " no"));
  // Seven of the thirteen rows survive, in table order. The root, proc, the bind mount, the second
  // /mnt/rec, vfat and the mount below /boot are left out. An NFS mount needs an explicit soft
  // option to be selectable, so plain is refused like hard; a CIFS mount is accepted unless it
  // says hard.
  EXPECT_EQ(seen, (std::vector<std::string>{"/mnt/share share no", "/mnt/soft share ok", "/mnt/plain share no",
                                            "/mnt/hard share no", "/mnt/cifs share ok", "/mnt/cifshard share no",
                                            "/mnt/rec disk ok"}));
  // Just the opening of the reason is compared, so the advice after it can be reworded without
  // breaking the test. Index 2 below is /mnt/plain, which shows that NFS without either option is
  // reported as mounted hard.
  EXPECT_EQ(mounts[0].reason->substr(0, 60), "Not a network share: /mnt/share is ext4 from /dev/sdb1. The ");
  EXPECT_EQ(mounts[2].reason->substr(0, 13), "Mounted hard:");
  EXPECT_EQ(mounts[6].fstype, "ext4");
  EXPECT_TRUE(mounts[6].current);
  EXPECT_EQ(mounts[6].toJson().dump(),
            R"({"mountpoint":"/mnt/rec","fstype":"ext4","source":"/dev/sdc1","kind":"disk","selectable":true,)"
            R"("current":true,"folder":"footage"})");
}

// df is the stand-in, told what to print.
class Df : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::getenv("PATH");
    ::setenv("PATH", (nv::testing::sourceDir() + "/tools/host_standins:" + path_).c_str(), 1);
    ::setenv("NV_STANDIN_LOG", (dir.path() / "log").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("NV_STANDIN_LOG");
    ::unsetenv("NV_STANDIN_DF_OUTPUT");
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> space(const std::string& output) {
    ::setenv("NV_STANDIN_DF_OUTPUT", output.c_str(), 1);
    boost::asio::io_context io;
    return test::runOn(io, mountSpace("/mnt/rec"));
  }
  testing::ScratchDir dir;
  std::string path_;
};

TEST_F(Df, ReadsTotalAndAvailableBlocksOfTheLastLine) {
  const std::string head = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // The columns count blocks of 1024 bytes: 1000 * 1024 = 1024000 and 600 * 1024 = 614400.
  // Available is read from its own column, because total less used would give 700 blocks here.
  EXPECT_EQ(space(head + "/dev/sdb1 1000 300 600 34% /mnt/rec\n"),
            std::make_pair(std::int64_t{1024000}, std::int64_t{614400}));
  // A dash under Used does no harm, as that column is not needed for the answer.
  EXPECT_EQ(space(head + "nas:/x 100 - 30 - /mnt/rec\n"), std::make_pair(std::int64_t{102400}, std::int64_t{30720}));
  // A header alone, a total that is not a number and a line cut before the Available column each
  // give no answer rather than a zero.
  EXPECT_EQ(space(head), std::nullopt);
  EXPECT_EQ(space(head + "/dev/sdb1 lots 300 600 34% /mnt/rec\n"), std::nullopt);
  EXPECT_EQ(space(head + "/dev/sdb1 1000 300\n"), std::nullopt);
}

TEST(StorageInfoJson, UsedIsTotalLessFreeAndAnMmcblkLooksLikeAnSdCard) {
  // With a total of 100 and 30 free, used is 70; the 12 plays no part in it.
  StorageInfo info{"/rec", "/dev/mmcblk0p2", 100, 30, 12, false};
  const auto j = info.toJson();
  EXPECT_EQ(j["usedBytes"], 70);
  EXPECT_EQ(j["looksLikeSdCard"], true);
}

// Builds a partition as lsblk lists it in JSON. A missing value is written as an explicit null,
// not left out, so the parser meets the key in either case.
Json part(std::string name, std::optional<std::string> fstype, std::optional<std::string> mountpoint = {},
          std::optional<std::string> uuid = {}, std::int64_t size = 64'000'000'000) {
  Json j = {{"name", name}, {"size", size}, {"type", "part"}};
  j["fstype"] = fstype ? Json(*fstype) : Json(nullptr);
  j["mountpoint"] = mountpoint ? Json(*mountpoint) : Json(nullptr);
  j["uuid"] = uuid ? Json(*uuid) : Json(nullptr);
  return j;
}

// A disk without partitions gets no children key at all, rather than an empty array.
Json disk(std::string name, std::vector<Json> children) {
  Json j = {{"name", name}, {"size", 500'000'000'000}, {"type", "disk"}};
  if (!children.empty()) j["children"] = children;
  return j;
}

struct VerdictCase {
  Json node;
  std::string reason;  // empty: none
  bool selectable, formattable;
};

TEST(DiskVerdicts, EveryKindOfPartitionGetsItsVerdict) {
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::vector<VerdictCase> cases{
      {part("x1", "ext4", "/srv/rec", uuid), "", true, false},
      {part("x2", "xfs", std::nullopt, uuid), "", true, false},
      {part("x3", "btrfs"), "Not mounted, and it reports no UUID to mount it by.", false, false},
      {part("x4", "ext4", std::nullopt, "../../etc"), "Not mounted, and its UUID is not one this hub can mount by.",
       false, false},
      {part("x5", "swap", "[SWAP]"), "Swap space, not a filesystem.", false, false},
      {part("x6", "crypto_LUKS"), "A raw encrypted container; its volumes are listed on their own.", false, false},
      {part("x7", std::nullopt), "No filesystem this hub recognises.", false, true},
      {part("x8", "ntfs"),
       "ntfs holds files fine and loses the atomic rename recording depends on. The Hub can "
       "format it ext4.",
       false, true},
      {part("x9", "ntfs", "/media/x"),
       "ntfs holds files fine and loses the atomic rename recording depends on. The "
       "Hub can format it ext4.",
       false, false},
      {[&] {
         // part() has no parameter for the partition type, so it is added here. The type decides
         // the verdict: unlike the unmounted ntfs partition above, this one must not be offered
         // for formatting.
         Json j = part("x10", "vfat");
         j["parttype"] = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
         return j;
       }(),
       "An EFI system partition left over from this disk's past life as a boot drive. vfat besides, which "
       "recording cannot use.",
       false, false},
  };
  Json devices = Json::array();
  std::vector<Json> children;
  for (const auto& c : cases) children.push_back(c.node);
  // The cases become partitions of one disk in the same order, so index i below refers to the same
  // entry on both sides. The sizes are asserted first, which keeps that indexing in range.
  devices.push_back(disk("sdx", children));
  const auto catalog = parseLsblk(Json{{"blockdevices", devices}}.dump(), std::nullopt, std::nullopt, {});
  ASSERT_EQ(catalog.disks.size(), 1u);
  const auto& parts = catalog.disks[0].partitions;
  ASSERT_EQ(parts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // An absent reason is compared as an empty string, which is how the table writes a partition
    // without objections.
    EXPECT_EQ(parts[i].reason.value_or(""), cases[i].reason) << parts[i].name;
    EXPECT_EQ(parts[i].selectable, cases[i].selectable) << parts[i].name;
    EXPECT_EQ(parts[i].formattable, cases[i].formattable) << parts[i].name;
  }
}

TEST(DiskVerdicts, ACurrentPartitionIsNeitherSelectableNorRecommendedAndAContainerRecommendsNothing) {
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // Both partitions have the same size, so size cannot decide the recommendation. sdb1 is a
  // mounted ext4 that would be selectable if it were not current; sdc1 has no filesystem and could
  // be formatted.
  const Json devices = {disk("sdb", {part("sdb1", "ext4", "/mnt/norvalight-0f1e2d3c4b5a6978", uuid, 900'000'000'000)}),
                        disk("sdc", {part("sdc1", std::nullopt, std::nullopt, std::nullopt, 900'000'000'000)})};
  const std::string out = Json{{"blockdevices", devices}}.dump();
  const auto current = parseLsblk(out, std::string("/dev/sdb1"), std::nullopt, {});
  EXPECT_TRUE(current.disks[0].partitions[0].current);
  EXPECT_FALSE(current.disks[0].partitions[0].selectable);
  ASSERT_TRUE(current.recommend());
  EXPECT_EQ(current.recommend()->partition.name, "sdc1");
  // The same listing read inside a container gives no recommendation, although here no partition
  // is marked current.
  EXPECT_FALSE(parseLsblk(out, std::nullopt, std::string("lxc"), {}).recommend());
  // Not JSON: an empty catalogue, not a failure.
  EXPECT_TRUE(parseLsblk("lsblk: oops", std::nullopt, std::nullopt, {}).disks.empty());
}

TEST(DiskSightingsTest, NothingIsFreshAtTheFirstReadAndALaterDiskStaysFresh) {
  DiskCatalog first, later;
  DiskPartition a, b;
  // a is recognised by its UUID. b has none, so its key is built from name and size: name:sdz:5.
  a.uuid = "aaaa";
  b.name = "sdz";
  b.sizeBytes = 5;
  first.disks.push_back(PhysicalDisk{});
  first.disks[0].partitions = {a};
  later.disks.push_back(PhysicalDisk{});
  later.disks[0].partitions = {a, b};
  DiskSightings s;
  // The first read sets the baseline, so disks present from the start do not count as new. b
  // appears in the second read and is still reported in the third, since being reported once does
  // not use it up.
  EXPECT_TRUE(s.update(first).empty());
  EXPECT_EQ(s.update(later), (std::set<std::string>{"name:sdz:5"}));
  EXPECT_EQ(s.update(later), (std::set<std::string>{"name:sdz:5"}));
}

TEST(DiskOpsTest, FormatIsRefusedForAMountedDeviceOrOneOnTheBootDisk) {
  const auto table = parseMountTable(
      "/dev/sda2 / ext4 rw\n/dev/sda1 /boot/efi vfat rw\n/dev/sdb1 /srv/rec ext4 rw\n"
      "/dev/nvme0n1p1 /boot ext4 rw\n");
  // A whole disk is refused when one of its partitions is mounted, as with sdb. On a disk holding
  // / or /boot even an unmounted partition is refused, as with sda3 and nvme0n1p2. sdb2 is
  // allowed: its neighbour sdb1 is mounted, but sdb is not a boot disk.
  const std::vector<std::pair<std::string, bool>> cases{
      {"/dev/sdb", false},  {"/dev/sdb1", false},    {"/dev/sda", false},
      {"/dev/sda3", false}, {"/dev/nvme0n1", false}, {"/dev/nvme0n1p2", false},
      {"/dev/sdc", true},   {"/dev/sdb2", true},     {"/dev/nvme1n1", true}};
  BlockUse use;
  use.mounts = table;
  for (const auto& [device, allowed] : cases) EXPECT_EQ(!formatRefusal(device, use), allowed) << device;
  EXPECT_EQ(*formatRefusal("/dev/sdb", use), "refusing to format /dev/sdb: /dev/sdb1 is mounted at /srv/rec");
  // The folder name takes the first sixteen hex digits of the UUID, with the dashes removed.
  EXPECT_EQ(diskMountDirectory("01234567-89ab-cdef-0123-456789abcdef"), "/mnt/norvalight-0123456789abcdef");
}

TEST(DiskOpsTest, HelperArgumentsOfSeveralLinesAreRefusedBeforeAnyRequestIsWritten) {
  testing::ScratchDir dir;
  const DiskOps ops(dir.path().string(), false);
  boost::asio::io_context io;
  // The line breaks would turn one mount point into three lines, the last two reading format and
  // /dev/sda. The refusal has to come before the request file exists, which the final check
  // confirms.
  const auto refused = test::runOn(io, ops.mount("abcd", "/mnt/x\nformat\n/dev/sda"));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("line break"), std::string::npos) << *refused;
  EXPECT_FALSE(fs::exists(dir.path() / "disk" / "request"));
}

TEST(StorageLocation, IsWithinAndTheShareFolderName) {
  EXPECT_TRUE(isWithin("/mnt/a/", "/mnt/a"));
  // A backslash counts as a folder boundary too, whereas /mnt/ab merely shares its first letters
  // with /mnt/a.
  EXPECT_TRUE(isWithin("/mnt/a\\x", "/mnt/a"));
  EXPECT_FALSE(isWithin("/mnt/ab", "/mnt/a"));
  // With no stored choice the path decides: one outside the data folder counts as chosen, while
  // the recordings folder inside it does not.
  EXPECT_TRUE(recordingLocationChosen(std::nullopt, "/srv/rec", "/var/lib/nvhub"));
  EXPECT_FALSE(recordingLocationChosen(std::nullopt, "/var/lib/nvhub/recordings", "/var/lib/nvhub"));
  // The host name is lower-cased, inner spaces become dashes, and unusable characters at the ends
  // are dropped. A name that is not accepted falls back to hub- and the first eight characters of
  // the identifier in lower case, or to plain hub when there is no identifier.
  EXPECT_EQ(hostNamedShareFolder("Cam-Box", std::string("ABCDEF1234")).folder, "cam-box");
  EXPECT_EQ(hostNamedShareFolder(" my box!.", std::string("ABCDEF1234")).folder, "my-box");
  EXPECT_EQ(hostNamedShareFolder("footage", std::string("ABCDEF1234")).folder, "hub-abcdef12");
  EXPECT_EQ(hostNamedShareFolder("..", std::nullopt).folder, "hub");
}

TEST(Shares, AShareIsTidiedOrRefused) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"smb://NAS/Footage/", "//NAS/Footage"},
      {"\\\\nas\\footage", "//nas/footage"},
      {" //nas//footage/hub ", "//nas/footage/hub"},
      {"SMB://192.168.1.20/rec", "//192.168.1.20/rec"},
      {"//nas", std::nullopt},
      {"//nas/../x", std::nullopt},
      {"//-nas/x", std::nullopt},
      {"//nas/a:b", std::nullopt},
      {"//nas/a..b", std::nullopt},
      {"//nas/./x", std::nullopt},
      {"nas/footage", std::nullopt},
      {"//nas/a\x01b", std::nullopt},
      {"", std::nullopt}};
  // Accepted forms end up with forward slashes, no scheme and no doubled or trailing slash, but
  // keep the case that was typed. A share needs a host and at least one folder after it; dot
  // segments, a host starting with a dash, colons and control characters are refused.
  for (const auto& [typed, want] : cases) EXPECT_EQ(parseShare(typed), want) << typed;
}

TEST(Shares, TheIdIsFnv1aOfTheLowerCasedUtf16Text) {
  // The two differ in letter case and user name, yet must share an id. The mount point is built
  // from that id, so both lead to the same folder.
  const NetworkShare a{"//nas/footage", std::nullopt, std::nullopt}, b{"//NAS/Footage", std::string("u"), std::nullopt};
  EXPECT_EQ(a.id(), b.id());
  // No input leaves the FNV-1a starting value unchanged.
  EXPECT_EQ(fnv1a32Utf16Hex(""), "811c9dc5");
  EXPECT_EQ(fnv1a32Utf16Hex("a"), "e40c292c");  // one code unit 0x0061: the same as the byte form
  // A character beyond the basic plane is two code units, not four bytes.
  EXPECT_NE(fnv1a32Utf16Hex("\xF0\x9F\x93\xB9"), fnv1a32Utf16Hex("\xF0\x9F"));
  EXPECT_EQ(b.mountpoint(), "/mnt/norvalight-share-" + a.id());
  // The JSON keeps the share as typed, although the id ignores its case. A user name is present,
  // so guest is false.
  EXPECT_EQ(b.toJson().dump(), R"({"share":"//NAS/Footage","host":"NAS","username":"u","mountpoint":")" +
                                   b.mountpoint() + R"(","guest":false})");
}

TEST(Shares, MountOptionsRefuseACredentialsPathThatWouldBreakTheList) {
  // The group is passed before the user: "2", "1" comes out as uid=1,gid=2.
  EXPECT_EQ(
      cifsMountOptions(std::string("/s/shares/1.cred"), "2", "1"),
      "credentials=/s/shares/1.cred,uid=1,gid=2,file_mode=0660,dir_mode=0770,soft,echo_interval=15,iocharset=utf8");
  EXPECT_EQ(cifsMountOptions(std::nullopt, "0", "0")->substr(0, 12), "guest,uid=0,");
  // Mount options are separated by commas, so this path would end early and smuggle in uid=0 as an
  // option of its own. A line break is refused as well.
  EXPECT_FALSE(cifsMountOptions(std::string("/s/a,uid=0/x.cred"), "2", "1"));
  EXPECT_FALSE(cifsMountOptions(std::string("/s/a\n.cred"), "2", "1"));
}

TEST(Shares, TheCredentialsFileIsOwnerOnlyAndAValueOfSeveralLinesWritesNothing) {
  testing::ScratchDir dir;
  const std::string state = (dir.path() / "state").string();
  const NetworkShare share{"//nas/footage", std::string("u"), std::nullopt};
  ::umask(022);
  boost::asio::io_context io;
  // The two-line password is rejected before the shares folder is created, so a refused call
  // leaves no trace on disk.
  EXPECT_EQ(test::runOn(io, writeShareCredentials(std::nullopt, "p\nx", share, state, "u")),
            "the name, password and domain must each be a single line");
  EXPECT_FALSE(fs::exists(state + "/shares"));
  // An empty domain is treated like a missing one and gets no line, while an empty password is
  // still written as password= with nothing after it.
  EXPECT_EQ(test::runOn(io, writeShareCredentials(std::string(""), "", share, state, "u")), std::nullopt);
  const fs::path file = shareCredentialsPath(state, share);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "username=u\npassword=\n");
  // Under the umask of 022 set above, default modes would leave the file and folder readable by
  // others, so these two checks show that the permissions are narrowed explicitly.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state + "/shares").permissions(), fs::perms::owner_all);
  // A second write for the same share replaces the file completely, now with a domain line. It is
  // read through a new stream, since the first one has already reached its end.
  EXPECT_EQ(test::runOn(io, writeShareCredentials(std::string("WG"), "p", share, state, "u")), std::nullopt);
  std::ifstream again(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "username=u\npassword=p\ndomain=WG\n");
  // The .part name must not remain beside the finished file after a successful write.
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
}

}  // namespace
}  // namespace kep
