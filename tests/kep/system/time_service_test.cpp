// The time service against a zone folder, drop-ins and stand-in programs of the test's own: nothing here reads
// or changes the machine's clock or zone.

#include "system/time_service.h"

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../platform/scratch_dir.h"
#include "../run_on.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kep::testing::ScratchDir;
using ::testing::ElementsAre;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A machine of the test's making: zones, drop-ins, timedatectl, id and the apply script as stand-ins.
struct Box {
  ScratchDir dir;
  boost::asio::io_context io;
  TimeServicePaths paths;
  std::optional<std::string> container;
  Box() {
    dir.write("zoneinfo/Europe/Berlin", "TZif");
    dir.write("zoneinfo/Europe/Paris", "TZif");
    fs::create_directories(dir.path() / "state");
    paths.zoneFolder = dir.str() + "/zoneinfo";
    paths.chronyDropIn = dir.str() + "/chrony.conf";
    paths.timesyncdDropIn = dir.str() + "/timesyncd.conf";
    paths.applyScript = dir.script("apply.sh", "echo ran >> \"$0.log\"; exit 0");
    paths.timedatectl = dir.script("timedatectl", "echo 'System has not been booted with systemd' >&2; exit 1");
    paths.etcTimezone = dir.str() + "/timezone";
    paths.localtimeLink = dir.str() + "/localtime";
    paths.chronyPrograms = {dir.str() + "/chronyd"};
    paths.idProgram = dir.script("id", "echo 1000");
  }
  TimeService service() {
    return TimeService((dir.path() / "state").string(), [this] { return container; }, paths);
  }
  Json run(boost::asio::awaitable<Json> op) { return test::runOn(io, std::move(op)); }
  fs::path state(const std::string& name) const { return dir.path() / "state" / name; }
};

TEST(TimeNames, ZonesAndServersFollowTheirPatterns) {
  struct Case {
    std::string text;
    bool zone;
    bool server;
  };
  const std::vector<Case> cases = {
      {"Europe/Berlin", true, false},
      {"America/Argentina/Buenos_Aires", true, false},
      {"Etc/GMT+5", true, false},
      {"UTC", true, true},
      {"../passwd", false, false},
      {"Europe/../etc", false, false},
      {"/etc/passwd", false, false},
      {"Europe//Berlin", false, false},
      {"Europe/Berlin/", false, false},
      {"A/b/c/d", false, false},
      {"Europe/Berlin\n", false, false},
      {"time.example.org", false, true},
      {"192.0.2.1", false, true},
      {"[2001:db8::1]:123", false, true},
      {"pool ntp.org", false, false},
      {"ntp.org\nserver evil", false, false},
      {"", false, false},
      {std::string(253, 'a'), true, true},
      {std::string(254, 'a'), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validZoneName(c.text), c.zone) << c.text;
    EXPECT_EQ(validTimeServer(c.text), c.server) << c.text;
  }
}

TEST(TimeNames, KeyValuesKeepTheLastAndSkipLinesWithoutAKey) {
  auto kv = parseKeyValues("Timezone=Europe/Berlin\n=nothing\nno equals\n NTP = yes \nTimezone=UTC\nEmpty=");
  EXPECT_THAT(kv, ElementsAre(std::pair<std::string, std::string>{"Timezone", "UTC"},
                              std::pair<std::string, std::string>{"NTP", "yes"},
                              std::pair<std::string, std::string>{"Empty", ""}));
}

TEST(TimeService, TheSourceIsReadBackFromTheDropIns) {
  struct Case {
    std::string chrony;
    std::string timesyncd;
    Json source;
  };
  const std::vector<Case> cases = {
      {"# ours\n\nserver time.example.org iburst nts\n",
       "",
       {{"mode", "nts"}, {"server", "time.example.org"}, {"daemon", "chrony"}}},
      {"server time.example.org iburst\n", "", {{"mode", "ntp"}, {"server", "time.example.org"}, {"daemon", "chrony"}}},
      {"pool time.example.org\nserver other.example.org\n",
       "[Time]\nNTP=ntp.example.org fallback.example.org\n",
       {{"mode", "ntp"}, {"server", "ntp.example.org"}, {"daemon", "systemd-timesyncd"}}},
      {"server\n", "", {{"mode", "system"}}},
      {"", "# NTP=commented.example.org\n", {{"mode", "system"}}},
  };
  for (const auto& c : cases) {
    Box box;
    if (!c.chrony.empty()) box.dir.write("chrony.conf", c.chrony);
    if (!c.timesyncd.empty()) box.dir.write("timesyncd.conf", c.timesyncd);
    EXPECT_EQ(box.service().sourceFromDropIns(), c.source) << c.chrony << "|" << c.timesyncd;
  }
}

