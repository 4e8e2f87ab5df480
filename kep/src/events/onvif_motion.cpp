/*
 * Adapts nv::MotionSubscriber to the interface that a motion watch drives, one adapter for each
 * spec given to the factory. run passes callbacks on, cuts transition times to microseconds and
 * turns NoEventsCapability into NoOnvifEvents, the type that ends a watch for good; other
 * exceptions pass through unchanged.
 */
#include "events/onvif_motion.h"

#include "nv_core/onvif/motion_subscriber.h"

namespace kep {

namespace {

class OnvifWatchSubscriber : public WatchSubscriber {
 public:
  explicit OnvifWatchSubscriber(SubscriberSpec spec)
      : subscriber_(std::move(spec.host), std::move(spec.username), std::move(spec.password)) {
    subscriber_.modes = std::move(spec.modes);
  }

  boost::asio::awaitable<void> run(std::function<void(MotionTransition)> onTransition) override {
    // The outer callbacks are looked up when they fire, so an empty one is skipped. Capturing this
    // means the adapter must outlive the run.
    subscriber_.onSubscribed = [this] {
      if (onSubscribed) onSubscribed();
    };
    subscriber_.onFirstPull = [this] {
      if (onFirstPull) onFirstPull();
    };
    // Named before the co_await: GCC 12 mishandles a temporary in its arguments.
    std::function<void(const nv::MotionTransition&)> forward = [onTransition](const nv::MotionTransition& t) {
      onTransition(MotionTransition{t.active, std::chrono::time_point_cast<std::chrono::microseconds>(t.at)});
    };
    bool noEvents = false;
    try {
      co_await subscriber_.run(std::move(forward));
    } catch (const nv::NoEventsCapability&) {
      noEvents = true;
    }
    if (noEvents) throw NoOnvifEvents();
  }

  boost::asio::awaitable<void> stop() override { co_await subscriber_.stop(); }

 private:
  nv::MotionSubscriber subscriber_;
};

}  // namespace

SubscriberFactory onvifSubscriberFactory() {
  return [](SubscriberSpec spec) -> std::shared_ptr<WatchSubscriber> {
    return std::make_shared<OnvifWatchSubscriber>(std::move(spec));
  };
}

}  // namespace kep
