// The host-disk setup over a scripted host: the phases, the checks before anything is erased, the idle drop, the
// marker around a restart, and finishing at the next start.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_host.h"
#include "host_storage/proxmox/host_disk_setup.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::runAwait;

// 64-bit from the start, because 100 * GiB does not fit in a 32-bit int.
constexpr std::int64_t GiB = std::int64_t{1} << 30;
// Upper case on purpose: the fake fetch returns "ab:cd", so a connect with this value passes only
// if the comparison ignores case.
const std::string kFp = "AB:CD";

// The call log and the closed flag belong to the fixture and are reached by pointer, so a test can
// still read them after the setup has let go of the adapter. Both must outlive it.
struct FakeAdapter : HostStorageAdapter {
  std::vector<std::string>* calls;
  bool live = true;
  std::optional<HostRefusal> restartRefusal;
  bool* closed;
  explicit FakeAdapter(std::vector<std::string>* c, bool* closedFlag) : calls(c), closed(closedFlag) {}
  std::string hostLabel() const override { return "Proxmox VE 8.2.4"; }
  asio::awaitable<HostSelf> findSelf(std::set<std::string>) override {
    calls->push_back("findSelf");
    HostSelf s;
    s.node = "pve";
    s.id = 101;
    s.name = "hub";
    co_return s;
  }
  asio::awaitable<HostChoices> choices(const HostSelf&) override {
    calls->push_back("choices");
    HostChoices c;
    ProxmoxDisk d;
    d.devpath = "/dev/sdb";
    d.model = "WD Red";
    d.sizeBytes = 100 * GiB;
    d.free = true;
    c.disks.push_back(d);
    ProxmoxStorage s;
    s.id = "local";
    s.availBytes = 100 * GiB;
    s.sizeGiB = 95;
    s.offered = true;
    c.storages.push_back(s);
    co_return c;
  }
  asio::awaitable<HostPrepared> prepareDisk(const HostSelf&, std::string devpath, SayLine say) override {
    calls->push_back("prepareDisk " + devpath);
    say("Formatting " + devpath);
    // Formatting leaves 98 of the disk's 100 GiB. The apply test then expects 93 GiB to be
    // attached, not the 88 GiB of the plan, which is marked as an estimate.
    co_return HostPrepared{"norvalight-abc123", 98 * GiB};
  }
  asio::awaitable<HostAttached> attach(const HostSelf&, SayLine, std::int64_t size, std::string storage) override {
    calls->push_back("attach " + storage + " " + std::to_string(size));
    // With live false the change waits for a restart, and the setup has to call restart. "memory"
    // stands for an unrelated pending change, which the attach step must name in its message.
    co_return HostAttached{"mp0", storage + ":101/vm-101-disk-0.raw", live, std::nullopt, {"memory"}};
  }
  asio::awaitable<void> restart(const HostSelf&) override {
    calls->push_back("restart");
    // Thrown after the call is logged, so the log shows that the restart was asked for even when
    // it is refused.
    if (restartRefusal) throw *restartRefusal;
    co_return;
  }
  void close() override { *closed = true; }
};

