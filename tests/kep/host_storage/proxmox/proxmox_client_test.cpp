// The client over a scripted transport: credential headers, forms, refusals, tasks and the end of a setup; and the
// storage adapter's search for its container, its choices and the attach.

#include <gtest/gtest.h>

#include "fake_host.h"
#include "host_storage/proxmox/proxmox_adapter.h"

namespace kep {
namespace {

using test::FakeTransport;
using test::runAwait;

const ProxmoxAddress kHost{"pve", 8006};
const ProxmoxCredentials kToken{ProxmoxCredentials::Kind::token, "root@pam!hub", "s3cr3t"};
// The password holds &, a space and =, which would break a form body if they were sent unescaped.
const ProxmoxCredentials kUser{ProxmoxCredentials::Kind::password, "root@pam", "p&ss w=rd"};

// The transport is shared, so the test keeps its own pointer and can read sent or change routes
// after the client has been built. noDelay makes task polling run without real waits.
std::unique_ptr<ProxmoxClient> client(std::shared_ptr<FakeTransport> t, ProxmoxCredentials c = kToken,
                                      ProxmoxClientTiming timing = {}) {
  return std::make_unique<ProxmoxClient>(kHost, t, c, test::noDelay(), timing);
}

TEST(ProxmoxClientTest, TokenCallsCarryTheTokenHeaderAndForms) {
  auto t = std::make_shared<FakeTransport>();
  t->data("GET /api2/json/version", R"({"version":"8.2.4"})");
  // The inner quotes are part of the JSON: data is a string, the task ID, and put returns it as it
  // is.
  t->data("PUT /api2/json/nodes/pve/disks/wipedisk", R"("UPID:pve:1:wipe::root@pam:")");
  auto c = client(t);
  EXPECT_EQ(runAwait(c->signIn())["version"], "8.2.4");
  EXPECT_EQ(runAwait(c->put("/nodes/pve/disks/wipedisk", {{"disk", "/dev/sdb"}}, {"wipe a disk", "Sys.Modify", "/"})),
            "UPID:pve:1:wipe::root@pam:");
  // Two requests in all, so signing in with a token is a single version read, which proves the
  // token, with no ticket request before it.
  ASSERT_EQ(t->sent.size(), 2u);
  EXPECT_EQ(t->sent[0].header("authorization"), "PVEAPIToken=root@pam!hub=s3cr3t");
  // A GET without fields has neither a body nor a content type. The PUT below has both, with the
  // slashes of the device path escaped.
  EXPECT_EQ(t->sent[0].body, "");
  EXPECT_EQ(t->sent[0].header("content-type"), "");
  EXPECT_EQ(t->sent[1].body, "disk=%2Fdev%2Fsdb");
  EXPECT_EQ(t->sent[1].header("content-type"), "application/x-www-form-urlencoded");
}

TEST(ProxmoxClientTest, PasswordSignInKeepsTheTicketAndSendsTheCsrfTokenOnWritesOnly) {
  auto t = std::make_shared<FakeTransport>();
  // The ticket contains colons, @, +, / and =, so the cookie check below fails if the value is not
  // percent-encoded.
  t->data("POST /api2/json/access/ticket", R"({"ticket":"PVE:root@pam:65+/=","CSRFPreventionToken":"c1"})");
  t->data("GET /api2/json/version", R"({"version":"8.2.4"})");
  t->data("POST /api2/json/nodes/pve/disks/initgpt", "null");
  auto c = client(t, kUser);
  runAwait(c->signIn());
  runAwait(
      c->post("/nodes/pve/disks/initgpt", {{"disk", "/dev/sdb"}}, {"initialise a disk with GPT", "Sys.Modify", "/"}));
  // Signing in with a password takes two requests, the ticket and then the version read. The disk
  // call is the third.
  ASSERT_EQ(t->sent.size(), 3u);
  // A space becomes %20 and not a plus sign. An unescaped & would end the password at "p" and
  // start a new field.
  EXPECT_EQ(t->sent[0].body, "username=root%40pam&password=p%26ss%20w%3Drd");
  EXPECT_EQ(t->sent[0].header("authorization"), "");
  EXPECT_EQ(t->sent[1].header("cookie"), "PVEAuthCookie=PVE%3Aroot%40pam%3A65%2B%2F%3D");
  // The read carries the cookie alone. The token from the sign-in answer goes along with the POST
  // that follows.
  EXPECT_EQ(t->sent[1].header("csrfpreventiontoken"), "");
  EXPECT_EQ(t->sent[2].header("csrfpreventiontoken"), "c1");
  // Targets tend to end up in logs, so the password may appear in the body of the sign-in but in
  // no request line.
  for (const auto& s : t->sent) EXPECT_EQ(s.target.find("p&ss"), std::string::npos);
}

TEST(ProxmoxClientTest, SignInRefusals) {
  struct Case {
    const char* ticketAnswer;
    int status;
    const char* sentence;
  };
  // Two-factor accounts show up in two ways, as a mark inside the ticket or as a NeedTFA field,
  // and both give the same advice with 401. A ticket that is a number, or data that is no object,
  // is a broken answer and gives 502.
  const Case cases[] = {
      {R"({"ticket":"PVE:root@pam:!tfa!x","CSRFPreventionToken":"c"})", 401,
       "this account uses two-factor sign in, which this Hub cannot complete. Use an API token instead."},
      {R"({"ticket":"t","CSRFPreventionToken":"c","NeedTFA":1})", 401,
       "this account uses two-factor sign in, which this Hub cannot complete. Use an API token instead."},
      {R"({"ticket":7,"CSRFPreventionToken":"c"})", 502, "Proxmox answered the sign in without a ticket"},
      {R"("ticket")", 502, "Proxmox answered the sign in with something that is not a ticket"},
  };
  for (const auto& k : cases) {
    auto t = std::make_shared<FakeTransport>();
    t->data("POST /api2/json/access/ticket", k.ticketAnswer);
    auto c = client(t, kUser);
    try {
      runAwait(c->signIn());
      // Unlike FAIL, this does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << k.ticketAnswer;
    } catch (const ProxmoxRefusal& e) {
      EXPECT_EQ(e.status(), k.status);
      EXPECT_EQ(std::string(e.what()), k.sentence);
    }
    EXPECT_EQ(t->sent.size(), 1u) << "nothing follows a refused sign-in";
  }
}

TEST(ProxmoxClientTest, AnswersThatAreNotJsonObjectsReadAsNullAndUnreachableIsStatusZero) {
  auto t = std::make_shared<FakeTransport>();
  // Set directly, because data() would wrap the text in a proper envelope. One body is not JSON;
  // the other is valid JSON but an array with no data field. Both count as an answer without data,
  // not as an error.
  t->routes["GET /api2/json/a"] = [](const auto&) { return ProxmoxHttpResponse{200, "<html>", "OK"}; };
  t->routes["GET /api2/json/b"] = [](const auto&) { return ProxmoxHttpResponse{200, "[1]", "OK"}; };
  auto c = client(t);
  EXPECT_TRUE(runAwait(c->get("/a", {"read a"})).is_null());
  EXPECT_TRUE(runAwait(c->get("/b", {"read b"})).is_null());
  t->unreachable = "could not reach pve:8006: Connection refused";
  try {
    runAwait(c->get("/a", {"read a"}));
    FAIL();
  } catch (const ProxmoxRefusal& e) {
    // No HTTP answer arrived, so there is no status to pass on. Zero tells this apart from a
    // refusal by the host, and the transport's own sentence is kept.
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(std::string(e.what()), "could not reach pve:8006: Connection refused");
  }
}

TEST(ProxmoxClientTest, AClosedClientSendsNothing) {
  auto t = std::make_shared<FakeTransport>();
  auto c = client(t);
  c->close();
  EXPECT_TRUE(t->closed);
  t->closed = false;  // even a transport that would still send is not asked
  try {
    runAwait(c->get("/nodes", {"list the cluster's nodes"}));
    FAIL();
  } catch (const ProxmoxRefusal& e) {
    // Had the request reached the transport, the empty route table would have answered 501. Status
    // 0 with this sentence can come just from the client's own check.
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(std::string(e.what()), "the setup has ended; connect again");
  }
  EXPECT_TRUE(t->sent.empty());
}

TEST(ProxmoxClientTest, FollowsTasksToTheirEnd) {
  const std::string upid = "UPID:pve:1:x::root@pam:";
  // The task ID is one path segment, so its colons and @ arrive percent-encoded. The route keys
  // have to be spelled the same way or the fake answers 501.
  const std::string base = "GET /api2/json/nodes/pve/tasks/UPID%3Apve%3A1%3Ax%3A%3Aroot%40pam%3A";
  {
    auto t = std::make_shared<FakeTransport>();
    int polls = 0;
    // Running twice and then stopped, which makes three polls. An exit status that starts with
    // WARNINGS still counts as success, so failure stays empty.
    t->routes[base + "/status"] = [&polls](const auto&) {
      return ++polls < 3
                 ? ProxmoxHttpResponse{200, R"({"data":{"status":"running"}})", "OK"}
                 : ProxmoxHttpResponse{200, R"({"data":{"status":"stopped","exitstatus":"WARNINGS: 1"}})", "OK"};
    };
    // The temporary client lives to the end of the full expression, so it outlasts the coroutine
    // that runAwait drives.
    const auto r = runAwait(client(t)->followTask("pve", upid, "wipe"));
    EXPECT_FALSE(r.failure);
    EXPECT_EQ(polls, 3);
  }
  {
    auto t = std::make_shared<FakeTransport>();
    t->data(base + "/status", R"({"status":"stopped","exitstatus":"command 'mkfs' failed"})");
    std::string log = "[";
    for (int i = 1; i <= 30; ++i)
      log +=
          std::string(i > 1 ? "," : "") + R"({"n":)" + std::to_string(i) + R"(,"t":"line )" + std::to_string(i) + "\"}";
    // Adds an entry without text and a bare number after the 30 good lines. Both must be skipped
    // without pushing real lines out: the tail keeps the last 12, from 30 - 12 + 1 = 19 up to 30.
    t->data(base + "/log", log + ",{\"n\":31},7]");
    const auto r = runAwait(client(t)->followTask("pve", upid, "directory storage"));
    EXPECT_EQ(r.failure, "command 'mkfs' failed");
    ASSERT_EQ(r.logTail.size(), 12u);
    EXPECT_EQ(r.logTail.front(), "line 19");
    EXPECT_EQ(r.logTail.back(), "line 30");
    // The log is read last, after the status has shown a failure, and with a limit large enough
    // for the tail to be the real end of this log.
    EXPECT_NE(t->sent.back().target.find("/log?start=0&limit=1000"), std::string::npos);
  }
  {
    auto t = std::make_shared<FakeTransport>();
    t->data(base + "/status", R"({"status":"running"})");
    // The task never stops, so the limit is cut to milliseconds. Running out of time is returned
    // as a failure like a bad exit, but the log is not read, since the task has not ended.
    const auto r = runAwait(client(t, kToken, {std::chrono::milliseconds(30), std::chrono::milliseconds(1)})
                                ->followTask("pve", upid, "GPT"));
    EXPECT_EQ(r.failure, "still running after 20 minutes; check the task log on the host");
    for (const auto& call : t->calls()) EXPECT_EQ(call.find("/log"), std::string::npos);
  }
  {
    auto t = std::make_shared<FakeTransport>();
    // Not being allowed to look at the task says nothing about how it ended. That is thrown as a
    // refusal, not returned in failure.
    t->refuse(base + "/status", 403, "Permission check failed (/nodes/pve, Sys.Audit)");
    EXPECT_THROW(runAwait(client(t)->followTask("pve", upid, "GPT")), ProxmoxRefusal);
  }
}

// A host with one node and containers 101 (the hub) and 102.
std::shared_ptr<FakeTransport> cluster() {
  auto t = std::make_shared<FakeTransport>();
  t->data("GET /api2/json/nodes", R"([{"node":"pve","status":"online","ssl_fingerprint":"aa:bb"}])");
  t->data("GET /api2/json/cluster/resources",
          R"([{"type":"lxc","status":"running","node":"pve","vmid":101,"name":"hub"},
              {"type":"lxc","status":"running","node":"pve","vmid":102,"name":"db"}])");
  t->data("GET /api2/json/nodes/pve/lxc/101/config",
          R"({"hostname":"nvhub","net0":"name=eth0,bridge=vmbr0,hwaddr=BC:24:11:AA:00:01,ip=dhcp","unprivileged":1,
              "mp0":"/srv/footage,mp=/mnt/recordings","digest":"d1"})");
  t->data("GET /api2/json/nodes/pve/lxc/102/config", R"({"net0":"name=eth0,hwaddr=BC:24:11:AA:00:02"})");
  return t;
}

