#pragma once

// One camera's motion over an ONVIF PullPoint subscription: `MotionSubscriber.run` opens a session, finds the
// events service, subscribes, pulls, reports each change between motion and no motion, renews shortly before the
// camera's grant runs out (Unsubscribe, then a new subscription; never Renew) and gives the subscription back
// when it is stopped or fails. It never retries on its own: its owner makes a fresh subscriber for every attempt
// and hands it the modes learned so far.

#include "nv_core/onvif/event_channel.h"
#include "nv_core/onvif/events_soap.h"
#include "nv_core/onvif/onvif_session.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace nv {

class Completion;

struct MotionTransition {
  bool active = false;                       // motion began (true) or ended (false)
  std::chrono::system_clock::time_point at;  // the hub's wall clock when the answer showed the change
};

// The camera's device service names no events service.
class NoEventsCapability : public std::runtime_error {
 public:
  NoEventsCapability() : std::runtime_error("this camera advertises no ONVIF events capability") {}
};

// The camera's grant leaves no time for one pull of at least a second.
class SubscriptionTooShort : public std::runtime_error {
 public:
  explicit SubscriptionTooShort(std::chrono::seconds granted)
      : std::runtime_error("the camera granted a " + std::to_string(granted.count()) +
                           "s subscription, too short to pull in") {}
};

inline constexpr const char* kRequestedSubscription = "PT600S";
inline constexpr std::chrono::seconds kAssumedGrant{300};
inline constexpr std::chrono::seconds kStopLimit{2};

// The events service address of the device's GetCapabilities answer. Fails with AppError (authRejected,
// authLockedOut or onvifCapabilityCheckFailed) when the request fails, NoEventsCapability when none is named.
boost::asio::awaitable<std::string> eventsXAddr(OnvifSessionPtr session, std::string host);

// Owned by one caller on one executor. The caller keeps it alive until `run` has returned (and `stop`, when
// called); what `stop` leaves running past its limit owns what it uses.
class MotionSubscriber {
 public:
  MotionSubscriber(std::string host, std::string username, std::string password);
  ~MotionSubscriber();
  MotionSubscriber(const MotionSubscriber&) = delete;
  MotionSubscriber& operator=(const MotionSubscriber&) = delete;

  std::string host;  // the IP, or IP:port when the camera has an ONVIF port set
  std::string username;
  std::string password;
  // What the channels learned per action (true: WS-Addressing). The owner may replace it with its own map so
  // that what was learned outlives this subscriber.
  LearnedModes modes;
  std::chrono::seconds pullCap{5};
  std::function<void()> onSubscribed;  // after every successful CreatePullPointSubscription while not stopped
  std::function<void()> onFirstPull;   // after the first successful PullMessages of every subscription

  // Returns normally only once stopped; any failure ends it with that failure, after the subscription was
  // given back. Called at most once.
  boost::asio::awaitable<void> run(std::function<void(const MotionTransition&)> onTransition);
  // Sets the stopped flag and gives the subscription back, waiting at most 2 s. Never fails.
  boost::asio::awaitable<void> stop();
  bool stopped() const;

  // Starts giving the held subscription back (once) and returns the operation to wait on; none when nothing
  // is held or being given back.
  std::shared_ptr<Completion> giveBack(const boost::asio::any_io_executor& ex);

  struct State;  // what outlives a call: the held subscription and the operations in flight

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nv
