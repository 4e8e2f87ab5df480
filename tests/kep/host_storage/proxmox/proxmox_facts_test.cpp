// The host's answers read into facts, the volume size rule, and the address and refusal wording of the client.

#include <gtest/gtest.h>

#include "host_storage/proxmox/proxmox_facts.h"

namespace kep {
namespace {

constexpr std::int64_t GiB = std::int64_t{1} << 30;

TEST(ProxmoxAddressTest, ParsesWhatAdminsTypeAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
    const char* shown;
  };
  const Case cases[] = {
      {"pve", "pve", 8006, "pve:8006"},
      {"  HTTPS://pve.lan:8007/#v1:0:18:4:::::::  ", "pve.lan", 8007, "pve.lan:8007"},
      {"http://10.0.0.5", "10.0.0.5", 8006, "10.0.0.5:8006"},
      {"[fd00::1]:8443", "fd00::1", 8443, "[fd00::1]:8443"},
      {"[fd00::1]", "fd00::1", 8006, "[fd00::1]:8006"},
      {"fd00::1", nullptr, 0, nullptr},
      {"pve:", nullptr, 0, nullptr},
      {"pve:0", nullptr, 0, nullptr},
      {"pve:70000", nullptr, 0, nullptr},
      {"pve:80x", nullptr, 0, nullptr},
      {"-pve", nullptr, 0, nullptr},
      {"pve.", nullptr, 0, nullptr},
      {"[fd00::1]x", nullptr, 0, nullptr},
      {"[fd00::1", nullptr, 0, nullptr},
      {"[fd00::zz]", nullptr, 0, nullptr},
      {"pve host", nullptr, 0, nullptr},
      {"", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    const auto a = ProxmoxAddress::parse(c.text);
    if (!c.host) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->text(), c.shown);
  }
}

TEST(ProxmoxRefusalTest, WordsEachKindOfRefusal) {
  struct Case {
    int status;
    const char* reason;
    const char* body;
    const char* kind;
    ProxmoxNeed need;
    const char* sentence;
  };
  const Case cases[] = {
      {403,
       "Permission check failed (/nodes/pve, Sys.Audit)",
       "{\"data\":null}",
       "token",
       {"list the host's disks", "Sys.Audit", "/"},
       "this token cannot list the host's disks: it needs Sys.Audit on /nodes/pve (Proxmox: Permission check failed "
       "(/nodes/pve, Sys.Audit))"},
      {403,
       "",
       "",
       "user",
       {"wipe a disk", "Sys.Modify", "/"},
       "this user cannot wipe a disk: it needs Sys.Modify on /"},
      {403,
       "Forbidden",
       "{\"message\":\"no way\"}",
       "token",
       {"sign in", "none", "/"},
       "this token cannot sign in (Proxmox: no way)"},
      {403,
       "only root@pam can do this",
       "",
       "token",
       {"change container 101's mount points", "VM.Config.Disk", "/vms/101"},
       "this token cannot change container 101's mount points: Proxmox allows it only to root@pam (Proxmox: only "
       "root@pam can do this)"},
      {500,
       "Internal Server Error",
       "",
       "token",
       {"list the host's storages", "Datastore.Audit", "/storage"},
       "Proxmox could not list the host's storages (HTTP 500)"},
      {400,
       "Parameter verification failed.",
       "{\"errors\":{\"disk\":\"  bad\\n value \"}}",
       "user",
       {"wipe a disk", "Sys.Modify", "/"},
       "Proxmox could not wipe a disk (HTTP 400: Parameter verification failed.; disk: bad value)"},
      {401, "Unauthorized", "", "token", {"sign in", "none", "/"}, "Proxmox refused the token"},
      {401,
       "authentication failure",
       "",
       "user",
       {"sign in", "none", "/"},
       "Proxmox refused the user: authentication failure"},
  };
  for (const auto& c : cases) {
    const ProxmoxRefusal r = refusalFor({c.status, c.body, c.reason}, c.kind, c.need);
    EXPECT_EQ(std::string(r.what()), c.sentence);
    EXPECT_EQ(r.status(), c.status);
  }
}

TEST(ProxmoxTokenCheckTest, AcceptsTokenIdsAndSecretsOfTheRightForm) {
  EXPECT_FALSE(checkToken("root@pam!norvalight", "0d3c-11"));
  EXPECT_FALSE(checkToken("hub@pve!n.1_x-y", "s"));
  for (const char* id : {"root@pam", "root!x", "root@pam!", "root@pam!1x", "ro ot@pam!x", "root@pa@m!x", "@pam!x"})
    EXPECT_EQ(checkToken(id, "s"), "the token ID is user@realm!name, for example root@pam!norvalight") << id;
  for (const char* secret : {"", "a b", "a\tb", "a\x01"})
    EXPECT_EQ(checkToken("root@pam!x", secret),
              "the token secret is the value Proxmox showed once when the token was made");
}

TEST(ProxmoxTaskIdTest, KeepsTaskIdsThatCannotLeaveTheirPathPart) {
  EXPECT_TRUE(isTaskId("UPID:pve:0001:65:wipedisk:sdb:root@pam:"));
  EXPECT_FALSE(isTaskId("UPID:"));
  EXPECT_FALSE(isTaskId("UPID:pve/../../x"));
  EXPECT_FALSE(isTaskId("UPID:pve x"));
  EXPECT_FALSE(isTaskId("upid:pve"));
  EXPECT_EQ(encodeComponent("a b/c?&=ü"), "a%20b%2Fc%3F%26%3D%C3%BC");
  EXPECT_EQ(formEncode({{"mp0", "local:88,mp=/mnt/recordings,backup=0"}, {"digest", "ab"}}),
            "mp0=local%3A88%2Cmp%3D%2Fmnt%2Frecordings%2Cbackup%3D0&digest=ab");
}

TEST(VolumeSizeTest, ReservesFivePercentAndAtLeastOneGiB) {
  EXPECT_EQ(volumeSizeGiB(100 * GiB), 95);
  EXPECT_EQ(volumeSizeGiB(10 * GiB), 9);
  EXPECT_EQ(volumeSizeGiB(2 * GiB), 1);
  EXPECT_EQ(volumeSizeGiB(3 * GiB / 2), std::nullopt);
  EXPECT_EQ(volumeSizeGiB(0), std::nullopt);
  EXPECT_EQ(volumeSizeGiB(std::nullopt), std::nullopt);
  // A fraction of a byte of the reserve counts as a whole byte: of 20 GiB and 20 bytes exactly 19 GiB remain.
  EXPECT_EQ(volumeSizeGiB(20 * GiB + 20), 19);
  EXPECT_EQ(volumeSizeGiB(20 * GiB + 19), 19);
}

TEST(ProxmoxStoragesTest, OffersOnlyEnabledActiveStoragesWithRoom) {
  const PveJson answer = PveJson::parse(R"([
    {"storage":"iso","content":"iso,vztmpl","avail":1e12,"enabled":1,"active":1},
    {"storage":"local","content":"images, rootdir","avail":107374182400,"total":200000000000,"active":1,"type":"dir"},
    {"storage":"off","content":"rootdir","avail":107374182400,"enabled":0,"active":1},
    {"storage":"idle","content":"rootdir","avail":107374182400},
    {"storage":"blind","content":"rootdir","active":1},
    {"storage":"tiny","content":"rootdir","avail":1610612736,"active":1,"shared":1},
    "junk", {"content":"rootdir"}
  ])");
  const auto list = parseStorages(answer);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, "local");
  EXPECT_TRUE(list[0].offered);
  EXPECT_EQ(list[0].sizeGiB, 95);
  EXPECT_EQ(list[0].toJson().dump(),
            R"({"id":"local","type":"dir","content":["images","rootdir"],"availBytes":107374182400,)"
            R"("totalBytes":200000000000,"shared":false,"sizeGiB":95,"offered":true})");
  EXPECT_EQ(list[1].reason, "Disabled in the storage configuration.");
  EXPECT_EQ(list[2].reason, "Not active on this node.");
  EXPECT_EQ(list[3].reason, "Proxmox did not report its free space.");
  EXPECT_EQ(list[4].reason, "Too little free space for a volume.");
  EXPECT_TRUE(list[4].shared);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].sizeGiB) << list[i].id;
  EXPECT_TRUE(parseStorages(PveJson::object()).empty());
}