// The version is passed in, so no sign-in request is made and sent[0] is the adapter's own first
// call. "AA:BB" equals the node's fingerprint apart from case.
ProxmoxStorageAdapter adapterOn(std::shared_ptr<FakeTransport> t) {
  return ProxmoxStorageAdapter(client(t), PveJson{{"version", "8.2.4"}}, "AA:BB");
}

// The fallback text makes a missing refusal fail the comparison with a readable message.
// Exceptions of other types pass through and fail the test.
std::string refusalOf(std::function<void()> f) {
  try {
    f();
  } catch (const HostRefusal& e) {
    return e.what();
  }
  return "no refusal";
}

TEST(ProxmoxAdapterTest, FindsTheContainerThatCarriesTheHubsMac) {
  auto t = cluster();
  auto a = adapterOn(t);
  EXPECT_EQ(a.hostLabel(), "Proxmox VE 8.2.4");
  // One matching address is enough; the second belongs to no container. The configuration has its
  // address in upper case, so both sides are normalised before they are compared.
  const HostSelf self = runAwait(a.findSelf({"bc:24:11:aa:00:01", "02:00:00:00:00:09"}));
  EXPECT_EQ(self.id, 101);
  EXPECT_EQ(self.name, "nvhub");
  EXPECT_EQ(self.unprivileged, true);
  // Found by comparing the certificate's fingerprint with the one listed for each node. It names
  // the node that answered the connection.
  EXPECT_EQ(self.certificateNode, "pve");
  ASSERT_TRUE(self.recordings());
  EXPECT_EQ(self.recordings()->kind, "bind");
  // Read from sent and not from calls(), which cuts the query off.
  EXPECT_EQ(t->sent[1].target, "/api2/json/cluster/resources?type=vm");
}