TEST(TimeService, StatusHasItsKeysInOrderAndTimedatectlsValues) {
  Box box;
  box.paths.timedatectl = box.dir.script("timedatectl",
                                         "[ \"$1\" = show ] || exit 9\n"
                                         "printf 'Timezone=Europe/Paris\\nNTP=yes\\nNTPSynchronized=yes\\n'");
  box.container = "lxc";
  box.dir.write("state/time-result", "# comment\n\n done: timezone Europe/Paris \n");
  box.dir.write("chronyd", "");
  Json s = box.run(box.service().status());
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("timezone", "now", "local", "offset", "synchronized", "ntpService", "source", "canNts",
                                "ntsHint", "container", "pending", "lastResult"));
  EXPECT_EQ(s["timezone"], "Europe/Paris");
  EXPECT_EQ(s["synchronized"], true);
  EXPECT_EQ(s["ntpService"], true);
  EXPECT_EQ(s["canNts"], true);
  EXPECT_EQ(s["ntsHint"], "chrony is installed; NTS is available");
  EXPECT_EQ(s["container"], "lxc");
  EXPECT_EQ(s["pending"], false);
  EXPECT_EQ(s["lastResult"], "done: timezone Europe/Paris");
  EXPECT_THAT(s["offset"].get<std::string>(), ::testing::MatchesRegex("[+-][0-9][0-9]:[0-9][0-9]"));
}

TEST(TimeService, WithoutTimedatectlTheZoneComesFromTheFilesAndNothingIsSynchronized) {
  Box box;
  box.dir.write("timezone", "# the zone\nAmerica/New_York\n");
  Json s = box.run(box.service().status());
  EXPECT_EQ(s["timezone"], "America/New_York");
  EXPECT_EQ(s["synchronized"], false);
  EXPECT_EQ(s["ntpService"], false);
  EXPECT_FALSE(s.contains("container"));
  EXPECT_FALSE(s.contains("lastResult"));
  EXPECT_EQ(s["ntsHint"], std::string(kNtsHint));

  fs::remove(box.dir.path() / "timezone");
  fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", box.paths.localtimeLink);
  EXPECT_EQ(box.run(box.service().status())["timezone"], "Asia/Tokyo");
  fs::remove(box.paths.localtimeLink);
  EXPECT_TRUE(box.run(box.service().status())["timezone"].is_null());
  // A program that cannot be started at all gives no values either.
  box.paths.timedatectl = box.dir.str() + "/no-such-timedatectl";
  EXPECT_EQ(box.run(box.service().status())["synchronized"], false);
}

TEST(TimeService, AZoneIsRequestedOnlyWhenItNamesAZoneFile) {
  Box box;
  auto time = box.service();
  for (std::string bad : {"../passwd", "Europe/../etc", "Mars/Olympus", "Europe", "Europe/Berlin\nsource system"}) {
    Json r = box.run(time.setTimezone(bad));
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_EQ(r["error"].get<std::string>().rfind("no such time zone: ", 0), 0u) << bad;
    EXPECT_FALSE(fs::exists(box.state("time-request"))) << bad;
  }
  box.dir.write("state/time-result", "an old result\n");
  Json r = box.run(time.setTimezone("  Europe/Berlin "));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["state"], "requested");
  EXPECT_EQ(r["pending"], true);
  EXPECT_FALSE(r.contains("lastResult"));
  EXPECT_EQ(slurp(box.state("time-request")), "timezone Europe/Berlin\n");
  EXPECT_FALSE(fs::exists(box.state("time-request.part")));
  EXPECT_FALSE(fs::exists(box.state("time-result")));
  // Not root: the apply script is left to the root-side service.
  EXPECT_FALSE(fs::exists(box.paths.applyScript + ".log"));
}

