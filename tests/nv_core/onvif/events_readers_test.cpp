/*
 * Checks the event request bodies and the reading of the answers: how long a subscription was
 * granted, which address to pull from, and whether there is motion. The builders nest: item makes
 * one data item, notification wraps items in a message under a topic, and stateOf puts messages
 * into a pull answer and passes it to motionState. That result has three values, with nullopt when
 * no message settles the question.
 */
#include "nv_core/onvif/events_soap.h"

#include <gtest/gtest.h>

#include <string>

namespace nv {
namespace {

pugi::xml_document parsed(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  return doc;
}

// prefix goes on the notification elements only; the inner tt elements keep theirs. An undeclared
// prefix such as b2: still loads because pugixml does not resolve namespaces. The source item
// comes before the data and must not be mistaken for a state.
std::string notification(const std::string& topic, const std::string& items, const std::string& prefix = "wsnt:") {
  return "<" + prefix + "NotificationMessage><" + prefix + "Topic Dialect=\"d\">" + topic + "</" + prefix + "Topic><" +
         prefix +
         "Message><tt:Message><tt:Source><tt:SimpleItem Name=\"VideoSourceConfigurationToken\" "
         "Value=\"vs1\"/></tt:Source><tt:Data>" +
         items + "</tt:Data></tt:Message></" + prefix + "Message></" + prefix + "NotificationMessage>";
}

std::optional<bool> stateOf(const std::string& messages) {
  const auto doc = parsed(
      "<tev:PullMessagesResponse xmlns:tev=\"e\" xmlns:wsnt=\"n\" xmlns:tt=\"t\">"
      "<tev:CurrentTime>2024-01-01T00:00:00Z</tev:CurrentTime>" +
      messages + "</tev:PullMessagesResponse>");
  return EventsSoap::motionState(doc);
}

std::string item(const std::string& name, const std::string& value) {
  return "<tt:SimpleItem Name=\"" + name + "\" Value=\"" + value + "\"/>";
}

const std::string kMotion = "tns1:RuleEngine/CellMotionDetector/Motion";

TEST(EventsSoap, Bodies) {
  EXPECT_EQ(EventsSoap::createPullPointSubscription("PT600S"),
            "<CreatePullPointSubscription xmlns=\"http://www.onvif.org/ver10/events/wsdl\"><InitialTerminationTime>"
            "PT600S</InitialTerminationTime></CreatePullPointSubscription>");
  // The timeout is written as an ISO 8601 duration, so three seconds become PT3S.
  EXPECT_EQ(EventsSoap::pullMessages(std::chrono::seconds(3)),
            "<PullMessages xmlns=\"http://www.onvif.org/ver10/events/wsdl\"><Timeout>PT3S</Timeout><MessageLimit>20"
            "</MessageLimit></PullMessages>");
  EXPECT_EQ(EventsSoap::unsubscribe(), "<Unsubscribe xmlns=\"http://docs.oasis-open.org/wsn/b-2\"/>");
}

TEST(EventsSoap, GrantedDuration) {
  // The duration is the termination time minus the current time, both from the camera's answer, so
  // a camera clock that runs wrong does not distort it. In the last case 02:00 at +02:00 is
  // midnight UTC, which leaves 4.5 seconds.
  const auto granted = [](const std::string& inner) {
    return EventsSoap::grantedDuration(parsed("<r xmlns:wsnt=\"n\">" + inner + "</r>"));
  };
  EXPECT_EQ(granted("<wsnt:CurrentTime>2024-01-01T00:00:00Z</wsnt:CurrentTime>"
                    "<wsnt:TerminationTime> 2024-01-01T00:01:00Z </wsnt:TerminationTime>"),
            std::chrono::seconds(60));
  // An end before the start gives no duration, not minus 60 seconds.
  EXPECT_EQ(granted("<wsnt:CurrentTime>2024-01-01T00:01:00Z</wsnt:CurrentTime>"
                    "<wsnt:TerminationTime>2024-01-01T00:00:00Z</wsnt:TerminationTime>"),
            std::nullopt);
  // Without the camera's current time there is nothing to subtract from, and the local clock does
  // not stand in.
  EXPECT_EQ(granted("<wsnt:TerminationTime>2024-01-01T00:01:00Z</wsnt:TerminationTime>"), std::nullopt);
  // An unreadable later value keeps the earlier one; an offset is folded into UTC.
  EXPECT_EQ(granted("<a><CurrentTime>2024-01-01T02:00:00+02:00</CurrentTime></a><CurrentTime>soon</CurrentTime>"
                    "<TerminationTime>2024-01-01T00:00:04.5Z</TerminationTime>"),
            std::chrono::milliseconds(4500));
}

TEST(EventsSoap, SubscriptionAddress) {
  const auto address = [](const std::string& inner) { return EventsSoap::subscriptionAddress(parsed(inner)); };
  // The urn address is passed over although it sits in the SubscriptionReference, and the later
  // http one is taken, trimmed.
  EXPECT_EQ(address("<r xmlns:wsa=\"a\"><SubscriptionReference><wsa:Address>urn:uuid:1</wsa:Address>"
                    "</SubscriptionReference><x><wsa:Address> http://10.0.0.5/pull?i=1 </wsa:Address></x></r>"),
            "http://10.0.0.5/pull?i=1");
  EXPECT_EQ(address("<r><Address>ftp://h</Address></r>"), std::nullopt);
}

TEST(EventsSoap, MotionTopics) {
  // Object, line crossing and person detection count as motion too, not just the cell motion
  // detector.
  for (const char* topic : {kMotion.c_str(), "tns1:RuleEngine/FieldDetector/ObjectsInside",
                            "tns1:RuleEngine/LineDetector/Crossed", "tns1:VideoAnalytics/PersonDetect"}) {
    EXPECT_TRUE(EventsSoap::isMotionTopic(topic)) << topic;
  }
  EXPECT_FALSE(EventsSoap::isMotionTopic("tns1:VideoSource/GlobalSceneChange/ImagingService"));
}

TEST(EventsSoap, MotionState) {
  // what is streamed on failure, since the loop would otherwise not tell which case broke.
  struct Case {
    const char* what;
    std::string messages;
    std::optional<bool> state;
  };
  // A message must pass the topic filter before its items count, and only the exact words true and
  // false are values. Within a message, IsMotion, State or LogicalState beats other names whatever
  // the order: Enabled false followed by LogicalState true gives true. Across messages a later
  // motion message replaces the earlier result.
  const Case cases[] = {
      {"IsMotion true", notification(kMotion, item("IsMotion", "true")), true},
      {"State false", notification(kMotion, item("State", "false")), false},
      {"any prefix and namespace on Topic", notification(kMotion, item("IsMotion", "true"), "b2:"), true},
      {"no prefix at all", notification(kMotion, item("IsMotion", "true"), ""), true},
      {"the last motion message wins",
       notification(kMotion, item("IsMotion", "true")) + notification(kMotion, item("IsMotion", "false")), false},
      {"not a motion topic", notification("tns1:VideoSource/GlobalSceneChange", item("State", "true")), std::nullopt},
      {"True is no boolean", notification(kMotion, item("IsMotion", "True")), std::nullopt},
      {"1 is no boolean", notification(kMotion, item("IsMotion", "1")), std::nullopt},
      {"a deciding item wins over an earlier other one",
       notification(kMotion, item("Enabled", "false") + item("LogicalState", "true")), true},
      {"another name counts only when nothing was found",
       notification(kMotion, item("IsMotion", "true") + item("Other", "false")), true},
      {"another name alone", notification(kMotion, item("Enabled", "true")), true},
      {"a non-motion message after a motion one leaves it",
       notification(kMotion, item("IsMotion", "true")) +
           notification("tns1:Device/Trigger/DigitalInput", item("LogicalState", "false")),
       true},
      {"no messages (a pull that timed out)", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stateOf(c.messages), c.state) << c.what;
}

}  // namespace
}  // namespace nv