struct Fixture : ::testing::Test {
  // The process ID and the test name keep tests that run side by side from finding one another's
  // marker file.
  fs::path dir = fs::temp_directory_path() / ("nv-hostdisk-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  asio::io_context io;
  std::vector<std::string> calls;
  bool closed = false;
  bool live = true;
  std::optional<std::string> kind = "lxc";
  bool mounted = false;
  std::optional<HostRefusal> restartRefusal;
  std::unique_ptr<HostDiskSetup> setup;

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override {
    // Destroyed before its state directory is removed, and while io, calls and the flags that its
    // callbacks reach through the fixture are still alive.
    setup.reset();
    fs::remove_all(dir);
  }

  // The callbacks hold the fixture by pointer and read kind and mounted when they are called, so a
  // test may change those after make. live and restartRefusal are different: they are copied into
  // the adapter during connect and must be set before it.
  void make(std::chrono::milliseconds idle = std::chrono::seconds(900)) {
    HostDiskSetupOptions o;
    o.stateDirectory = dir.string();
    o.idleLimit = idle;
    o.containerKind = [this] { return kind; };
    o.adoptMount = [this](std::string p) -> asio::awaitable<AdoptResult> {
      calls.push_back("adopt " + p);
      co_return AdoptResult{p + "/footage", std::nullopt};
    };
    o.fetchFingerprint = [this](std::string host, int port) -> asio::awaitable<std::string> {
      calls.push_back("fetch " + host + ":" + std::to_string(port));
      co_return std::string("ab:cd");
    };
    o.connect = [this](ProxmoxAddress, std::string fp,
                       ProxmoxCredentials c) -> asio::awaitable<std::unique_ptr<HostStorageAdapter>> {
      // text() is logged in place of the secret, so a test can see that credentials print in a
      // redacted form.
      calls.push_back("connect " + fp + " " + c.text() + " " + c.id);
      auto a = std::make_unique<FakeAdapter>(&calls, &closed);
      a->live = live;
      a->restartRefusal = restartRefusal;
      co_return std::unique_ptr<HostStorageAdapter>(std::move(a));
    };
    o.ownMacs = [] { return std::set<std::string>{"bc:24:11:00:00:01"}; };
    o.mountedAt = [this](const std::string&) { return mounted; };
    setup = std::make_unique<HostDiskSetup>(io.get_executor(), std::move(o));
  }

  // Drives the shared io just until this one operation ends. Running it dry would also wait for
  // work the setup leaves there, such as an idle limit of 900 seconds.
  template <class T>
  T await(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      // An exception thrown in a completion handler leaves through run_one, so it reaches the
      // caller of await as if the coroutine had been called directly.
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    // A context that has run out of work stays stopped, and run_one would then return 0 at once.
    // Each new round needs a restart.
    io.restart();
    while (!out && io.run_one() > 0) {
    }
    // run_one returned 0, which means that no work is left while the coroutine is still
    // unfinished. Failing here is better than hanging or reading an empty result.
    if (!out) throw std::runtime_error("the operation never finished");
    return std::move(*out);
  }
  void settle() {
    io.restart();
    // poll runs what is ready and does not wait for timers. That is enough for the background work
    // of apply, because the fakes complete without waiting.
    io.poll();
  }
  // The probe has to come first, since connect compares the confirmed fingerprint with the one
  // fetched there. The spaces around it show that the input is trimmed. A token is used, so
  // password and username stay empty.
  HostDiskReply connected() {
    make();
    EXPECT_EQ(await(setup->probe("pve")).status, 200);
    return await(setup->connect(" ab:cd ", "", "secret-value", "root@pam!hub", ""));
  }
};

TEST_F(Fixture, ProbeRefusesOutsideAnLxcContainerWithoutContactingAHost) {
  make();
  kind.reset();
  auto r = await(setup->probe("pve"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"],
            "this Hub is not in a container, so it can format and mount a disk itself: choose one from the list");
  kind = "docker";
  r = await(setup->probe("pve"));
  EXPECT_EQ(r.body["error"],
            "setting the disk up automatically is for a Hub in a Proxmox LXC container, and this Hub "
            "runs in a docker container. Use the commands below for now.");
  // Both refusals are decided from the container kind alone: not even the certificate fetch was
  // logged.
  EXPECT_TRUE(calls.empty());
  kind = "lxc";
  // A bare IPv6 address is refused as bad input. The single fetch at the end of the test shows
  // that this one did not reach the network either.
  r = await(setup->probe("fd00::1"));
  EXPECT_EQ(r.status, 400);
  // A port given with the host is kept and passed on. The next test probes plain "pve" and sees
  // 8006, the default.
  r = await(setup->probe("pve:8007"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["phase"], "trust");
  EXPECT_EQ(r.body["fingerprint"], "ab:cd");
  EXPECT_EQ(r.body["privileges"].size(), 8u);
  EXPECT_EQ(calls, std::vector<std::string>{"fetch pve:8007"});
}

TEST_F(Fixture, ConnectChecksTheConfirmationAndTheCredentialsBeforeSigningIn) {
  make();
  // The fingerprint is right, but nothing has been fetched yet to compare it with, so connect
  // stops there.
  EXPECT_EQ(await(setup->connect(kFp, "pw", "", "", "")).body["error"], "fetch the host's certificate first");
  await(setup->probe("pve"));
  struct Case {
    const char *fp, *password, *secret, *tokenId, *username, *error;
  };
  // Each row gets past the checks before it and fails at one: a wrong fingerprint, no credentials,
  // a username without a realm, a token ID without its name part, and a secret of one space, which
  // counts as missing.
  const Case cases[] = {
      {"AB:CE", "pw", "", "", "",
       "the fingerprint confirmed is not the one this Hub fetched; fetch the certificate again"},
      {"AB:CD", "", "", "", "", "give an API token, or a username and password"},
      {"AB:CD", "pw", "", "", "root", "the username is user@realm, for example root@pam"},
      {"AB:CD", "", "", "root@pam", "", "the token ID is user@realm!name, for example root@pam!norvalight"},
      {"AB:CD", "", " ", "root@pam!x", "", "the token secret is the value Proxmox showed once when the token was made"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(await(setup->connect(c.fp, c.password, c.secret, c.tokenId, c.username)).body["error"], c.error);
  // After five refused attempts the log still holds just the probe's fetch, so no credentials went
  // to the host.
  EXPECT_EQ(calls, std::vector<std::string>{"fetch pve:8006"});
  // An empty username beside a password becomes root@pam, as the logged connect shows.
  const auto r = await(setup->connect("ab:cd", "pw", "", "", ""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(calls[1], "connect ab:cd ProxmoxPassword(<redacted>) root@pam");
  EXPECT_EQ(r.body["phase"], "connected");
  EXPECT_EQ(r.body["holdsCredentials"], true);
  EXPECT_EQ(r.body["host"], "Proxmox VE 8.2.4");
  EXPECT_EQ(r.body["self"]["id"], 101);
  // As a JSON value the password would end in pw and a quote. Searching the whole reply for that
  // shows it is not echoed under some other field.
  EXPECT_EQ(r.body.dump().find("pw\""), std::string::npos);
}

TEST_F(Fixture, PlanSizesADiskAndApplyWantsTheModelOrPathExactly) {
  EXPECT_EQ(connected().status, 200);
  // Disk and storage exclude each other: giving both is refused, and so is giving neither. A path
  // that is not among the choices gets 404 instead.
  EXPECT_EQ(setup->plan("/dev/sdb", "local").status, 400);
  EXPECT_EQ(setup->plan("", "").body["error"], "choose one disk or one storage");
  EXPECT_EQ(setup->plan("/dev/sdx", "").status, 404);
  auto r = setup->plan("/dev/sdb", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["plan"]["sizeGiB"], 88);
  EXPECT_EQ(r.body["plan"]["estimate"], true);
  EXPECT_EQ(r.body["plan"]["confirm"], "WD Red");
  // The model must match in case too, so "wd red" does not confirm "WD Red". The device path is
  // accepted as the other form, and spaces around it are trimmed.
  EXPECT_EQ(setup->apply("wd red").body["error"],
            "type the disk's model (WD Red) or its device path (/dev/sdb) to confirm erasing it");
  EXPECT_EQ(setup->apply("").status, 400);
  const std::size_t before = calls.size();
  r = setup->apply(" /dev/sdb ");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body["phase"], "working");
  EXPECT_EQ(calls.size(), before) << "the reply comes before any host call";
  // io has not run since apply, so the work is still queued. The phase is already working, though,
  // and that is enough for cancel to be refused.
  EXPECT_EQ(setup->cancel().body["error"], "the host is being changed now; it cannot be stopped halfway");
  settle();
  const auto done = setup->status();
  EXPECT_EQ(done.body["phase"], "done");
  EXPECT_EQ(done.body["message"], "Recording to /mnt/recordings/footage now.");
  EXPECT_EQ(done.body["holdsCredentials"], false);
  EXPECT_TRUE(closed);
  // Counted from the end: the disk is prepared, then attached through the storage that preparing
  // it created. The last place is left for the adopt call, whose result gives the footage folder
  // in the message.
  EXPECT_EQ(calls[calls.size() - 3], "prepareDisk /dev/sdb");
  EXPECT_EQ(calls[calls.size() - 2], "attach norvalight-abc123 93");
  EXPECT_FALSE(fs::exists(dir / "host-disk-setup.json")) << "a live change writes no marker";
}

TEST_F(Fixture, AChangeThatWaitsForARestartLeavesTheMarkerFirst) {
  // Set before connected, because the adapter takes its copy of live during connect.
  live = false;
  connected();
  setup->plan("", "local");
  // For a storage the confirmation is its ID, compared with case, so "Local" is refused and
  // "local" starts the work.
  EXPECT_EQ(setup->apply("Local").status, 400);
  EXPECT_EQ(setup->apply("local").status, 202);
  settle();
  const auto r = setup->status();
  EXPECT_EQ(r.body["phase"], "restarting");
  EXPECT_EQ(calls.back(), "restart");
  // The restart ends the process that is running the setup, so what the next start needs must be
  // on disk by then: the phase, the mount key and the volume.
  const auto marker = HostDiskMarker::read(dir.string());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->phase, "restarting");
  EXPECT_EQ(marker->key, "mp0");
  EXPECT_EQ(marker->volume, "local:101/vm-101-disk-0.raw");
  const auto& attach = r.body["steps"][1];
  EXPECT_EQ(attach["message"],
            "Attached local:101/vm-101-disk-0.raw as mp0; it applies when the container restarts. "
            "Other changes waiting on the same restart: memory.");
  // From here the outcome belongs to the next start. A new probe or a cancel would interfere with
  // a change already handed to the host, so both get 409.
  EXPECT_EQ(await(setup->probe("pve")).status, 409);
  EXPECT_EQ(setup->cancel().status, 409);
}

TEST_F(Fixture, ARefusedRestartRemovesTheMarker) {
  live = false;
  // Like live, this is copied into the adapter during connect, so it has to be set first.
  restartRefusal.emplace("this token cannot restart container 101: it needs VM.PowerMgmt on /vms/101", 403);
  connected();
  setup->plan("", "local");
  setup->apply("local");
  settle();
  const auto r = setup->status();
  EXPECT_EQ(r.body["phase"], "failed");
  EXPECT_EQ(r.body["steps"].back()["status"], "refused");
  // A marker left behind in the restarting phase would make the next start try to finish a setup
  // whose restart was refused.
  EXPECT_FALSE(fs::exists(dir / "host-disk-setup.json"));
}

TEST_F(Fixture, IdleCredentialsAreDroppedButTheMarkerStays) {
  // A limit of 50 ms lets the idle drop happen within the test.
  make(std::chrono::milliseconds(50));
  HostDiskMarker m;
  m.phase = "done";
  m.node = "pve";
  m.id = 101;
  m.write(dir.string());
  await(setup->probe("pve"));
  EXPECT_FALSE(fs::exists(dir / "host-disk-setup.json")) << "a probe clears the last result";
  // Written again because the probe has just removed it. connect leaves it alone, which is why
  // status can still report it as lastResult at the end.
  m.write(dir.string());
  await(setup->connect(kFp, "", "secret-value", "root@pam!hub", ""));
  // The timer shares io with the setup and runs for 120 ms, well past the 50 ms limit, so the idle
  // drop has its turn before the loop below stops.
  asio::steady_timer wait(io, std::chrono::milliseconds(120));
  bool waited = false;
  wait.async_wait([&](auto) { waited = true; });
  io.restart();
  while (!waited && io.run_one() > 0) {
  }
  const auto r = setup->status();
  EXPECT_EQ(r.body["phase"], "idle");
  EXPECT_EQ(r.body["holdsCredentials"], false);
  EXPECT_EQ(r.body["message"],
            "The setup was idle for 15 minutes, so this Hub dropped the host's credentials. Connect again.");
  // Dropping the credentials also closes the adapter, so no signed-in connection is left behind an
  // idle phase.
  EXPECT_TRUE(closed);
  EXPECT_EQ(r.body["lastResult"]["phase"], "done");
}

TEST_F(Fixture, KeepNeedsAMountedRecordingsVolume) {
  connected();
  // mounted is false by default, so the mountedAt callback reports nothing at the recordings path
  // and there is no volume to keep.
  EXPECT_EQ(await(setup->keep()).body["error"], "container 101 has nothing at /mnt/recordings to keep");
}

// Plays the start after a restart. No HostDiskSetup exists here: finishHostDiskSetup has just the
// marker file, a mount table and a clock to go by, and the fixture supplies all three.
struct FinishFixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("nv-finish-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path mounts = dir / "mounts";
  // Fixed once per test, so the marker's age comes out exact. The cast is explicit because a clock
  // with finer ticks does not convert to microseconds by itself.
  HostDiskMarker::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::vector<std::string> adopted;
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // The phase keeps its default, which finishHostDiskSetup takes as a setup still waiting for its
  // restart.
  void marker(std::chrono::minutes ago, std::optional<std::string> replaced = std::nullopt) {
    HostDiskMarker m;
    m.node = "pve";
    m.id = 101;
    m.key = "mp3";
    m.volume = "local:101/vm-101-disk-0.raw";
    m.replaced = replaced;
    m.startedAt = now - ago;
    ASSERT_TRUE(m.write(dir.string()));
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before finish
  // reads it.
  void mountTable(const std::string& text) { std::ofstream(mounts) << text; }
  std::string finish() {
    HostAdoptMount adopt = [this](std::string p) -> asio::awaitable<AdoptResult> {
      adopted.push_back(p);
      co_return AdoptResult{p + "/footage", std::nullopt};
    };
    FinishOptions o{[this] { return now; }, mounts.string()};
    // runAwait blocks until the coroutine ends, so the local adopt callback and its captures
    // outlive their use.
    return runAwait(finishHostDiskSetup(adopt, dir.string(), o));
  }
};

TEST_F(FinishFixture, ARestartLaterThanHalfAnHourIsNotFinished) {
  // One minute over the limit of 30. The mount table does show the recordings path, so age alone
  // decides: nothing is adopted, and the marker turns to failed with a sentence that tells the
  // user to start over.
  marker(std::chrono::minutes(31));
  mountTable("tmpfs /mnt/recordings tmpfs rw 0 0\n");
  EXPECT_EQ(finish(), "not finishing a setup started 31 minutes ago");
  EXPECT_TRUE(adopted.empty());
  const auto m = HostDiskMarker::read(dir.string());
  EXPECT_EQ(m->phase, "failed");
  EXPECT_EQ(m->message,
            "The restart that was to attach the disk did not happen within 30 minutes of the setup, so "
            "this start did not finish it. Run the setup again.");
}

TEST_F(FinishFixture, NothingMountedNamesTheContainerAndTheKey) {
  marker(std::chrono::minutes(5));
  // Two near misses. The first path merely begins with /mnt/recordings. In the second, \040 is the
  // mount table's escape for a space, so the path is "/mnt/recordings x". A prefix match would
  // wrongly accept either.
  mountTable("tmpfs /mnt/recordings2 tmpfs rw 0 0\n/dev/sda1 /mnt/recordings\\040x ext4 rw 0 0\n");
  EXPECT_EQ(finish(), "restarted, and nothing is mounted at /mnt/recordings; the volume was not attached");
  EXPECT_EQ(HostDiskMarker::read(dir.string())->message,
            "After the restart nothing is mounted at /mnt/recordings. Proxmox may not have applied the change to "
            "container 101: check its Resources on the host for mp3.");
}

TEST_F(FinishFixture, AMountedVolumeIsAdoptedAndTheOldHostFolderNamed) {
  // With replaced set, the final message must also say what happens to the footage in the old host
  // folder.
  marker(std::chrono::minutes(2), "/srv/footage");
  mountTable("/dev/loop0 /mnt/recordings ext4 rw 0 0\n");
  EXPECT_EQ(finish(),
            "finished: local:101/vm-101-disk-0.raw is attached at /mnt/recordings and recordings go to "
            "/mnt/recordings/footage");
  const auto m = HostDiskMarker::read(dir.string());
  EXPECT_EQ(m->phase, "done");
  EXPECT_EQ(m->directory, "/mnt/recordings/footage");
  EXPECT_EQ(m->message,
            "Recording to /mnt/recordings/footage now, on local:101/vm-101-disk-0.raw. The old folder "
            "/srv/footage on the host is untouched; footage recorded there stays there and has left this "
            "Hub's library.");
  EXPECT_TRUE(m->finishedAt);
  // A marker that has ended is left as it is.
  EXPECT_EQ(finish(), "the last setup already ended (done)");
  // The second finish stopped at the ended marker, so the mount was adopted once. Without that
  // stop, each later start would adopt it again.
  EXPECT_EQ(adopted.size(), 1u);
}

TEST_F(FinishFixture, AMarkerWithoutADateTimeIsNoMarker) {
  // The other fields are fine, but "soon" gives no age to hold against the 30-minute limit. The
  // whole marker is therefore read as absent, and finish changes nothing.
  std::ofstream(dir / "host-disk-setup.json") << R"({"phase":"restarting","node":"pve","id":101,"startedAt":"soon"})";
  EXPECT_EQ(finish(), "no setup to finish");
  EXPECT_FALSE(HostDiskMarker::read(dir.string()));
}

}  // namespace
}  // namespace kep
