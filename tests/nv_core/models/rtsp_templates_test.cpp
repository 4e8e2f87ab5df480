#include "nv_core/models/rtsp_templates.h"
#include "nv_core/net/url_credentials.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(TemplateFor, ChoosesByKeywordInTableOrder) {
  struct Case {
    std::optional<std::string> maker;
    std::optional<std::string> model;
    const char* id;  // nullptr: none
  };
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {"  ", " ", nullptr},
      {std::nullopt, std::nullopt, nullptr},
      {"HiWatch", std::nullopt, "hikvision-isapi"},
      {"Amcrest", "IP8M", "dahua"},
      {"Reolink", std::nullopt, "reolink"},
      {"Acme General Security", std::nullopt, "xiongmai"},
      {std::nullopt, "Tapo C200", "tp-link"},
      {"Reolink", "Axis-like", "reolink"},  // the first template in table order wins
      {"UNV", std::nullopt, "uniview"},
      {"Nobody", "X1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maker.value_or("<none>") + " / " + c.model.value_or("<none>"));
    const RtspTemplate* t = templateFor(c.maker, c.model);
    if (!c.id) {
      EXPECT_EQ(t, nullptr);
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->id, c.id);
    }
  }
  EXPECT_EQ(rtspTemplates().size(), 8u);
}

TEST(RtspUrl, EncodesUserInformationAndAlwaysWritesThePort) {
  EXPECT_EQ(rtspUrl("192.0.2.1", 554, "stream1", "", "ignored"), "rtsp://192.0.2.1:554/stream1");
  EXPECT_EQ(rtspUrl("192.0.2.1", 554, "/s", "admin", ""), "rtsp://admin:@192.0.2.1:554/s");
  const std::string url = rtspUrl("cam.local", 8554, "/live", "us:er", "p@ss/w:rd!");
  EXPECT_EQ(url, "rtsp://us%3Aer:p%40ss%2Fw%3Ard%21@cam.local:8554/live");
  const auto creds = credentialsFromUrl(url);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->username, "us:er");
  EXPECT_EQ(creds->password, "p@ss/w:rd!");
}

TEST(RtspUrl, EncodesEveryReservedCharacterAndBracketsIpv6) {
  // A bare quote or parenthesis made the engine's configuration refuse the stream, so nothing played.
  const std::string url = rtspUrl("2001:db8::5", 554, "/s", "admin", "it's(x)!*~");
  EXPECT_EQ(url, "rtsp://admin:it%27s%28x%29%21%2A~@[2001:db8::5]:554/s");
  EXPECT_EQ(credentialsFromUrl(url)->password, "it's(x)!*~");
  EXPECT_EQ(rtspUrl("[2001:db8::5]", 554, "s", "", ""), "rtsp://[2001:db8::5]:554/s");
}

TEST(StreamsFromTemplate, LabelledStreamsForAKnownMaker) {
  const CoreStrings l;
  const auto axis = streamsFromTemplate(l, "h", 554, "u", "p", "Axis");
  ASSERT_EQ(axis.size(), 1u);
  EXPECT_EQ(axis[0].role, StreamRole::main);
  EXPECT_EQ(axis[0].name, "Main");
  EXPECT_EQ(axis[0].url, "rtsp://u:p@h:554/axis-media/media.amp");

  const auto dahua = streamsFromTemplate(l, "h", 554, "", "", "Dahua", "IPC");
  ASSERT_EQ(dahua.size(), 2u);
  EXPECT_EQ(dahua[0].role, StreamRole::main);
  EXPECT_EQ(dahua[1].role, StreamRole::sub);
  EXPECT_EQ(dahua[1].name, "Sub");
  EXPECT_EQ(dahua[1].url, "rtsp://h:554/cam/realmonitor?channel=1&subtype=1");
  EXPECT_FALSE(dahua[0].lensNumber || dahua[0].sourceToken || dahua[0].width);
}

TEST(StreamsFromTemplate, EveryCandidateWithoutAMaker) {
  const CoreStrings l;
  const auto all = streamsFromTemplate(l, "h", 554, "u", "p");
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all[0].name, "Reolink Main");
  EXPECT_EQ(all[1].name, "Reolink Sub");
  EXPECT_EQ(all[2].name, "Reolink (legacy firmware) Main");
  EXPECT_EQ(all[12].name, "Axis");
  EXPECT_EQ(all[14].url, "rtsp://u:p@h:554/media/video2");
  for (const auto& s : all) EXPECT_FALSE(s.role);
}

}  // namespace
}  // namespace nv
