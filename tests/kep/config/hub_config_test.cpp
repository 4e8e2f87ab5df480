#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/hub_config.h"

namespace kep {
namespace {

namespace fs = std::filesystem;

TEST(HubConfig, DefaultsWithAnEmptyEnvironment) {
  auto c = HubConfig::fromEnvironment(Environment{});
  EXPECT_EQ(c.port, 8443);
  EXPECT_EQ(c.address, "0.0.0.0");
  EXPECT_EQ(c.stateDirectory, "/var/lib/nvhub");
  EXPECT_EQ(toString(c.mode), "HubMode.standalone");
  EXPECT_EQ(c.platform, HostPlatform::linux);
  EXPECT_EQ(c.wallRendererBinary, std::nullopt);
  EXPECT_EQ(c.wallRendererPath(), "/usr/local/bin/nvwall_render");
  EXPECT_EQ(c.recordings, std::nullopt);
  EXPECT_EQ(c.recordingsDirectory(), "/var/lib/nvhub/recordings");
  EXPECT_EQ(c.hostProfilePath(), "/var/lib/nvhub/host-profile.json");
  EXPECT_EQ(c.updateFeed, std::nullopt);  // nothing to reach unless configured
  EXPECT_EQ(c.signalUrl, std::nullopt);
  EXPECT_EQ(c.updateAuthorityKey, std::nullopt);
  EXPECT_TRUE(c.updateAuthorityKeys().empty());  // no key is built in
  EXPECT_EQ(c.updateToken, std::nullopt);
  EXPECT_FALSE(c.recordOnBootDevice);
  EXPECT_EQ(c.go2rtcPorts, (Go2rtcPorts{1984, 8554, 8445, 8555, true}));
  EXPECT_TRUE(c.advertise);
  EXPECT_TRUE(c.tls);
}

// One variable at a time, each checked through the field it drives.
TEST(HubConfig, EnvironmentRules) {
  struct Case {
    const char* name;
    const char* value;
    std::function<std::string(const HubConfig&)> field;
    const char* expected;
  };
  auto port = [](const HubConfig& c) { return std::to_string(c.port); };
  auto opt = [](const std::optional<std::string>& v) { return v ? "[" + *v + "]" : std::string("none"); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  const Case cases[] = {
      {"NVHUB_PORT", " 8080 ", port, "8080"},
      {"NVHUB_PORT", "8080x", port, "8443"},
      {"NVHUB_PORT", "", port, "8443"},
      {"NVHUB_PORT", "0x1F90", port, "8080"},
      {"NVHUB_PORT", "+9000", port, "9000"},
      {"NVHUB_PORT", "70000", port, "70000"},  // no range check: the bind reports it
      {"NVHUB_PORT", "-1", port, "-1"},
      {"NVHUB_PORT", "99999999999", port, "8443"},
      {"NVHUB_PORT", "1e3", port, "8443"},
      {"NVHUB_ADDRESS", " 127.0.0.1 ", [](auto& c) { return c.address; }, " 127.0.0.1 "},
      {"NVHUB_ADDRESS", "", [](auto& c) { return c.address; }, ""},
      {"NVHUB_STATE_DIR", "/srv/hub", [](auto& c) { return c.stateDirectory; }, "/srv/hub"},
      {"STATE_DIRECTORY", "/var/lib/x", [](auto& c) { return c.recordingsDirectory(); }, "/var/lib/x/recordings"},
      {"NVHUB_RECORDINGS", "/mnt/rec", [](auto& c) { return c.recordingsDirectory(); }, "/mnt/rec"},
      {"NVHUB_TLS", "0", [&](auto& c) { return flag(c.tls); }, "false"},
      {"NVHUB_TLS", "false", [&](auto& c) { return flag(c.tls); }, "true"},
      {"NVHUB_TLS", " 0", [&](auto& c) { return flag(c.tls); }, "true"},
      {"NVHUB_ADVERTISE", "0", [&](auto& c) { return flag(c.advertise); }, "false"},
      {"NVHUB_ADVERTISE", "no", [&](auto& c) { return flag(c.advertise); }, "true"},
      {"NVHUB_RTSP_LAN", "0", [&](auto& c) { return flag(c.go2rtcPorts.rtspOnLan); }, "false"},
      {"NVHUB_RTSP_LAN", "off", [&](auto& c) { return flag(c.go2rtcPorts.rtspOnLan); }, "true"},
      {"NVHUB_RECORD_ON_BOOT_DEVICE", "1", [&](auto& c) { return flag(c.recordOnBootDevice); }, "true"},
      {"NVHUB_RECORD_ON_BOOT_DEVICE", "true", [&](auto& c) { return flag(c.recordOnBootDevice); }, "false"},
      {"NVHUB_RECORD_ON_BOOT_DEVICE", "yes", [&](auto& c) { return flag(c.recordOnBootDevice); }, "false"},
      {"NVHUB_WALL_RENDERER", " /opt/r ", [](auto& c) { return c.wallRendererPath(); }, "/opt/r"},
      {"NVHUB_WALL_RENDERER", "  ", [](auto& c) { return c.wallRendererPath(); }, "/usr/local/bin/nvwall_render"},
      {"NVHUB_UPDATE_FEED", " https://u.example/manifest ", [&](auto& c) { return opt(c.updateFeed); },
       "[https://u.example/manifest]"},
      {"NVHUB_UPDATE_FEED", "   ", [&](auto& c) { return opt(c.updateFeed); }, "none"},
      {"NVHUB_SIGNAL_URL", "\twss://relay.example/ws\n", [&](auto& c) { return opt(c.signalUrl); },
       "[wss://relay.example/ws]"},
      {"NVHUB_SIGNAL_URL", "", [&](auto& c) { return opt(c.signalUrl); }, "none"},
      {"NVHUB_UPDATE_TOKEN", " t0k ", [&](auto& c) { return opt(c.updateToken); }, "[t0k]"},
      {"NVHUB_UPDATE_TOKEN", " ", [&](auto& c) { return opt(c.updateToken); }, "none"},
      {"NVHUB_GO2RTC_API", "2000", [](auto& c) { return std::to_string(c.go2rtcPorts.api); }, "2000"},
      {"NVHUB_GO2RTC_API", "x", [](auto& c) { return std::to_string(c.go2rtcPorts.api); }, "1984"},
      {"NVHUB_GO2RTC_RTSP", "9554", [](auto& c) { return std::to_string(c.go2rtcPorts.rtsp); }, "9554"},
      {"NVHUB_GO2RTC_SRTP", "9445", [](auto& c) { return std::to_string(c.go2rtcPorts.srtp); }, "9445"},
      {"NVHUB_GO2RTC_WEBRTC", "9555", [](auto& c) { return std::to_string(c.go2rtcPorts.webrtc); }, "9555"},
  };
  for (const auto& c : cases) {
    auto config = HubConfig::fromEnvironment(Environment{{c.name, c.value}});
    EXPECT_EQ(c.field(config), c.expected) << c.name << "=\"" << c.value << "\"";
  }
}

TEST(HubConfig, StateDirectoryPrefersTheHubsOwnVariable) {
  auto c = HubConfig::fromEnvironment(Environment{{"NVHUB_STATE_DIR", "/a"}, {"STATE_DIRECTORY", "/b"}});
  EXPECT_EQ(c.stateDirectory, "/a");
  EXPECT_EQ(c.recordingsDirectory(), "/a/recordings");
  EXPECT_EQ(c.hostProfilePath(), "/a/host-profile.json");
}

TEST(HubConfig, CommandLinePortReplacesTheVariable) {
  EXPECT_EQ(HubConfig::fromEnvironment(Environment{{"NVHUB_PORT", "9000"}}, 7000).port, 7000);
}

TEST(HubConfig, ReadsTheProcessEnvironment) {
  ::setenv("NVHUB_GO2RTC_SRTP", "7445", 1);
  auto c = HubConfig::fromEnvironment();
  ::unsetenv("NVHUB_GO2RTC_SRTP");
  EXPECT_EQ(c.go2rtcPorts.srtp, 7445);
}

TEST(DecodeUpdateAuthority, AcceptsOnlyBase64OfThirtyTwoBytes) {
  // 32 bytes 0x00..0x1f.
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  } cases[] = {
      {key32, true},
      {"  " + key32 + "\n", true},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", true},    // closing padding left out
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},  // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false},  // 33 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8-", false},  // the URL alphabet is not standard base64
      {"not base64 at all!", false},
      {"AAEC AwQF", false},
      {"", false},
      {"   ", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto key = decodeUpdateAuthority(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(key.has_value(), c.accepted) << (c.value ? *c.value : "(unset)");
    if (key) {
      for (int i = 0; i < 32; ++i) EXPECT_EQ((*key)[i], i);
    }
  }
  auto c = HubConfig::fromEnvironment(Environment{{"NVHUB_UPDATE_AUTHORITY", key32}});
  ASSERT_EQ(c.updateAuthorityKeys().size(), 1u);
  EXPECT_EQ(c.updateAuthorityKeys()[0][31], 31);
}

class FindGo2rtc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "kep-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "app");
    fs::create_directories(root / "work/vendor");
    previousCwd = fs::current_path();
    fs::current_path(root / "work");
  }
  void TearDown() override {
    fs::current_path(previousCwd);
    fs::remove_all(root);
  }
  std::string touch(const fs::path& p) {
    std::ofstream(p) << "x";
    return p.string();
  }
  std::string exe() const { return (root / "app/nvhub").string(); }
  fs::path root, previousCwd;
};

TEST_F(FindGo2rtc, TheVariableIsTheOnlyPlaceTriedWhenSet) {
  touch(root / "app/go2rtc");
  auto given = touch(root / "mine");
  EXPECT_EQ(findGo2rtc({{"NVHUB_GO2RTC", given}}, exe()), given);
  EXPECT_EQ(findGo2rtc({{"NVHUB_GO2RTC", (root / "missing").string()}}, exe()), std::nullopt);
}

TEST_F(FindGo2rtc, ThenBesideTheHubThenVendorBelowTheWorkingDirectory) {
  EXPECT_EQ(findGo2rtc({}, exe()), std::nullopt);
  touch(root / "work/vendor/go2rtc");
  EXPECT_EQ(findGo2rtc({}, exe()), "vendor/go2rtc");
  // An empty variable counts as unset.
  auto beside = touch(root / "app/go2rtc");
  EXPECT_EQ(findGo2rtc({{"NVHUB_GO2RTC", ""}}, exe()), beside);
}

TEST_F(FindGo2rtc, ProgramFolderOfUnusualExecutablePaths) {
  touch(root / "work/go2rtc");
  EXPECT_EQ(findGo2rtc({}, "nvhub"), "./go2rtc");  // no separator: the working directory
  EXPECT_EQ(findGo2rtc({}, (root / "work").string() + "\\nvhub.exe"), (root / "work").string() + "/go2rtc");
}

TEST(ParseInteger, Cases) {
  struct Case {
    const char* text;
    std::optional<int> value;
  } cases[] = {
      {"42", 42},
      {" 42\t", 42},
      {"-7", -7},
      {"+7", 7},
      {"0x1f", 31},
      {"0X1F", 31},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"0x", std::nullopt},
      {"-0x1", std::nullopt},
      {"4 2", std::nullopt},
      {"42a", std::nullopt},
      {"+", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace kep
