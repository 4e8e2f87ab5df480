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

TEST(HubLog, LongLinesAreCutAndTheRingStaysWithinItsBytes) {
  Captured c;
  // A camera's 800 KB fault text: printed and kept cut, with the size it had.
  const std::string huge = "onvif: fault " + std::string(800 * 1024, 'x');
  c.log.write(huge);
  ASSERT_EQ(c.printed.size(), 1u);
  EXPECT_LE(c.printed[0].size(), kep::HubLog::lineBytes);
  EXPECT_TRUE(c.printed[0].starts_with("onvif: fault xxx"));
  EXPECT_TRUE(c.printed[0].ends_with(" [cut: " + std::to_string(huge.size()) + " bytes]")) << c.printed[0].substr(8000);
  EXPECT_EQ(c.log.tail(1)[0].message, c.printed[0]);

  // Many long lines: the oldest go before the line count is reached, and the newest stays.
  for (int k = 0; k < 400; ++k) c.log.write("line " + std::to_string(k) + " " + std::string(20 * 1024, 'y'));
  const auto kept = c.log.tail(1000);
  std::size_t bytes = 0;
  for (const auto& l : kept) bytes += l.message.size();
  EXPECT_LE(bytes, kep::HubLog::capacityBytes);
  EXPECT_LT(kept.size(), 400u);
  EXPECT_TRUE(kept.back().message.starts_with("line 399 yyy"));
}

TEST(HubLog, ACutNeverSplitsACharacter) {
  // Two-byte characters from the first byte on: wherever the cut falls, what is kept is whole characters.
  for (std::size_t lead : {0u, 1u}) {
    std::string text(lead, 'a');
    while (text.size() < 3 * kep::HubLog::lineBytes) text += "\xc3\xa9";
    const std::string cut = kep::cutLine(text, kep::HubLog::lineBytes, text.size());
    EXPECT_LE(cut.size(), kep::HubLog::lineBytes);
    EXPECT_EQ(kep::printable(cut), cut) << "a broken sequence was escaped";
  }
  // A secret that begins inside the kept part is redacted, even though the line goes on far beyond it.
  Captured c;
  c.log.write("probe rtsp://admin:secret@10.0.0.1/" + std::string(200 * 1024, 'p'));
  EXPECT_EQ(c.printed[0].find("secret"), std::string::npos);
}