TEST(TimeService, SourcesAreCheckedBeforeAnythingIsWritten) {
  Box box;
  auto time = box.service();
  struct Case {
    std::string mode;
    std::optional<std::string> server;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"chrony", "time.example.org", "mode must be system, ntp or nts"},
      {"ntp", std::nullopt, "a server name is required"},
      {"ntp", "   ", "a server name is required"},
      {"ntp", "time.example.org\nsource system", "a server name is required"},
      {"ntp", "bad host", "a server name is required"},
      {"ntp", std::string(254, 'a'), "a server name is required"},
      {"nts", "time.example.org", std::string(kNtsHint)},
  };
  for (const auto& c : refused) {
    Json r = box.run(time.setSource(c.mode, c.server));
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", c.error}})) << c.mode << " " << c.server.value_or("(none)");
  }
  EXPECT_FALSE(fs::exists(box.state("time-request")));

  Json r = box.run(time.setSource("ntp", "  time.example.org "));
  EXPECT_EQ(r["state"], "requested");
  EXPECT_EQ(slurp(box.state("time-request")), "source ntp time.example.org\n");
  r = box.run(time.setSource("ntp", std::string(253, 'a')));
  EXPECT_EQ(r["ok"], true);
  r = box.run(time.setSource("system", "ignored, even with blanks"));
  EXPECT_EQ(slurp(box.state("time-request")), "source system\n");
  box.dir.write("chronyd", "");
  r = box.run(time.setSource("nts", "nts.example.org"));
  EXPECT_EQ(slurp(box.state("time-request")), "source nts nts.example.org\n");
}

TEST(TimeService, InAContainerOnlyTheZoneIsRequested) {
  Box box;
  box.container = "lxc";
  auto time = box.service();
  Json r = box.run(time.setSource("ntp", "time.example.org"));
  EXPECT_EQ(r, (Json{{"ok", false}, {"error", "this hub runs in a container; the host keeps its clock"}}));
  EXPECT_FALSE(fs::exists(box.state("time-request")));
  r = box.run(time.setTimezone("Europe/Berlin"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["container"], "lxc");
  EXPECT_EQ(slurp(box.state("time-request")), "timezone Europe/Berlin\n");
}

TEST(TimeService, AsRootTheApplyScriptRunsAndItsRefusalIsTheAnswer) {
  Box box;
  box.paths.idProgram = box.dir.script("id", "[ \"$1\" = -u ] && echo ' 0 '");
  struct Case {
    std::string body;
    Json answer;  // none: applied
  };
  const std::vector<Case> cases = {
      {"cat \"$STATE/time-request\" > \"$STATE/seen\"; rm \"$STATE/time-request\"; echo 'ok' > \"$STATE/time-result\"",
       nullptr},
      {"echo '  the zone could not be set  ' >&2; exit 3", {{"ok", false}, {"error", "the zone could not be set"}}},
      {"exit 4", {{"ok", false}, {"error", "the helper exited 4"}}},
  };
  for (const auto& c : cases) {
    box.paths.applyScript = box.dir.script("apply.sh", "STATE=" + box.dir.str() + "/state\n" + c.body);
    Json r = box.run(box.service().setTimezone("Europe/Berlin"));
    if (c.answer.is_null()) {
      EXPECT_EQ(r["state"], "applied");
      EXPECT_EQ(r["pending"], false);
      EXPECT_EQ(r["lastResult"], "ok");
      EXPECT_EQ(slurp(box.state("seen")), "timezone Europe/Berlin\n");
    } else {
      EXPECT_EQ(r, c.answer) << c.body;
    }
  }
}

TEST(TimeService, TheZoneListWalksLinksOnceAndLeavesOutTablesAndShadowTrees) {
  Box box;
  box.dir.write("zoneinfo/America/Argentina/Buenos_Aires", "TZif");
  box.dir.write("zoneinfo/Etc/UTC", "TZif");
  box.dir.write("zoneinfo/Etc/zone.tab", "table");
  box.dir.write("zoneinfo/Europe/posixrules", "TZif");
  box.dir.write("zoneinfo/Asia/right/Tokyo", "TZif");
  box.dir.write("zoneinfo/posix/Europe/Berlin", "TZif");  // not a region: never walked
  box.dir.write("zoneinfo/Mars/Olympus", "TZif");         // nor this
  const fs::path zi = box.dir.path() / "zoneinfo";
  fs::create_symlink("Berlin", zi / "Europe" / "Busingen");       // a zone that is a link
  fs::create_symlink(".", zi / "Europe" / "Loop");                // a loop onto itself
  fs::create_symlink("..", zi / "America" / "Argentina" / "Up");  // and one back up a folder
  fs::create_symlink("nowhere", zi / "Europe" / "Dangling");
  fs::create_symlink("Europe", zi / "Atlantic");  // a whole region that is a link
  auto zones = box.service().listTimeZones();
  EXPECT_THAT(zones, ElementsAre("America/Argentina/Buenos_Aires", "Atlantic/Berlin", "Atlantic/Busingen",
                                 "Atlantic/Paris", "Etc/UTC", "Europe/Berlin", "Europe/Busingen", "Europe/Paris"));

  box.paths.zoneFolder = box.dir.str() + "/no-zoneinfo";
  EXPECT_TRUE(box.service().listTimeZones().empty());
}

}  // namespace
}  // namespace kep
