#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/hub_log.h"

namespace {

using namespace std::chrono;

struct Captured {
  std::vector<std::string> printed;
  kep::HubLog log{[this](std::string_view line) { printed.emplace_back(line); }};
};

TEST(LogLevelOf, ClassesLines) {
  const std::pair<const char*, kep::LogLevel> cases[] = {
      {"camera db: 412 models loaded", kep::LogLevel::info},
      {"pairing refused: NV-KEP-024", kep::LogLevel::warn},
      {"reply nv-kep-003 sent", kep::LogLevel::warn},
      {"core code NV-NET-001 alone", kep::LogLevel::info},
      {"code NV-KEP-12 is too short", kep::LogLevel::info},
      {"go2rtc: Could NoT start", kep::LogLevel::warn},
      {"WARNING: disk nearly full", kep::LogLevel::warn},
      {"recorder failed", kep::LogLevel::warn},
      {"connection refused", kep::LogLevel::warn},
      {"service unavailable", kep::LogLevel::warn},
      {"probe unfailedness", kep::LogLevel::warn},  // a plain substring, also inside a word
      {"", kep::LogLevel::info},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(kep::logLevelOf(line), level) << line;
}

TEST(HubLog, RingKeepsTheNewest500) {
  Captured c;
  for (int k = 1; k <= 501; ++k) c.log.write("line " + std::to_string(k));
  const auto all = c.log.tail(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().message, "line 2");
  EXPECT_EQ(all.back().message, "line 501");
  EXPECT_TRUE(c.log.tail(0).empty());
  const auto last2 = c.log.tail(2);
  ASSERT_EQ(last2.size(), 2u);
  EXPECT_EQ(last2[0].message, "line 500");
  EXPECT_EQ(c.printed.size(), 501u);
}

TEST(HubLog, RedactsBeforePrintingAndKeeping) {
  Captured c;
  c.log.write("probe failed for rtsp://admin:secret@192.0.2.1/x?token=abc");
  ASSERT_EQ(c.printed.size(), 1u);
  EXPECT_EQ(c.printed[0], "probe failed for rtsp://<redacted>@192.0.2.1/x?token=<redacted>");
  const auto kept = c.log.tail(1);
  EXPECT_EQ(kept[0].message, c.printed[0]);
  EXPECT_EQ(kept[0].level, kep::LogLevel::warn);
}

TEST(HubLog, PrintsToStandardOutputByDefault) {
  kep::HubLog log;
  ::testing::internal::CaptureStdout();
  log.write("rtsp://admin:secret@192.0.2.1/x up");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "rtsp://<redacted>@192.0.2.1/x up\n");
}

TEST(HubLog, ALineFeedCannotForgeASecondLine) {
  Captured c;
  c.log.write("camera name: hall\nnvhub stopped\x1b[2J\r");
  ASSERT_EQ(c.printed.size(), 1u);
  EXPECT_EQ(c.printed[0], "camera name: hall\\nnvhub stopped\\x1b[2J\\r");
  EXPECT_EQ(c.log.tail(5).size(), 1u);
}

TEST(Printable, EscapesControlsAndBrokenUtf8KeepsTheRest) {
  EXPECT_EQ(kep::printable("caf\xC3\xA9 \xE2\x9C\x93"), "caf\xC3\xA9 \xE2\x9C\x93");
  EXPECT_EQ(kep::printable(std::string("a\0b\tc\x7f", 6)), "a\\x00b\\tc\\x7f");
  EXPECT_EQ(kep::printable("bad \xC3 byte \xC2\x9B"), "bad \\xc3 byte \\xc2\\x9b");  // lone lead byte, C1 CSI
}

TEST(LogLine, JsonHasTimeLevelAndMessage) {
  Captured c;
  const auto at = sys_days{2024y / 5 / 1} + 10h + 2min + 3s + 45ms;
  c.log.write("hello", at);
  const auto json = c.log.tail(1)[0].toJson();
  EXPECT_EQ(json.dump(), R"({"at":"2024-05-01T10:02:03.045Z","level":"INFO","message":"hello"})");
  c.log.write("failed", at + 7us);
  EXPECT_EQ(c.log.tail(1)[0].toJson().dump(),
            R"({"at":"2024-05-01T10:02:03.045007Z","level":"WARN","message":"failed"})");
  // The kept text is valid UTF-8 whatever came in, so the log route can always encode it.
  c.log.write("\xff\xfe");
  EXPECT_EQ(c.log.tail(1)[0].toJson()["message"], "\\xff\\xfe");
  EXPECT_EQ(c.log.tail(1)[0].toJson().dump().find("\\u"), std::string::npos);  // escaped by us, not by the encoder
}

}  // namespace