TEST(ProxmoxAdapterTest, RefusesToGuessWhichContainerItIs) {
  EXPECT_EQ(refusalOf([] { runAwait(adapterOn(cluster()).findSelf({})); }),
            "this Hub could not read its own network address, so it cannot tell which container it is");
  {
    auto t = cluster();
    // The same address in lower case with dashes. It equals that of 101 after normalising, so two
    // containers match and the adapter must stop instead of taking the first.
    t->data("GET /api2/json/nodes/pve/lxc/102/config", R"({"net0":"name=eth0,hwaddr=bc-24-11-aa-00-01"})");
    EXPECT_EQ(refusalOf([&] { runAwait(adapterOn(t).findSelf({"bc:24:11:aa:00:01"})); }),
              "2 containers carry this Hub's network address (bc:24:11:aa:00:01): 101, 102. Which one is this Hub is "
              "not a guess it will make. Give each container its own MAC address on the host.");
  }
  {
    // The cluster list refused: the node's own list is asked; one configuration cannot be read.
    auto t = cluster();
    t->refuse("GET /api2/json/cluster/resources", 403, "Permission check failed (/vms, VM.Audit)");
    // Here the ID is a string: "101" is accepted and "x" is dropped, which is why the message
    // counts one running container and not two.
    t->data("GET /api2/json/nodes/pve/lxc", R"([{"vmid":"101","status":"running"},{"vmid":"x","status":"running"}])");
    t->refuse("GET /api2/json/nodes/pve/lxc/101/config", 403, "Permission check failed (/vms/101, VM.Audit)");
    EXPECT_EQ(refusalOf([&] {
                // Given out of order; the set sorts them, so the message lists the address ending
                // in 01 first.
                runAwait(adapterOn(t).findSelf({"02:00:00:00:00:09", "02:00:00:00:00:01"}));
              }),
              "no running container on this host carries this Hub's network address (02:00:00:00:00:01, "
              "02:00:00:00:00:09). Looked at 1 running container, and could not read 1 of them: this token cannot "
              "read container 101's configuration: it needs VM.Audit on /vms/101 (Proxmox: Permission check failed "
              "(/vms/101, VM.Audit)).");
  }
}

