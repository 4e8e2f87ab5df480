#pragma once

// The three PullPoint requests the hub sends to a camera's events service and the lenient readers of their
// answers: the granted subscription length, the subscription manager's address and the motion state of pulled
// notifications. The readers never throw; what they cannot find reads as none.

#include <pugixml.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

namespace ns {
inline constexpr const char* wsnBase = "http://docs.oasis-open.org/wsn/b-2";
}  // namespace ns

// The SOAP actions, also the keys of what an EventChannel learns.
inline constexpr const char* kCreatePullPointAction =
    "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest";
inline constexpr const char* kPullMessagesAction =
    "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest";
inline constexpr const char* kUnsubscribeAction =
    "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest";

inline constexpr std::array<std::string_view, 15> kMotionTopicWords{
    "motion", "people",       "person",    "human",         "vehicle",       "car",       "animal",  "pet",
    "face",   "linedetector", "linecross", "fielddetector", "objectsinside", "intrusion", "crossing"};

namespace EventsSoap {

// No filter: the camera delivers every topic.
std::string createPullPointSubscription(std::string_view initialTerminationTime);
// Timeout "PT<whole seconds>S", MessageLimit 20.
std::string pullMessages(std::chrono::seconds timeout);
std::string unsubscribe();

// TerminationTime minus CurrentTime when both read and the difference is positive.
std::optional<std::chrono::milliseconds> grantedDuration(const pugi::xml_node& answer);
// The first element (depth first) whose local name ends with "address" and whose text starts with "http".
std::optional<std::string> subscriptionAddress(const pugi::xml_node& answer);
// The state of the last motion notification that gives one; none leaves the caller's state as it was.
std::optional<bool> motionState(const pugi::xml_node& answer);
bool isMotionTopic(std::string_view text);

}  // namespace EventsSoap

}  // namespace nv
