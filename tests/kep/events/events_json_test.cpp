/*
 * Builds one HubEvent per sample text and checks that writeEventJson appends exactly the bytes
 * that toPushJson and the JSON library's dump give. The same text goes into several string fields
 * at once, so its escaping is compared in each of them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/events_routes.h"
#include "events/event_log.h"

namespace kep {
namespace {

using Json = nlohmann::ordered_json;

// The page writes each event itself; its bytes must be those of the push message's JSON dump.
TEST(EventsJson, WrittenEventIsThePushMessagesDump) {
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {"",
                                          "cam-07",
                                          "quote\" back\\slash",
                                          controls,
                                          std::string("nul\0in", 7),
                                          "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xa5 \xe2\x80\xa8",
                                          "bad \xff utf-8 \xc3",
                                          "id/with?query&and#hash %41"};
  const UtcTime when = UtcTime(std::chrono::milliseconds(1765000000123));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    HubEvent e;
    e.id = t.empty() ? "0123456789abcdef" : t;
    e.cameraId = t;
    e.time = when;
    // The index picks which optional fields are set, so they meet in different combinations: i = 1
    // has image, caption, labels and boxes, i = 3 has image and labels but no caption, i = 0 has
    // none of them.
    e.type = i % 2 ? "person" : "motion";
    e.source = t;
    if (i % 2) e.imagePath = t + "/still.jpg";
    if (i % 3) e.caption = t;
    if (i % 2) e.labels = {t, "adult", t};
    if (i % 3 == 1) e.boxes = {MotionRegion{0.1042, 0.3704, 0.0313, 0.0556, 1}, MotionRegion{1.0 / 3, 0, 1, 0.5, 0.25}};
    // The bracket already in the string must survive, since the writer appends.
    std::string mine = "[";
    writeEventJson(mine, e);
    EXPECT_EQ(mine, "[" + e.toPushJson().dump(-1, ' ', false, Json::error_handler_t::replace)) << i;
  }
}

}  // namespace
}  // namespace kep