TEST(ProxmoxAdapterTest, ChoicesKeepOneListWhenTheOtherIsRefused) {
  auto t = cluster();
  t->refuse("GET /api2/json/nodes/pve/disks/list", 403, "Permission check failed (/nodes/pve, Sys.Audit)");
  // Both storages have the same content type and the same 100 GiB free, so the recordings mount
  // set below is the one thing that can tell them apart.
  t->data("GET /api2/json/nodes/pve/storage",
          R"([{"storage":"local","content":"rootdir","avail":107374182400,"active":1},
              {"storage":"tank","content":"rootdir","avail":107374182400,"active":1}])");
  auto a = adapterOn(t);
  HostSelf self = runAwait(a.findSelf({"bc:24:11:aa:00:01"}));
  // The part before the colon names the storage, so tank already holds the recordings. It stays in
  // the list with a reason but is not offered and gets no size.
  self.mounts = {{"mp0", "tank:subvol-101-disk-1", "/mnt/recordings", "volume"}};
  const HostChoices c = runAwait(a.choices(self));
  EXPECT_TRUE(c.disks.empty());
  EXPECT_EQ(c.disksUnknown,
            "this token cannot list the host's disks: it needs Sys.Audit on /nodes/pve (Proxmox: "
            "Permission check failed (/nodes/pve, Sys.Audit))");
  ASSERT_EQ(c.storages.size(), 2u);
  EXPECT_TRUE(c.storages[0].offered);
  EXPECT_FALSE(c.storages[1].offered);
  EXPECT_FALSE(c.storages[1].sizeGiB);
  EXPECT_TRUE(c.storages[1].reason->starts_with("Already holds this Hub's recordings volume (mp0)."));
}