TEST(ProxmoxDisksTest, GivesEachDiskItsVerdictAndFreesDisksOfForeignPartitionsOnly) {
  const PveJson answer = PveJson::parse(R"([
    {"devpath":"/dev/sda","size":107374182400,"model":" Fresh ","gpt":1},
    {"devpath":"/dev/sdb","size":500,"used":"LVM"},
    {"devpath":"/dev/sdc","used":""},
    {"devpath":"/dev/sdd","used":"partitions","gpt":0,"model":""},
    {"devpath":"/dev/sdd1","parent":"/dev/sdd","used":"EFI","mounted":"0"},
    {"devpath":"/dev/sdd2","parent":"/dev/sdd","used":" ntfs ","mounted":0},
    {"devpath":"/dev/sde","used":"partitions"},
    {"devpath":"/dev/sde1","parent":"/dev/sde","used":"efi"},
    {"devpath":"/dev/sdf","used":"partitions"},
    {"devpath":"/dev/sdf1","parent":"/dev/sdf","used":"ntfs","mounted":"1"},
    {"devpath":"/dev/sdg","used":"partitions"},
    {"devpath":"/dev/sdg1","parent":"/dev/sdg","used":"ext4","mounted":"0"},
    {"devpath":"sda","used":"partitions"},
    {"devpath":"sda1","parent":"sda","used":"ntfs","mounted":"0"}
  ])");
  const auto disks = parseDisks(answer);
  ASSERT_EQ(disks.size(), 8u);
  EXPECT_TRUE(disks[0].free);
  EXPECT_EQ(disks[0].model, "Fresh");
  EXPECT_EQ(disks[0].gpt, true);
  EXPECT_EQ(disks[1].reason, "In use by the host: LVM.");
  EXPECT_EQ(disks[2].reason, "Proxmox did not say whether the host uses it.");
  EXPECT_EQ(disks[2].sizeBytes, 0);
  EXPECT_TRUE(disks[3].free);
  EXPECT_FALSE(disks[3].model);
  EXPECT_EQ(disks[3].foreign, (std::vector<std::string>{"EFI", "ntfs"}));
  EXPECT_EQ(disks[3].toJson()["note"], "Holds Windows (NTFS). Preparing it erases everything on it.");
  EXPECT_TRUE(disks[4].free);
  EXPECT_EQ(disks[4].note(), "Holds an EFI partition. Preparing it erases everything on it.");
  EXPECT_EQ(disks[5].reason, "In use by the host: partitions.");
  EXPECT_TRUE(disks[5].foreign.empty());
  EXPECT_FALSE(disks[5].toJson().contains("foreign"));
  EXPECT_FALSE(disks[6].free);
  EXPECT_EQ(disks[7].reason, "Proxmox named it sda, which is not a device path.");
}

