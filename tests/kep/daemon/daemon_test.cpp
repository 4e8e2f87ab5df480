/*
 * Checks the hub's daemon pieces without a running hub: the health answer and its uptime text, the
 * verdict on how the last run ended, setup links, factory reset, unit override warnings and the
 * setup QR code. Pure functions get literal input, while the health route is fed a struct of
 * callbacks and driven on a private io_context until its coroutine ends. The reset and unit tests
 * work on real files in a temporary folder made before each test and removed after it. The QR test
 * passes its image to an external reader if one is installed and skips that half otherwise.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "http/kep_error.h"
#include "routes/system_routes.h"
#include "daemon/factory_reset.h"
#include "daemon/heartbeat.h"
#include "daemon/setup_hosts.h"
#include "walls/tv_card.h"
#include "daemon/unit_overrides.h"
#include "footage/segment_files.h"
#include "log/hub_log.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A negative span reads as zero, the leading unit is unpadded and the later ones take two digits.
// From an hour on the seconds are dropped: 3661 is 3600 + 60 + 1 and reads "1h 01m".
TEST(Uptime, TextForms) {
  EXPECT_EQ(formatUptime(-5s), "0s");
  EXPECT_EQ(formatUptime(59s), "59s");
  EXPECT_EQ(formatUptime(61s), "1m 01s");
  EXPECT_EQ(formatUptime(3661s), "1h 01m");
  EXPECT_EQ(formatUptime(90061s), "1d 01h 01m");
}

// Runs the health route once for a request with the given caller (none: anonymous).
std::string healthText(const HealthSources& sources, std::optional<Caller> caller) {
  Request req;
  req.method = "GET";
  req.path = "/api/v1/system/health";
  // The route takes the caller from this context key, so leaving it unset is what makes the
  // request anonymous.
  if (caller) req.context[std::string(kCallerKey)] = *caller;
  boost::asio::io_context io;
  std::optional<Response> out;
  Handler route = healthRoute(sources);
  // The lambda holds references to locals, which is sound because io.run() returns only when the
  // coroutine has no work left. With detached, an exception from the route is dropped and shows up
  // only as an empty out.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await route(req); }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(out);
  if (!out) return {};
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->headers.get("content-type").value_or(""), "application/json; charset=utf-8");
  return out->body;
}

// Depends on Json iterating in document order. The expected lists below are not alphabetical, so a
// sorting map type would fail them.
std::vector<std::string> memberNames(const std::string& text) {
  const Json parsed = Json::parse(text);
  std::vector<std::string> names;
  for (const auto& [name, value] : parsed.items()) names.push_back(name);
  return names;
}

// Builds a member callback that appends ready JSON text and returns true, meaning the member is
// present. The text is captured by value because the callback outlives this call.
HealthMember writes(std::string text) {
  return [text](std::string& out) {
    out += text;
    return true;
  };
}

TEST(HealthRoute, WritesTheMembersInTheirOrderAsTheJsonLibraryWould) {
  HealthSources s;
  // The quotes and the newline have to be escaped, while the two-byte UTF-8 letter has to pass
  // through unchanged.
  s.hostname = [] { return std::string("box \"one\"\n\xc3\xa9"); };
  s.uptime = [] { return std::chrono::steady_clock::duration(61s); };
  s.hubId = []() -> std::optional<std::string_view> { return "hub-1"; };
  s.fingerprint = []() -> std::optional<std::string_view> { return "aa:bb"; };
  s.paired = [] { return 2; };
  s.claimable = [] { return false; };
  s.pinSet = [] { return true; };
  s.renewDue = [](std::string_view id) { return id == "phone"; };
  // The addresses are read with a wait before the answer is written, and only for a caller.
  int refreshed = 0;
  std::string addresses = "[]";
  s.refresh = [&]() -> std::optional<boost::asio::awaitable<void>> {
    // The pointers are parameters, not captures: the lambda object is gone once the return
    // statement ends, but parameters are copied into the coroutine frame and survive the
    // suspension.
    return [](int* n, std::string* text) -> boost::asio::awaitable<void> {
      // Posting forces a real suspension, so a route that wrote the addresses without awaiting
      // this would still print the empty list.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      ++*n;
      *text = R"(["192.0.2.7"])";
    }(&refreshed, &addresses);
  };
  s.addresses = [&](std::string& out) {
    out += addresses;
    return true;
  };
  s.hardware = writes(R"("Board 4")");
  s.memoryGb = writes("8");
  s.host = writes(R"({"family":{"id":"x"}})");
  // A member that writes and then leaves itself out leaves no trace.
  s.accelerator = [](std::string& out) {
    // This fragment is unbalanced JSON. If the route kept it after the false return, parsing the
    // answer would throw.
    out += R"({"state":)";
    return false;
  };
  s.board = writes(R"({"temperatureC":41.5})");
  s.media = writes(R"({"state":"running"})");
  s.update = writes(R"({"current":"0.12.6"})");
  s.tools = writes(R"({"ffmpeg":true})");
  s.discovery = writes(R"("none")");
  s.remote = writes(R"({"enabled":false})");
  s.tv = writes(R"({"shown":"en"})");
  s.lastRun = writes(R"({"machineWentDown":false})");

  const std::string anonymous = healthText(s, std::nullopt);
  EXPECT_EQ(refreshed, 0);
  EXPECT_EQ(memberNames(anonymous),
            (std::vector<std::string>{"name", "version", "mode", "hostname", "uptimeSeconds", "uptime", "hubId",
                                      "fingerprint", "paired", "claimable", "authenticated", "pinSet", "ok"}));
  Json expected = {
      {"name", "nvhub"},     {"version", "0.12.6"}, {"mode", "standalone"},   {"hostname", "box \"one\"\n\xc3\xa9"},
      {"uptimeSeconds", 61}, {"uptime", "1m 01s"},  {"hubId", "hub-1"},       {"fingerprint", "aa:bb"},
      {"paired", 2},         {"claimable", false},  {"authenticated", false}, {"pinSet", true},
      {"ok", true}};
  // Comparing whole text, not parsed values, also pins the escaping, the spacing and the closing
  // newline.
  EXPECT_EQ(anonymous, expected.dump() + "\n");

  const std::string phone = healthText(s, Caller{CallerDevice{"phone", "Phone", "ios"}, false});
  EXPECT_EQ(refreshed, 1);
  const Json answer = Json::parse(phone);
  // Parsing and dumping again must give the same bytes, so members written as raw text have to be
  // in the library's compact form.
  EXPECT_EQ(phone, answer.dump() + "\n");
  EXPECT_EQ(memberNames(phone),
            (std::vector<std::string>{
                "name",          "version", "mode",   "hardware", "memoryGb",  "host",        "hostname", "addresses",
                "uptimeSeconds", "uptime",  "board",  "media",    "hubId",     "fingerprint", "paired",   "claimable",
                "authenticated", "pinSet",  "update", "tools",    "discovery", "remote",      "tv",       "lastRun",
                "caller",        "ok"}));
  EXPECT_EQ(answer["addresses"], Json::array({"192.0.2.7"}));
  EXPECT_EQ(answer["authenticated"], true);
  // renewDue is true here because the callback above answers true for the id "phone".
  EXPECT_EQ(answer["caller"].dump(), R"({"role":"admin","deviceId":"phone","renewDue":true})");

  // A caller without a device has no id to look up, so both deviceId and renewDue are left out and
  // the role stands alone.
  const Json local = Json::parse(healthText(s, Caller{std::nullopt, true}));
  EXPECT_EQ(local["caller"].dump(), R"({"role":"admin"})");
}

// The boot time is taken from the btime line, in seconds since the epoch. A missing line, a zero,
// trailing non-digits and empty text all give no value.
TEST(LastRun, BootTimeAndWentDown) {
  EXPECT_EQ(bootTimeFromProcStat("cpu 1 2\nbtime 1700000000\nprocesses 3\n"), UtcTime(1700000000s));
  EXPECT_FALSE(bootTimeFromProcStat("cpu 1 2\nprocesses 3\n"));
  EXPECT_FALSE(bootTimeFromProcStat("btime 0\n"));
  EXPECT_FALSE(bootTimeFromProcStat("btime 12x\n"));
  EXPECT_FALSE(bootTimeFromProcStat(""));

  // The fields are last alive, clean stop and boot time. The verdict needs a known last-alive
  // time, a stop known to be unclean, and a boot after it: alive at 1000 and booted at 2000
  // counts, booted at 500 does not. Anything unknown gives false.
  const UtcTime alive(1000s), before(500s), after(2000s);
  EXPECT_TRUE((LastRun{alive, false, after}.machineWentDown()));    // power cut
  EXPECT_FALSE((LastRun{alive, false, before}.machineWentDown()));  // the hub died, the machine stayed up
  EXPECT_FALSE((LastRun{alive, true, after}.machineWentDown()));    // clean stop, then a reboot
  EXPECT_FALSE((LastRun{alive, std::nullopt, after}.machineWentDown()));
  EXPECT_FALSE((LastRun{std::nullopt, false, after}.machineWentDown()));
  // First start ever: only the boot time and the verdict.
  EXPECT_EQ((LastRun{std::nullopt, std::nullopt, after}.toJson().dump()),
            R"({"machineBootedAt":"1970-01-01T00:33:20.000Z","machineWentDown":false})");
}

TEST(SetupLinks, KeptLinesHideTheTokenWhilePrintedOnesKeepIt) {
  std::vector<std::string> printed;
  HubLog log([&](std::string_view line) { printed.emplace_back(line); });
  log.write("  https://hub.local:8443/#setup=abcDEF-123_x");
  // Two links in one line make sure that the replacement goes on after the first match and stops
  // at the space behind the token.
  log.write("two https://a:1/#setup=t1 and https://b:1/#setup=t2 end");
  EXPECT_EQ(printed[0], "  https://hub.local:8443/#setup=abcDEF-123_x");
  // The tail comes back oldest first, so index 0 is the line written first.
  auto kept = log.tail(2);
  EXPECT_EQ(kept[0].message, "  https://hub.local:8443/#setup=<redacted>");
  EXPECT_EQ(kept[1].message, "two https://a:1/#setup=<redacted> and https://b:1/#setup=<redacted> end");
}

TEST(SetupLinks, NameOnlyAddressesTheServerAnswersOn) {
  const std::vector<std::string> lan{"192.168.1.20", "10.0.0.5"};
  struct Case {
    const char* bind;
    std::vector<std::string> addresses;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases{
      {"0.0.0.0", lan, {"hub.local", "localhost", "192.168.1.20", "10.0.0.5"}},
      {"::", lan, {"hub.local", "localhost", "192.168.1.20", "10.0.0.5"}},
      {"127.0.0.1", {}, {"localhost"}},
      {"127.0.0.2", {}, {"127.0.0.2"}},
      {"::1", {}, {"[::1]"}},
      {"10.0.0.5", {"10.0.0.5"}, {"10.0.0.5"}},
      {"fd00::7", {"fd00::7"}, {"[fd00::7]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const auto addresses = listeningAddresses(c.bind, lan);
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(setupLinkHosts(c.bind, "hub", addresses), c.hosts);
  }
  // A host name that already ends in .local does not get the suffix twice.
  EXPECT_EQ(setupLinkHosts("0.0.0.0", "hub.local", {}), (std::vector<std::string>{"hub.local", "localhost"}));
}

TEST(LastRun, TheUncleanEndLineOnlyAfterTheMachineWentDown) {
  const UtcTime alive(1000s), after(2000s);
  EXPECT_FALSE((LastRun{alive, false, UtcTime(500s)}.uncleanEndLine()));
  EXPECT_FALSE((LastRun{alive, true, after}.uncleanEndLine()));
  const auto line = LastRun{alive, false, after}.uncleanEndLine();
  // Asserted, not merely expected, because the lines below dereference the optional.
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("the last run did not shut down: last alive at ")) << *line;
  EXPECT_TRUE(
      line->ends_with(". A power cut or a hard reset; a USB disk or its enclosure is the likeliest thing to "
                      "have been hurt by it."))
      << *line;
}

// Gives each test its own base folder with a state folder inside, so disks and link targets can be
// placed next to the state and checked for survival.
class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/nv-reset-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    state = base / "state";
    fs::create_directories(state / "keys");
  }
  void TearDown() override { fs::remove_all(base); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path base, state;
};

TEST_F(ResetTest, StateLosesAllButTheScreenRecordAndLinksGoAsLinks) {
  for (const char* name : {"nvhub.db", "go2rtc.yaml", "wall.json", "wall-screen.json"}) touch(state / name);
  fs::create_directories(base / "elsewhere");
  touch(base / "elsewhere" / "keep");
  // The link leads out of the state folder. The wipe has to remove the link itself and leave the
  // file behind it alone.
  fs::create_directory_symlink(base / "elsewhere", state / "link");
  fs::create_directories(state / "recordings" / "cam1");
  const FactoryReset reset(state, state / "recordings/", {"clips", "cam1"});
  // Recordings inside the state folder are a state entry; no recording target is added.
  std::vector<fs::path> expected;
  for (const char* name : {"go2rtc.yaml", "keys", "link", "nvhub.db", "recordings", "wall.json"})
    expected.push_back(state / name);
  EXPECT_EQ(reset.targets(), expected);
  EXPECT_TRUE(reset.wipe().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(state)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"wall-screen.json"});
  EXPECT_TRUE(fs::exists(base / "elsewhere" / "keep"));
}

TEST_F(ResetTest, ARecordingsDiskLosesOnlyTheHubsPlainFolders) {
  const fs::path disk = base / "disk";
  // "cam 1" records into a folder of its own (its plain name "cam-1" would be shared with the id "cam-1").
  const std::string spaced = cameraDirName("cam 1");
  // c_str() is needed because the elements of the braced list must share one type, and the others
  // are char pointers.
  for (const std::string name : {"clips", spaced.c_str(), "cam_1", "seg", "theirs"})
    fs::create_directories(disk / name);
  touch(disk / "theirs" / "file");
  // Each camera id adds its raw name and, where that differs, its mapped folder name. A segment
  // path adds its first component, so "seg/2026/x.mp4" gives "seg"; the absolute path and the
  // empty one add nothing.
  const auto folders = hubOwnedRecordingFolders({"cam_1", "cam 1", "..", "a/b"}, {"seg/2026/x.mp4", "/abs", ""});
  EXPECT_EQ(folders, (std::vector<std::string>{"clips", "cam_1", "cam 1", spaced, "..", cameraDirName(".."), "a/b",
                                               cameraDirName("a/b"), "seg"}));
  const FactoryReset reset(state, disk, folders);
  std::vector<fs::path> recordingTargets;
  for (const auto& t : reset.targets())
    if (!t.string().starts_with(state.string())) recordingTargets.push_back(t);
  // "..", "a/b" never become targets; a relative-looking root is made absolute and normalised first.
  for (const auto& t : recordingTargets) EXPECT_EQ(t.parent_path(), disk);
  // Nine folder names went in, and "..", "a/b" drop out, which leaves seven. Some of them, such as
  // "cam 1", do not exist on the disk, so the wipe must tolerate missing targets.
  EXPECT_EQ(recordingTargets.size(), 7u);
  EXPECT_TRUE(reset.wipe().empty());
  EXPECT_TRUE(fs::exists(disk / "theirs" / "file"));
  EXPECT_FALSE(fs::exists(disk / "clips"));
  EXPECT_FALSE(fs::exists(disk / spaced));
  EXPECT_FALSE(fs::exists(disk / "seg"));
}

TEST_F(ResetTest, WithinIsDecidedOnNormalisedPaths) {
  EXPECT_TRUE(isWithinLexically(state / "recordings", state));
  EXPECT_TRUE(isWithinLexically(state / "x" / ".." / "recordings", state / ""));
  EXPECT_FALSE(isWithinLexically(state / ".." / "disk", state));
  // "state2" begins with the text "state" but is a different folder, so the comparison has to go
  // by path components.
  EXPECT_FALSE(isWithinLexically(base / "state2", state));
}

TEST_F(ResetTest, FullUnitsWarnAndMaskedOnesDoNot) {
  touch(base / "nvhub.service");
  fs::create_symlink("/dev/null", base / "nvhub-time.path");
  // The target is not created by the test: a link counts as a full unit by where it points, and
  // only /dev/null means masked. The directory below gives no line either.
  fs::create_symlink("/elsewhere/unit", base / "nvhub-disk.path");
  fs::create_directory(base / "nvhub-power.path");
  auto lines = unitOverrideWarnings(base);
  ASSERT_EQ(lines.size(), 2u);
  // The order is not alphabetical, as "-" sorts before ".", so the list follows the function's own
  // order of units.
  EXPECT_TRUE(lines[0].starts_with("warning: " + (base / "nvhub.service").string() + " is a full unit"));
  EXPECT_TRUE(lines[1].starts_with("warning: " + (base / "nvhub-disk.path").string() + " is a full unit"));
  EXPECT_TRUE(lines[1].ends_with("drop-ins belong in " + (base / "nvhub-disk.path").string() + ".d"));
}

TEST(SetupCard, QrRowsDecodeBackToTheText) {
  const std::string text = "norvalight://pair?u=https%3A%2F%2F192.168.1.5%3A8443%2F%23setup%3Dabc&hub=h1";
  auto rows = qrModules(text);
  ASSERT_GE(rows.size(), 21u);
  // A QR code of version v is 17 + 4v modules wide, starting at 21.
  EXPECT_EQ((rows.size() - 17) % 4, 0u);
  for (const auto& r : rows) ASSERT_EQ(r.size(), rows.size());
  if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed";
  // A plain PBM, 4 pixels a module with a quiet zone of 4 modules.
  char tmpl[] = "/tmp/nv-qr-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl, image = dir / "card.pbm";
  {
    // With 21 modules the side is (21 + 2 * 4) * 4 = 116 pixels. The inner block closes the
    // stream, so the file is complete before the reader opens it.
    const int scale = 4, quiet = 4, side = (static_cast<int>(rows.size()) + 2 * quiet) * scale;
    std::ofstream out(image);
    out << "P1\n" << side << " " << side << "\n";
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        // Pixel 15 gives 15 / 4 - 4 = -1, still in the quiet zone, and pixel 16 gives module 0.
        const int r = y / scale - quiet, c = x / scale - quiet;
        // The bounds are tested before rows is indexed, because r and c are negative or too large
        // in the quiet zone. In a plain PBM, 1 is black.
        const bool dark = r >= 0 && c >= 0 && r < static_cast<int>(rows.size()) && c < static_cast<int>(rows.size()) &&
                          rows[r][c] == '1';
        out << (dark ? "1 " : "0 ");
      }
      out << "\n";
    }
  }
  const std::string cmd = "/usr/bin/zbarimg --quiet --raw " + image.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) decoded += buf;
  ::pclose(p);
  fs::remove_all(dir);
  // The reader ends its raw output with a newline, which the QR text itself does not contain.
  EXPECT_EQ(decoded, text + "\n");
}

}  // namespace
}  // namespace kep