TEST(ProxmoxAdapterTest, AttachReplacesTheRecordingsMountInOneChangeAndReadsWhatWaits) {
  auto t = cluster();
  t->data("GET /api2/json/nodes/pve/lxc/101/pending", R"([{"key":"mp1","value":"x"}])");
  t->data("PUT /api2/json/nodes/pve/lxc/101/config", "null");
  auto a = adapterOn(t);
  const HostSelf self = runAwait(a.findSelf({"bc:24:11:aa:00:01"}));
  // After the change: the new key and a memory change wait for the restart.
  int reads = 0;
  // Installed after findSelf, so the count starts with attach. The first read, before the change,
  // shows mp1 as taken. The second shows what waits: mp2 is still pending, so the attach is not
  // live. The deletion of mp0 is part of the same change and is not reported, which leaves memory.
  t->routes["GET /api2/json/nodes/pve/lxc/101/pending"] = [&reads](const auto&) {
    return ++reads == 1
               ? ProxmoxHttpResponse{200, R"({"data":[{"key":"mp1","value":"x"}]})", "OK"}
               : ProxmoxHttpResponse{
                     200, R"({"data":[{"key":"mp2","pending":"local:101/vm-101-disk-0.raw,mp=/mnt/recordings,backup=0"},
                                                     {"key":"mp0","value":"/srv/footage,mp=/mnt/recordings","delete":1},
                                                     {"key":"memory","value":512,"pending":1024}]})",
                     "OK"};
  };
  std::vector<std::string> said;
  const HostAttached r = runAwait(a.attach(
      self, [&](const std::string& l) { said.push_back(l); }, 88, "local"));
  // The pending list is read again after the change, so the PUT is usually the request before the
  // last.
  const auto& put = t->sent.back().method == "PUT" ? t->sent.back() : t->sent[t->sent.size() - 2];
  // Decoded, mp2 is local:88,mp=/mnt/recordings,backup=0, a request for a new 88 GiB volume.
  // Adding mp2 and deleting mp0 share one form, so the container is not left with both or neither
  // at that path. The digest lets Proxmox refuse if the configuration has changed since it was
  // read.
  EXPECT_EQ(put.body, "mp2=local%3A88%2Cmp%3D%2Fmnt%2Frecordings%2Cbackup%3D0&delete=mp0&digest=d1");
  EXPECT_EQ(r.key, "mp2");  // mp1 is taken by a pending change only
  // Taken from the pending value up to its first comma. The request named just a storage and a
  // size; the host chose the volume's name.
  EXPECT_EQ(r.volume, "local:101/vm-101-disk-0.raw");
  EXPECT_FALSE(r.live);
  EXPECT_EQ(r.otherPending, std::vector<std::string>{"memory"});
  ASSERT_TRUE(r.replaced);
  EXPECT_EQ(said,
            std::vector<std::string>{"Giving container 101 a 88 GiB volume on local at /mnt/recordings as mp2, in "
                                     "place of mp0 (/srv/footage)."});
}

