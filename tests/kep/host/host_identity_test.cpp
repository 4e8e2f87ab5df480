/*
 * Checks how a host is identified, matched to a family of settings, probed for codecs and measured
 * under load, and how its network addresses are parsed and ranked. Most tests build a FakeBox,
 * whose options() sends the reader to files below one temporary folder, so files must be written
 * before readHostIdentity runs. The resulting identity then goes to chooseHostFamily and to the
 * fingerprint and capability methods. The codec probe is driven by a scripted runner instead of a
 * real ffmpeg, and the network parsers get literal command output.
 */
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "host/capability_probe.h"
#include "host/host_families.h"
#include "host/host_identity.h"
#include "host/host_knobs.h"
#include "host/host_measurements.h"
#include "platform/network_interfaces.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fake box: sysfs, /dev and /proc files below one private folder.
class FakeBox {
 public:
  FakeBox() {
    std::string pattern = (fs::path(::testing::TempDir()) / "kep-host-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~FakeBox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void file(const std::string& rel, const std::string& text) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The target need not exist, since a symlink may dangle.
  void link(const std::string& rel, const std::string& target) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
  void drmNode(const std::string& name, const std::string& vendor, const std::string& driver) {
    file("sys/class/drm/" + name + "/device/vendor", vendor + "\n");
    file("sys/class/drm/" + name + "/device/device", "0x46d1\n");
    // Nothing creates the bus/pci folder, so the link dangles and the driver name has to come from
    // the last part of its target, here i915. A reader that insisted on resolving the link would
    // find nothing.
    link("sys/class/drm/" + name + "/device/driver", "../../../bus/pci/drivers/" + driver);
  }
  // Paths that a test does not fill simply do not exist, which stands for a box without that
  // feature. The search path names a bin folder that these tests never create, so ffmpeg counts as
  // absent even if the test machine has it. Architecture and core count are fixed because they end
  // up in compared output.
  HostIdentityOptions options() const {
    HostIdentityOptions o;
    auto r = root_.string();
    o.deviceTreePath = r + "/proc/device-tree/model";
    o.dmiDirectory = r + "/sys/class/dmi/id";
    o.drmClassRoot = r + "/sys/class/drm";
    o.devRoot = r + "/dev";
    o.osReleasePath = r + "/etc/os-release";
    o.kernelReleasePath = r + "/proc/sys/kernel/osrelease";
    o.memInfoPath = r + "/proc/meminfo";
    o.thermalRoot = r + "/sys/class/thermal";
    o.hwmonRoot = r + "/sys/class/hwmon";
    o.sysModuleRoot = r + "/sys/module";
    o.acceleratorNodes = {r + "/dev/hailo0"};
    o.path = std::vector<std::string>{r + "/bin"};
    o.architecture = "linux_x64";
    o.cpuCores = 4;
    return o;
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }

 private:
  fs::path root_;
};

std::string sha256(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    // Two hex digits plus the closing NUL fill the three bytes of b.
    std::snprintf(b, 3, "%02x", d[i]);
    out += b;
  }
  return out;
}

TEST(HostIdentity, AnIntelBoxWithARenderNode) {
  FakeBox box;
  box.drmNode("card0", "0x8086", "i915");
  box.drmNode("renderD128", "0x8086", "i915");
  box.file("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  box.file("sys/class/drm/card0-DP-1/status", "disconnected\n");
  box.file("sys/module/i915/srcversion", "ABC123\n");
  box.file("sys/class/dmi/id/sys_vendor", "Intel(R) Client Systems\n");
  box.file("sys/class/dmi/id/product_name", "NUC12WSHi5\n");
  box.file("etc/os-release", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  box.file("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  box.file("proc/meminfo", "MemTotal:        3884352 kB\n");
  // Created out of order on purpose: the expected list sorts by number, giving 0, 2, 10, where a
  // text sort would put video10 before video2. The name videocodec has the prefix but no number
  // and must be left out.
  box.file("dev/video10", "");
  box.file("dev/video2", "");
  box.file("dev/video0", "");
  box.file("dev/videocodec", "");
  box.file("sys/class/thermal/thermal_zone0/type", "acpitz\n");
  box.file("sys/class/thermal/thermal_zone0/temp", "40000\n");
  box.file("sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n");
  box.file("sys/class/thermal/thermal_zone1/temp", "47250\n");
  auto id = readHostIdentity(box.options());

  EXPECT_EQ(id.description, "Intel(R) Client Systems NUC12WSHi5");
  EXPECT_EQ(id.distribution, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(id.memoryGb, 4);
  // The connector folders card0-HDMI-A-1 and card0-DP-1 lie in the same class folder but are not
  // counted as nodes.
  ASSERT_EQ(id.drm.size(), 2u);
  EXPECT_EQ(id.drm[0].name, "card0");
  // No dev/dri file was written, so the node is taken from sysfs and its path is put together from
  // the device root and the name.
  EXPECT_EQ(id.drm[1].path, box.path("dev") + "/dri/renderD128");
  EXPECT_EQ(id.drm[1].driver, "i915");
  EXPECT_THAT(id.connectedOutputs, ElementsAre("card0-HDMI-A-1"));
  EXPECT_THAT(id.videoNodes, ElementsAre(box.path("dev/video0"), box.path("dev/video2"), box.path("dev/video10")));
  ASSERT_TRUE(id.temperatureSensor);
  EXPECT_EQ(id.temperatureSensor->source, "x86_pkg_temp");
  EXPECT_EQ(id.displayCapability(),
            std::make_pair(Capability::supported, std::string("a screen is connected on card0-HDMI-A-1")));

  auto families = builtInHostFamilies();
  auto match = chooseHostFamily(id, families);
  EXPECT_EQ(match.family.id, "intel-vaapi");
  // Both nodes satisfy the vendor and the driver rule, and the reason names the first one, card0,
  // for each.
  EXPECT_EQ(match.reason, "card0 is PCI vendor 0x8086, card0 is driven by i915");
  // Only the render node gets a line, made of name, driver, vendor, device and the driver module's
  // srcversion. These lines are what the fingerprint hashes, so a change in their text or order
  // changes the fingerprint.
  EXPECT_THAT(id.fingerprintLines("intel-vaapi"),
              ElementsAre("probe=1", "family=intel-vaapi", "arch=linux_x64", "kernel=6.1.0-18-amd64", "ffmpeg=absent",
                          "node=renderD128:i915:0x8086:0x46d1:ABC123"));

  // A file family as specific as the built-in wins, being later; a less specific one loses.
  auto extra = families;
  // This family sets one kind of condition, the vendor, against the vendor and driver that the
  // built-in matched on. The next one sets both, so it ties and wins by its position, which makes
  // the order of the list matter.
  extra.push_back(HostFamily::fromJson({{"id", "vendor-only"}, {"match", {{"pciVendors", {"0x8086"}}}}}));
  EXPECT_EQ(chooseHostFamily(id, extra).family.id, "intel-vaapi");
  extra.push_back(
      HostFamily::fromJson({{"id", "mine"}, {"match", {{"pciVendors", {"0x8086"}}, {"drivers", {"i915"}}}}}));
  EXPECT_EQ(chooseHostFamily(id, extra).family.id, "mine");
}

TEST(HostIdentity, ARaspberryPi5) {
  FakeBox box;
  box.file("proc/device-tree/model", std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  // Compatible entries are packed one after another, each closed by a NUL: 16 + 1 + 13 + 1 = 31
  // bytes. Without the explicit length the string would stop at the first NUL and lose the second
  // entry.
  box.file("sys/class/drm/card1/device/of_node/compatible", std::string("brcm,bcm2712-v3d\0brcm,2712-v3d\0", 31));
  box.file("sys/class/drm/renderD128/device/of_node/compatible", std::string("brcm,2712-v3d\0", 14));
  box.file("sys/class/thermal/thermal_zone0/type", "cpu-thermal\n");
  box.file("sys/class/thermal/thermal_zone0/temp", "51000\n");
  auto o = box.options();
  o.architecture = "linux_arm64";
  auto id = readHostIdentity(o);
  EXPECT_EQ(id.description, "Raspberry Pi 5 Model B Rev 1.0");
  ASSERT_EQ(id.drm.size(), 2u);
  EXPECT_THAT(id.drm[0].compatible, ElementsAre("brcm,bcm2712-v3d", "brcm,2712-v3d"));
  auto match = chooseHostFamily(id, builtInHostFamilies());
  EXPECT_EQ(match.family.id, "pi5-v4l2");
  EXPECT_EQ(match.reason, "device tree says brcm,2712-v3d");
  // A card exists but no connector has a status file, so the answer is unknown, unlike the bare
  // box below, where no KMS device exists at all.
  EXPECT_EQ(id.displayCapability().first, Capability::unknown);

  // Knobs the matched family sets stay, and those it leaves open are filled from the first
  // built-in family. The dump pins both the values and the order of the keys.
  auto knobs = match.family.knobs.withFallback(builtInHostFamilies()[0].knobs);
  EXPECT_EQ(knobs.toJson().dump(),
            R"({"hwdec":"drm,auto-copy","wallTiles":8,"wallDownscale":false,"wallOversizeFactor":4,)"
            R"("wallMaxTileWidth":960,"wallMaxTileHeight":540,"wallTileFps":12})");
}

TEST(HostIdentity, ABareGenericBox) {
  FakeBox box;
  auto o = box.options();
  // A core count of 0 stands for not known, and the JSON below leaves it out.
  o.cpuCores = 0;
  auto id = readHostIdentity(o);
  id.architecture.reset();  // a platform the hub cannot name
  EXPECT_THAT(id.drm, IsEmpty());
  EXPECT_FALSE(id.description);
  EXPECT_EQ(id.toJson().dump(), R"({"tools":{"ffmpeg":false}})");
  EXPECT_EQ(id.displayCapability().second, "this box has no KMS device, so it cannot drive a screen");
  EXPECT_EQ(id.renderAccess().reason, "this box has no render node, so nothing decodes on its GPU");
  auto match = chooseHostFamily(id, builtInHostFamilies());
  EXPECT_EQ(match.family.id, "generic-software");
  EXPECT_EQ(match.reason, "the floor, which always applies");
  // The fingerprint is the SHA-256 of the lines joined by newlines, with none after the last.
  // Missing facts are written as "unknown" rather than dropped, so the lines keep their places.
  EXPECT_EQ(id.fingerprint("generic-software"),
            sha256("probe=1\nfamily=generic-software\narch=unknown\nkernel=unknown\nffmpeg=absent"));
}

TEST(HostIdentity, DmiNamesAndPlaceholders) {
  struct Case {
    const char* vendor;
    const char* product;
    const char* board;
    // A null pointer means that the file is not written. Row one drops the vendor because the
    // product already starts with it, ignoring case. Row two treats "System Product Name" as a
    // placeholder and takes the board name. Row three has only placeholders, in differing case,
    // and gives nothing, while a vendor alone is enough in row four.
    std::optional<std::string> expected;
  } cases[] = {
      {"LENOVO", "Lenovo ThinkCentre", nullptr, "Lenovo ThinkCentre"},
      {"ASUS", "System Product Name", "PRIME B450", "ASUS PRIME B450"},
      {"To Be Filled By O.E.M.", "To be filled by O.E.M.", nullptr, std::nullopt},
      {"Acme", nullptr, nullptr, "Acme"},
  };
  for (const auto& c : cases) {
    FakeBox box;
    if (c.vendor) box.file("sys/class/dmi/id/sys_vendor", c.vendor);
    if (c.product) box.file("sys/class/dmi/id/product_name", c.product);
    if (c.board) box.file("sys/class/dmi/id/board_name", c.board);
    EXPECT_EQ(readHostIdentity(box.options()).description, c.expected) << c.vendor;
  }
}

TEST(RenderAccess, KeptForTenMinutes) {
  FakeBox box;
  box.file("dev/dri/renderD128", "");
  std::vector<DrmNode> drm{{"renderD128", box.path("dev/dri/renderD128"), {}, {}, {}, {}}};
  RenderAccessCheck check;
  // The time is passed in, so the test moves the clock without sleeping. After 10 seconds the kept
  // answer is used and opens() stays at 1; 601 seconds is past the 600 second limit and the node
  // is opened again.
  auto t0 = RenderAccessCheck::Clock::now();
  EXPECT_EQ(check.check(drm, t0).capability, Capability::supported);
  check.check(drm, t0 + std::chrono::seconds(10));
  EXPECT_EQ(check.opens(), 1);
  check.check(drm, t0 + std::chrono::seconds(601));
  EXPECT_EQ(check.opens(), 2);
}

TEST(HostFamilies, FilesAreTriedInOrder) {
  FakeBox box;
  box.file("bad.json", "{not json");
  box.file("noList.json", R"({"other": 1})");
  box.file(
      "good.json",
      R"({"families": [{"id": "a", "capacity": {"h264-1080p": "0.05", "hevc-1080p": 0.04}}, {"description": "no id"}]})");
  std::vector<std::string> log;
  auto sink = [&](std::string_view l) { log.emplace_back(l); };
  auto all =
      loadHostFamilies(sink, {box.path("bad.json"), box.path("noList.json"), std::string("  "), box.path("good.json")});
  // Three built-in families come first and the one valid entry from disk follows at index 3. Of
  // its two capacity entries, one written as text and one as a number, a single one is kept.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].id, "a");
  EXPECT_EQ(all[3].capacity.size(), 1u);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_THAT(log[0], ::testing::StartsWith("host families: " + box.path("bad.json") + " is not valid JSON ("));
  EXPECT_EQ(log[1], "host families: " + box.path("noList.json") + " has no families list, ignoring it");
  EXPECT_EQ(log[2], "host families: an entry in " + box.path("good.json") + " has no id, skipping it");
  EXPECT_EQ(log[3], "host families: 1 from " + box.path("good.json") + ", on top of 3 built in");
  log.clear();
  // A path that is not set counts as no file at all, which leaves the built-in families and one
  // log line saying so.
  EXPECT_EQ(loadHostFamilies(sink, {std::nullopt}).size(), 3u);
  EXPECT_THAT(
      log, ElementsAre("host families: none on disk; the 3 built in ones apply, with generic-software as the floor"));
  // An empty stage list falls back to the built-in floor's.
  auto f = HostFamily::fromJson({{"id", "x"}, {"stages", {{"decodeHevc", nlohmann::json::array()}}}});
  EXPECT_THAT(f.implementationsFor(HostStage::decodeHevc), ElementsAre("vaapi", "software"));
}

TEST(HostKnobs, ReadingAndFilling) {
  // 16.7 is cut to 16, not rounded to 17, and the text "15" is not converted, so that knob stays
  // unset. Unset knobs do not appear in the JSON.
  auto k = HostKnobs::fromJson({{"wallTiles", 16.7}, {"wallTileFps", "15"}, {"rssLimitMb", 600}});
  EXPECT_EQ(k.wallTiles, 16);
  EXPECT_FALSE(k.wallTileFps);
  EXPECT_EQ(HostKnobs::fromJson({{"rssLimitMb", 600}}).toJson().dump(), R"({"rssLimitMb":600})");
}

TEST(HostMeasurements, PeaksAndKeys) {
  FakeBox box;
  box.file("loadavg", "0.52 0.58 0.59 1/123 456\n");
  HostMeasurements m(box.path("loadavg"));
  EXPECT_TRUE(m.isEmpty());
  // "H264 " is trimmed and lowercased, so two streams share the key h264-1080p. The empty stream
  // goes under "unknown", which makes 2 + 1 = 3 streams at once.
  m.observe({{"h264", 1080, {}}, {"H264 ", 1080, {}}, {}});
  ASSERT_EQ(m.streams().size(), 2u);
  EXPECT_EQ(m.streams()[0].first, "h264-1080p");
  EXPECT_EQ(m.streams()[0].second.peakConcurrent, 2);
  EXPECT_EQ(m.streams()[1].first, "unknown");
  EXPECT_EQ(m.peakConcurrent(), 3);
  // The load is the first field of the loadavg file, taken when the peak is set.
  EXPECT_EQ(m.loadAtPeak(), 0.52);
  auto at = m.peakAt();
  // One stream is below the peak of 3, so the peak and its time stay as they were. The sample
  // count goes from 1 to 2, which shows that it counts calls to observe and not streams.
  m.observe({{"h264", 1080, {}}});
  EXPECT_EQ(m.streams()[0].second.samples, 2);
  EXPECT_EQ(m.streams()[0].second.peakConcurrent, 2);
  EXPECT_EQ(m.peakAt(), at);
  EXPECT_EQ(streamKey(std::nullopt, 720), "720p");
  EXPECT_EQ(streamKey("hevc", std::nullopt), "hevc");
}

// The probe against a scripted runner: which proposals ran and how each was judged.
TEST(CapabilityProbe, DemotionsAndVerdicts) {
  HostIdentity id;
  id.tools.ffmpegFound = true;
  id.drm.push_back({"renderD128", "/dev/dri/renderD128", {}, {}, {}, {}});
  HostFamily fam = HostFamily::fromJson(
      {{"id", "t"},
       {"stages",
        {{"encodeH264", {"qsv", "h264_vaapi", "libx264"}}, {"decodeHevc", {"v4l2m2m", "vaapi", "software"}}}}});
  std::vector<std::vector<std::string>> ran;
  // The runner is a coroutine that reaches ran through its closure, so the closure and ran must
  // both outlive the run. Both live until the end of the test, and ran is declared first so that
  // it is destroyed last. The arguments are taken by value, so the coroutine frame owns its copy.
  CapabilityProbe probe{id, fam, "ffmpeg", std::chrono::seconds(20),
                        [&](std::string, std::vector<std::string> args,
                            std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<ProcessResult>> {
                          ran.push_back(args);
                          ProcessResult r;
                          // A call with a lavfi source but no null output is the one that makes a
                          // sample file. A trial encode also uses lavfi but throws its output
                          // away.
                          bool sample = std::find(args.begin(), args.end(), "lavfi") != args.end() &&
                                        std::find(args.begin(), args.end(), "null") == args.end();
                          // Software decoding is known only by its argument count, so adding an
                          // argument to the probe's base command would make this script fail it
                          // and change the verdicts below.
                          bool software = args.size() == 10;  // base + -i S -f null -
                          bool x264 = std::find(args.begin(), args.end(), "libx264") != args.end();
                          if (sample) {
                            // The last argument is the output path, and the file is written there
                            // for the decode trials that follow.
                            std::ofstream(args.back()) << "x";
                            r.exitCode = 0;
                          } else if (software || x264) {
                            r.exitCode = 0;
                          } else {
                            r.exitCode = 1;
                            // The blank first line and the trailing "more" check that the reason
                            // is the first line with text in it.
                            r.err = "  \nNo device available\nmore\n";
                          }
                          co_return r;
                        }};
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, probe.probe(), boost::asio::use_future);
  // Runs the coroutine to its end on this thread. Calling get() on the future first would block
  // forever, because nothing else drives the context. An exception from the probe comes out of
  // get().
  io.run();
  auto caps = f.get();
  auto enc = caps[HostStage::encodeH264];
  EXPECT_EQ(enc.implementation, "libx264");
  // Proposals are tried in order until one works, and each one passed over leaves its reason. The
  // name qsv is refused for being unknown, not for a failed run, and libx264 then succeeds.
  EXPECT_THAT(enc.demoted, ElementsAre("qsv: this hub does not know that name",
                                       "h264_vaapi on /dev/dri/renderD128: No device available"));
  auto hevc = caps[HostStage::decodeHevc];
  EXPECT_EQ(hevc.capability, Capability::supported);
  EXPECT_EQ(hevc.reason, "decoded a hevc sample with software");
  EXPECT_THAT(hevc.demoted,
              ElementsAre("v4l2m2m: No device available", "vaapi on /dev/dri/renderD128: No device available"));
  EXPECT_EQ(formatLimit(std::chrono::seconds(20)), "0:00:20.000000");
  // Going through text and back must keep the demotions. A stage with no stored result still gives
  // a reason, as the default object shows.
  auto back = HostCapabilities::fromJson(nlohmann::json::parse(caps.toJson().dump()));
  EXPECT_EQ(back[HostStage::decodeHevc].demoted.size(), 2u);
  EXPECT_EQ(HostCapabilities{}[HostStage::decodeHevc].reason, "this stage has not been probed");
}

TEST(NetworkInterfaces, ParsingAndRanking) {
  // Three lines go in and two interfaces come out, with br0 first. The doubled backslash is a
  // single one in the text, which the one-line mode of ip prints in place of a line break. For br0
  // the network is the address with its last 8 bits cleared, and 2^8 - 2 gives 254 hosts.
  auto ifs = parseIpAddrOneLine(
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever\n"
      "5: br0    inet 192.168.1.20/24 brd 192.168.1.255 scope global br0\n"
      "7: eth1    inet 169.254.3.4/16 scope link eth1\n");
  ASSERT_EQ(ifs.size(), 2u);
  EXPECT_EQ(ifs[0].toJson().dump(),
            R"({"name":"br0","address":"192.168.1.20","cidr":"192.168.1.0/24","prefix":24,"hosts":254})");
  EXPECT_EQ((HubInterface{"x", "10.0.0.7", 32}).cidr(), "10.0.0.7/32");
  // A prefix of 0 needs care, since shifting a 32-bit mask by 32 is undefined in C++. The expected
  // network is all zeros.
  EXPECT_EQ((HubInterface{"x", "10.0.0.7", 0}).cidr(), "0.0.0.0/0");
  // 2^1 - 2 is 0, so a /31 reports no hosts.
  EXPECT_EQ((HubInterface{"x", "10.0.0.7", 31}).hosts(), 0);
  // The first address comes before any interface name and is dropped. The mask 0xfffffc00 has 22
  // leading one bits, hence the prefix of 22.
  auto mac = parseIfconfig(
      "\tinet 10.1.1.1 netmask 0xffffff00\nen0: flags=8863\n\tinet 192.168.2.3 netmask 0xfffffc00 broadcast x\n");
  ASSERT_EQ(mac.size(), 1u);
  EXPECT_EQ(mac[0].prefix, 22);
  // The text starts with a UTF-8 byte order mark, holds a bare object instead of an array, as
  // PowerShell writes for a single result, and gives the prefix as a string. All three must be
  // accepted.
  auto win = parsePowerShellJson(
      "\xEF\xBB\xBF{\"InterfaceAlias\":\"Ethernet\",\"IPAddress\":\"192.168.0.9\",\"PrefixLength\":\"24\"}");
  ASSERT_EQ(win.size(), 1u);
  EXPECT_EQ(win[0].prefix, 24);
  EXPECT_THAT(orderLanAddresses({{"192.168.1.20", "eth0"},
                                 {"172.17.0.1", "docker0"},
                                 {"10.8.0.2", "wg0"},
                                 {"203.0.113.5", "eth0"},
                                 {"172.17.0.1", "eth0"}}),
              ElementsAre("192.168.1.20", "172.17.0.1", "203.0.113.5", "10.8.0.2"));
}

}  // namespace
}  // namespace kep