TEST(ProxmoxDisksTest, AWrongMemberTypeIsASentenceNotACrash) {
  const PveJson answer = PveJson::parse(R"([{"devpath":"/dev/sdb","size":"107374182400"}])");
  try {
    parseDisks(answer);
    FAIL() << "a text size was read";
  } catch (const ProxmoxRefusal& e) {
    EXPECT_EQ(std::string(e.what()),
              "Proxmox listed disk /dev/sdb with a size that is not a number (\"107374182400\")");
    EXPECT_EQ(e.status(), 0);
  }
  EXPECT_THROW(parseStorages(PveJson::parse(R"([{"storage":"x","content":"rootdir","avail":"1"}])")), ProxmoxRefusal);
}

TEST(ProxmoxGuestsTest, TakesRunningContainersOnly) {
  const auto guests = parseGuests(PveJson::parse(R"([
    {"type":"lxc","status":"running","node":"pve","vmid":101,"name":"hub"},
    {"type":"qemu","status":"running","node":"pve","vmid":900},
    {"type":"lxc","status":"stopped","node":"pve","vmid":102},
    {"type":"lxc","status":"running","node":"pve","vmid":"103"},
    {"type":"lxc","status":"running","vmid":104},
    {"type":"lxc","status":"running","node":"pve2","vmid":105}
  ])"));
  ASSERT_EQ(guests.size(), 2u);
  EXPECT_EQ(guests[0].vmid, 101);
  EXPECT_EQ(guests[0].name, "hub");
  EXPECT_EQ(guests[1].node, "pve2");
  EXPECT_FALSE(guests[1].name);
}