TEST(ProxmoxAdapterTest, AContainerWithEveryMountKeyTakenIsRefused) {
  auto t = cluster();
  PveJson config = PveJson::object();
  // Takes mp0 to mp255, 256 keys. The paths run from /y0 to /y255, so none is the recordings path
  // and there is no mount to replace either.
  for (int i = 0; i <= 255; ++i) config["mp" + std::to_string(i)] = "/x,mp=/y" + std::to_string(i);
  t->data("GET /api2/json/nodes/pve/lxc/101/config", config.dump());
  t->data("GET /api2/json/nodes/pve/lxc/101/pending", "[]");
  HostSelf self;
  self.node = "pve";
  self.id = 101;
  auto a = adapterOn(t);
  EXPECT_EQ(refusalOf([&] {
              runAwait(a.attach(
                  self, [](const std::string&) {}, 9, "local"));
            }),
            "the container has no free mount point key");
}

TEST(ProxmoxAdapterTest, PreparesOnlyADiskTheHostListsAsFreeNow) {
  auto t = cluster();
  t->data(
      "GET /api2/json/nodes/pve/disks/list",
      R"([{"devpath":"/dev/sdb","size":107374182400,"used":"LVM"},{"devpath":"/dev/sdc","gpt":1,"size":107374182400}])");
  HostSelf self;
  self.node = "pve";
  self.id = 101;
  auto a = adapterOn(t);
  EXPECT_EQ(refusalOf([&] { runAwait(a.prepareDisk(self, "/dev/sdb", [](const std::string&) {})); }),
            "/dev/sdb is not free now. In use by the host: LVM.");
  EXPECT_EQ(refusalOf([&] { runAwait(a.prepareDisk(self, "/dev/sdz", [](const std::string&) {})); }),
            "the host no longer lists /dev/sdz");
  // Each call starts with GET, so both refusals came before anything was written to the host.
  for (const auto& call : t->calls()) EXPECT_EQ(call.rfind("GET ", 0), 0u) << call;
  // A free disk with a GPT goes straight to the directory storage; a task that is no task is refused.
  t->data("GET /api2/json/nodes/pve/storage", "[]");
  // The request succeeds, but data is null where a task ID belongs. With nothing to follow, the
  // adapter cannot tell when the disk is ready and must refuse.
  t->data("POST /api2/json/nodes/pve/disks/directory", "null");
  EXPECT_EQ(refusalOf([&] { runAwait(a.prepareDisk(self, "/dev/sdc", [](const std::string&) {})); }),
            "Proxmox accepted the directory storage request but returned no task to follow");
  // Only the start of the name is compared, because the rest is generated.
  EXPECT_EQ(t->sent.back().body.rfind("device=%2Fdev%2Fsdc&name=norvalight-", 0), 0u);
  EXPECT_NE(t->sent.back().body.find("&filesystem=ext4&add_storage=1"), std::string::npos);
}

TEST(ProxmoxMacsTest, ReadsTheMachinesOwnAddresses) {
  // Spaces and the newline are trimmed, dashes become colons and letters become lower case, so
  // addresses from different sources compare as plain strings.
  EXPECT_EQ(normalisedMac(" BC-24-11-AA-00-01\n"), "bc:24:11:aa:00:01");
  // The all-zero address is what a loopback interface reports. It identifies no machine, so it is
  // dropped, as is one with five parts instead of six.
  EXPECT_FALSE(normalisedMac("00:00:00:00:00:00"));
  EXPECT_FALSE(normalisedMac("bc:24:11:aa:00"));
  // A directory that cannot be read gives an empty set and no exception. findSelf then refuses
  // with its own sentence about the missing address.
  EXPECT_TRUE(readOwnMacs("/nonexistent").empty());
}

}  // namespace
}  // namespace kep
