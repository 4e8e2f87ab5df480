#include "nv_core/onvif/motion_subscriber.h"

#include "nv_core/errors/app_error.h"
#include "nv_core/logging.h"
#include "nv_core/onvif/async_util.h"
#include "nv_core/onvif/onvif_messages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace nv {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// Shared with the Unsubscribe and the stop that may outlive a call.
struct MotionSubscriber::State {
  struct Held {
    std::string address;
    std::shared_ptr<EventChannel> channel;
  };
  bool stopped = false;
  std::optional<Held> subscription;
  std::shared_ptr<Completion> creating;
  std::shared_ptr<Completion> givingBack;
};

namespace {

std::shared_ptr<Completion> giveBackHeld(const std::shared_ptr<MotionSubscriber::State>& state,
                                         const asio::any_io_executor& ex);

}  // namespace

asio::awaitable<std::string> eventsXAddr(OnvifSessionPtr session, std::string host) {
  const std::string shown = session->scrub(host);
  std::optional<DeviceCapabilities> caps;
  std::exception_ptr failure;
  try {
    const SoapAnswer answer = co_await session->callDeviceUnsignedFirst(getCapabilitiesBody());
    caps = readCapabilities(answer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    coreLog("GetCapabilities failed on " + shown + ", events unknown: " + session->scrub(errorText(failure)));
    const auto code = AppError::from(failure).code;
    throw AppError(code == NvErrorCode::authRejected || code == NvErrorCode::authLockedOut
                       ? code
                       : NvErrorCode::onvifCapabilityCheckFailed,
                   shown + ": GetCapabilities");
  }
  const std::string xaddr(text::trim(caps->events));
  if (xaddr.empty()) {
    coreLog(shown + " advertises no ONVIF events XAddr");
    throw NoEventsCapability();
  }
  co_return xaddr;
}

MotionSubscriber::MotionSubscriber(std::string host, std::string username, std::string password)
    : host(std::move(host)),
      username(std::move(username)),
      password(std::move(password)),
      modes(std::make_shared<std::map<std::string, bool>>()),
      state_(std::make_shared<State>()) {}

MotionSubscriber::~MotionSubscriber() = default;

bool MotionSubscriber::stopped() const { return state_->stopped; }

std::shared_ptr<Completion> MotionSubscriber::giveBack(const asio::any_io_executor& ex) {
  return giveBackHeld(state_, ex);
}

namespace {

std::shared_ptr<Completion> giveBackHeld(const std::shared_ptr<MotionSubscriber::State>& state,
                                         const asio::any_io_executor& ex) {
  if (!state->subscription) return state->givingBack;
  auto held = std::move(*state->subscription);
  state->subscription.reset();
  auto done = std::make_shared<Completion>(ex);
  state->givingBack = done;
  asio::co_spawn(
      ex,
      [held = std::move(held), done]() -> asio::awaitable<void> {
        try {
          co_await held.channel->send(EventsSoap::unsubscribe(), held.address, kUnsubscribeAction);
        } catch (...) {
          // Not given back: the camera drops it when the grant runs out.
        }
        done->complete();
      },
      asio::detached);
  return done;
}

asio::awaitable<void> waitFor(std::shared_ptr<Completion> c) {
  if (c) co_await c->wait();
}

}  // namespace

asio::awaitable<void> MotionSubscriber::run(std::function<void(const MotionTransition&)> onTransition) {
  const auto state = state_;
  if (state->stopped) co_return;
  const auto ex = co_await asio::this_coro::executor;
  const OnvifSessionPtr session = co_await connectOnvif(host, username, password);
  const std::string advertised = co_await eventsXAddr(session, host);
  const std::string eventsAddress = rebaseServiceUrl(advertised, session->deviceAddress);
  const auto channel = std::make_shared<EventChannel>(session, host, modes);
  std::optional<bool> lastReported;  // across renewals: a renewal that reads the same state reports nothing

  std::exception_ptr failure;
  try {
    while (!state->stopped) {
      auto creation = std::make_shared<Completion>(ex);
      state->creating = creation;
      std::optional<SoapAnswer> created;
      std::exception_ptr createFailed;
      try {
        const std::string body = EventsSoap::createPullPointSubscription(kRequestedSubscription);
        created = co_await channel->send(body, eventsAddress, kCreatePullPointAction);
      } catch (...) {
        createFailed = std::current_exception();
      }
      std::optional<std::chrono::milliseconds> granted;
      if (created) {
        const auto named = EventsSoap::subscriptionAddress(created->body);
        state->subscription =
            State::Held{rebaseServiceUrl(named.value_or(eventsAddress), session->deviceAddress), channel};
        granted = EventsSoap::grantedDuration(created->body);
      }
      state->creating.reset();
      creation->complete();
      if (createFailed) std::rethrow_exception(createFailed);
      const std::string pullAddress = state->subscription ? state->subscription->address : eventsAddress;
      if (!state->stopped && onSubscribed) onSubscribed();

      const std::chrono::milliseconds grant = granted.value_or(kAssumedGrant);
      const auto slack = std::min<std::chrono::milliseconds>(grant / 5, std::chrono::seconds(45));
      const auto deadline = Steady::now() + grant - slack;
      for (int pulls = 0; !state->stopped; ++pulls) {
        const auto now = Steady::now();
        if (now >= deadline) break;
        const auto wait = std::chrono::floor<std::chrono::seconds>(std::min<Steady::duration>(deadline - now, pullCap));
        if (wait < std::chrono::seconds(1)) {
          if (pulls > 0) break;
          throw SubscriptionTooShort(std::chrono::duration_cast<std::chrono::seconds>(grant));
        }
        const std::string body = EventsSoap::pullMessages(wait);
        const SoapAnswer pulled = co_await channel->send(body, pullAddress, kPullMessagesAction);
        if (state->stopped) break;
        if (pulls == 0 && onFirstPull) onFirstPull();
        const auto motion = EventsSoap::motionState(pulled.body);
        if (!motion) continue;
        if (motion != lastReported && onTransition)
          onTransition(MotionTransition{*motion, std::chrono::system_clock::now()});
        lastReported = motion;
      }
      const auto renewal = giveBackHeld(state, ex);
      co_await waitFor(renewal);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const auto givenBack = giveBackHeld(state, ex);
    co_await waitFor(givenBack);
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> MotionSubscriber::stop() {
  const auto state = state_;
  state->stopped = true;
  const auto creating = state->creating;
  const auto ex = co_await asio::this_coro::executor;
  std::function<asio::awaitable<bool>()> job = [state, creating, ex]() -> asio::awaitable<bool> {
    // A subscription created just now is given back too.
    if (!state->subscription && creating) co_await creating->wait();
    const auto givenBack = giveBackHeld(state, ex);
    co_await waitFor(givenBack);
    co_return true;
  };
  const auto done = co_await withinLimit<bool>(std::move(job), kStopLimit);
  if (!done) {
    coreLog(scrubCameraText(host, password) + ": the event subscription was not given back within " +
            std::to_string(kStopLimit.count()) + "s; the camera drops it within " + std::to_string(10) + " minutes");
  }
}

}  // namespace nv