TEST(ProxmoxMountPointsTest, ReadsKindsTargetsAndSortsByNumber) {
  const PveJson config = PveJson::parse(R"({
    "mp10":"/dev/sdz1,mp=/mnt/raw",
    "mp2":"/srv/footage,mp=/mnt/recordings",
    "mp0":"local-lvm:vm-101-disk-1,mp=/mnt/recordings,backup=0",
    "mp3":"mp=/mnt/x,volume=tank:subvol-1 , size=8G",
    "mp4":"",
    "mp5":"mp=/mnt/none",
    "mpx":"local:1,mp=/y",
    "rootfs":"local:subvol-101-disk-0,size=8G",
    "mp6":7
  })");
  const auto mps = parseMountPoints(config);
  ASSERT_EQ(mps.size(), 4u);
  EXPECT_EQ(mps[0].toJson().dump(),
            R"({"key":"mp0","source":"local-lvm:vm-101-disk-1","target":"/mnt/recordings","kind":"volume"})");
  EXPECT_EQ(storageOfVolume(mps[0]), "local-lvm");
  EXPECT_EQ(mps[1].key, "mp2");
  EXPECT_EQ(mps[1].kind, "bind");
  EXPECT_FALSE(storageOfVolume(mps[1]));
  EXPECT_EQ(mps[2].source, "tank:subvol-1");
  EXPECT_EQ(mps[3].key, "mp10");
  EXPECT_EQ(mps[3].kind, "device");
  EXPECT_FALSE(storageOfVolume(ProxmoxMountPoint{"mp9", ":x", std::nullopt, "volume"}));
}

TEST(ProxmoxPendingTest, SplitsOurPendingKeysFromOthers) {
  const auto r = readPending(PveJson::parse(R"([
    {"key":"memory","value":512,"pending":1024},
    {"key":"mp1","pending":"local:101/vm-101-disk-0.raw,mp=/mnt/recordings"},
    {"key":"mp0","value":"/srv/footage,mp=/mnt/recordings","delete":1},
    {"key":"hostname","value":"hub"},
    {"key":"swap","value":512,"delete":null},
    {"key":"cores","value":2,"pending":4}
  ])"),
                             {"mp1", "mp0"});
  EXPECT_EQ(r.ours, (std::vector<std::string>{"mp0", "mp1"}));
  EXPECT_EQ(r.others, (std::vector<std::string>{"cores", "memory"}));
  EXPECT_FALSE(r.settled());
  EXPECT_TRUE(readPending(PveJson::parse(R"([{"key":"mp1","value":"x"}])"), {"mp1"}).settled());
}

}  // namespace
}  // namespace kep
