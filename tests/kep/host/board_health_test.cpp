/*
 * Checks how board facts are read from kernel files: CPU temperature, throttling and voltage
 * flags, memory size and model name. Each test writes a small tree through Tree, hands paths
 * inside it to the functions under test and compares the results, instead of using the machine's
 * own /sys and /proc. sensorOf passes the tree's two sensor roots to CpuTemperatureSensor::find,
 * and the BoardHealth tests pass the same roots to read. A file has to be written before the call
 * that should see it, and some tests call again after adding or rewriting one.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/board_health.h"

namespace kep {
namespace {

namespace fs = std::filesystem;

// Small sysfs and procfs trees below one private folder.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::path(::testing::TempDir()) / "kep-board-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters in place, so the pattern must be a
    // mutable string and root_ can only be set afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The destructor deletes the folder, so a copy would remove it while the other object still used
  // it.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  std::string file(const std::string& rel, const std::string& text) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Opening truncates, which lets a test change a value by writing the same
    // file again.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  std::string hwmon() const { return path("sys/class/hwmon"); }
  std::string thermal() const { return path("sys/class/thermal"); }

 private:
  fs::path root_;
};

std::optional<CpuTemperatureSensor> sensorOf(const Tree& t) {
  return CpuTemperatureSensor::find(t.hwmon(), t.thermal());
}

TEST(CpuTemperatureSensor, ThermalZonesComeBeforeHwmonChipsAndRankByType) {
  Tree t;
  t.file("sys/class/thermal/thermal_zone0/type", "acpitz\n");
  t.file("sys/class/thermal/thermal_zone0/temp", "30000\n");
  t.file("sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n");
  t.file("sys/class/thermal/thermal_zone1/temp", "47250\n");
  t.file("sys/class/hwmon/hwmon0/name", "coretemp\n");
  t.file("sys/class/hwmon/hwmon0/temp1_input", "50000\n");
  // Zone 0 comes first by number, but its type acpitz loses to x86_pkg_temp in zone 1. The
  // coretemp chip has a usable 50000 and still loses, because a zone was found. The raw 47250 is
  // in thousandths of a degree, and 47.25 is exact in binary, so plain equality works.
  auto s = sensorOf(t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, t.path("sys/class/thermal/thermal_zone1/temp"));
  EXPECT_EQ(s->source, "x86_pkg_temp");
  EXPECT_EQ(readTemperature(s->path), 47.25);
}

TEST(CpuTemperatureSensor, HwmonInputsRankByLabelWithTheFirstUsableAsFallback) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> inputs;  // number, label ("" for none)
    int chosen;
    const char* source;
  };
  // In the second row Tctl wins as input 3 although Tccd1 has the lower number, so the label
  // decides before the number. In the fourth row no package label exists and the lowest input, 2,
  // is taken. The source is the chip name plus the label, or the name alone when there is no label
  // file.
  const Case cases[] = {
      {"k10temp", {{1, "Tctl"}, {3, "Tccd1"}}, 1, "k10temp Tctl"},
      {"k10temp", {{1, "Tccd1"}, {3, "Tctl"}}, 3, "k10temp Tctl"},
      {"coretemp", {{1, "Package id 0"}, {2, "Core 0"}}, 1, "coretemp Package id 0"},
      {"coretemp", {{2, "Core 0"}, {3, "Core 1"}}, 2, "coretemp Core 0"},
      {"zenpower", {{1, ""}}, 1, "zenpower"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.file("sys/class/hwmon/hwmon0/name", std::string(c.name) + "\n");
    for (const auto& [n, label] : c.inputs) {
      t.file("sys/class/hwmon/hwmon0/temp" + std::to_string(n) + "_input", "45000\n");
      if (*label) t.file("sys/class/hwmon/hwmon0/temp" + std::to_string(n) + "_label", std::string(label) + "\n");
    }
    auto s = sensorOf(t);
    ASSERT_TRUE(s) << c.source;
    EXPECT_EQ(s->path, t.path("sys/class/hwmon/hwmon0/temp" + std::to_string(c.chosen) + "_input")) << c.source;
    EXPECT_EQ(s->source, c.source);
  }
}

// Each entry fails for its own reason: acpitz and nvme have plausible values but are not accepted
// as CPU sensors, and the cpu-thermal zone reads 0. The search therefore has to look at the value
// as well as the type before it settles on a path.
TEST(CpuTemperatureSensor, UnlistedChipsAndUnusableValuesGiveNone) {
  Tree t;
  t.file("sys/class/thermal/thermal_zone0/type", "acpitz\n");
  t.file("sys/class/thermal/thermal_zone0/temp", "40000\n");
  t.file("sys/class/thermal/thermal_zone1/type", "cpu-thermal\n");
  t.file("sys/class/thermal/thermal_zone1/temp", "0\n");
  t.file("sys/class/hwmon/hwmon0/name", "nvme\n");
  t.file("sys/class/hwmon/hwmon0/temp1_input", "40000\n");
  EXPECT_FALSE(sensorOf(t));
}

// Both bounds are exclusive: 150000 is exactly 150 degrees and is refused, as is 0. Text without a
// number and a missing file give no value rather than an exception.
TEST(ReadTemperature, CountsOnlyValuesAboveZeroAndBelow150) {
  Tree t;
  EXPECT_EQ(readTemperature(t.file("a", "47250\n")), 47.25);
  EXPECT_FALSE(readTemperature(t.file("b", "0\n")));
  EXPECT_FALSE(readTemperature(t.file("c", "150000\n")));
  EXPECT_FALSE(readTemperature(t.file("d", "hot\n")));
  EXPECT_FALSE(readTemperature(t.path("missing")));
}

TEST(BoardHealth, FirmwareFlagsGiveThrottlingAndUnderVoltage) {
  struct Case {
    const char* text;
    nlohmann::ordered_json json;
  };
  // Bit 0 means under-voltage now and bit 16 under-voltage since boot. 0x50005 has bits 0, 2, 16
  // and 18 set, so both voltage fields are true; 0x50000 keeps only the upper pair, so
  // underVoltageNow is false. The value is accepted with or without the "throttled=" prefix and
  // the 0x, and is printed back with 0x.
  const Case cases[] = {
      {"throttled=0x50005\n",
       {{"throttled", true}, {"throttleFlags", "0x50005"}, {"underVoltage", true}, {"underVoltageNow", true}}},
      {"0x50000\n",
       {{"throttled", true}, {"throttleFlags", "0x50000"}, {"underVoltage", true}, {"underVoltageNow", false}}},
      {"throttled=0x0\n",
       {{"throttled", false}, {"throttleFlags", "0x0"}, {"underVoltage", false}, {"underVoltageNow", false}}},
      {"80000\n",  // soft temperature limit since boot only
       {{"throttled", true}, {"throttleFlags", "0x80000"}, {"underVoltage", false}, {"underVoltageNow", false}}},
  };
  for (const auto& c : cases) {
    Tree t;
    const auto file = t.file("sys/devices/platform/soc/soc:firmware/get_throttled", c.text);
    auto health = BoardHealth::read(std::nullopt, file, t.hwmon(), t.thermal());
    // ordered_json keeps keys in insertion order and compares them in that order, so the field
    // order is part of the expectation. The tree has no sensor, hence no temperatureC.
    EXPECT_EQ(health.toJson(), c.json) << c.text;
  }
}

TEST(BoardHealth, WithoutUsableFlagsTheRaspberryPiVoltageAlarmStandsIn) {
  Tree t;
  const auto file = t.file("get_throttled", "not hex\n");
  t.file("sys/class/hwmon/hwmon0/name", "cpu_thermal\n");
  t.file("sys/class/hwmon/hwmon0/temp1_input", "51500\n");
  t.file("sys/class/hwmon/hwmon1/name", "rpi_volt\n");
  t.file("sys/class/hwmon/hwmon1/in0_lcrit_alarm", "1\n");
  // The flags text cannot be parsed, so the alarm on hwmon1 supplies both voltage fields, and
  // "throttled" is left out instead of being reported as false. With no sensor passed in, read
  // finds the temperature on hwmon0 itself.
  auto health = BoardHealth::read(std::nullopt, file, t.hwmon(), t.thermal());
  EXPECT_EQ(health.toJson(),
            (nlohmann::ordered_json{{"temperatureC", 51.5}, {"underVoltage", true}, {"underVoltageNow", true}}));
  t.file("sys/class/hwmon/hwmon1/in0_lcrit_alarm", "0\n");
  health = BoardHealth::read(std::nullopt, std::nullopt, t.hwmon(), t.thermal());
  EXPECT_EQ(health.underVoltage, false);
  EXPECT_FALSE(health.throttled);
}

TEST(BoardHealth, ABareBoxKnowsNothingAndTheGivenSensorIsRead) {
  Tree t;
  EXPECT_TRUE(BoardHealth::read(std::nullopt, std::nullopt, t.hwmon(), t.thermal()).toJson().empty());
  // The sensor file lies outside both the hwmon and thermal roots, so 62.0 can only come from the
  // sensor handed in.
  const CpuTemperatureSensor sensor{t.file("zone/temp", "62000\n"), "cpu-thermal"};
  EXPECT_EQ(BoardHealth::read(sensor, std::nullopt, t.hwmon(), t.thermal()).toJson(),
            (nlohmann::ordered_json{{"temperatureC", 62.0}}));
}

TEST(FindThrottledFile, SearchesThePlatformDevicesToTheGivenDepth) {
  Tree t;
  // The root does not exist yet, and a missing root gives no result instead of throwing.
  EXPECT_FALSE(findThrottledFile(t.path("platform"), 3));
  const auto file = t.file("platform/soc/soc:firmware/get_throttled", "0x0\n");
  t.file("platform/other/readme", "x");
  EXPECT_EQ(findThrottledFile(t.path("platform"), 3), file);
  // The file sits two folders below the root, so a depth of 3 reaches it and 1 does not.
  EXPECT_FALSE(findThrottledFile(t.path("platform"), 1));
  EXPECT_FALSE(findThrottledFile(t.path("no-such"), 3));
}

TEST(TotalMemoryGb, MemTotalIsRoundedUpToWholeGigabytes) {
  Tree t;
  // 3884352 kB divided by 1048576 is about 3.7 and becomes 4, while 4194304 kB is exactly 4 and
  // must not be pushed to 5.
  EXPECT_EQ(totalMemoryGb(t.file("a", "MemFree: 10 kB\nMemTotal:        3884352 kB\n"), HostPlatform::linux), 4);
  EXPECT_EQ(totalMemoryGb(t.file("b", "MemTotal: 4194304 kB\n"), HostPlatform::linux), 4);
  EXPECT_FALSE(totalMemoryGb(t.file("c", "MemFree: 10 kB\n"), HostPlatform::linux));
  EXPECT_FALSE(totalMemoryGb(t.path("missing"), HostPlatform::linux));
  EXPECT_FALSE(totalMemoryGb(t.path("missing"), HostPlatform::windows));
}

TEST(BoardModel, DeviceTreeFirstThenTheDmiNameWithItsVendor) {
  Tree t;
  const auto dt = t.path("proc/device-tree/model");
  const auto dmi = t.path("sys/class/dmi/id");
  EXPECT_FALSE(boardModel(HostPlatform::linux, dt, dmi));
  t.file("sys/class/dmi/id/sys_vendor", "Intel Corporation\n");
  t.file("sys/class/dmi/id/product_name", "NUC13ANHi5\n");
  EXPECT_EQ(boardModel(HostPlatform::linux, dt, dmi), "Intel Corporation NUC13ANHi5");
  // The text has 30 characters and the explicit length 31 keeps its closing NUL, as device tree
  // strings have one. The reader must strip it, and the result now wins over the DMI files that
  // are still there.
  t.file("proc/device-tree/model", std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  EXPECT_EQ(boardModel(HostPlatform::linux, dt, dmi), "Raspberry Pi 5 Model B Rev 1.0");
  EXPECT_FALSE(boardModel(HostPlatform::windows, dt, dmi));
}

}  // namespace
}  // namespace kep
