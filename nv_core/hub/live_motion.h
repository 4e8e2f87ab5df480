#pragma once

// A camera's live motion as the hub reports it to the phone app.

#include <string_view>

namespace nv {

// `unknown`: no subscription, or no state read yet; `active`: motion now; `quiet`: subscribed, no motion.
enum class HubLiveMotion { unknown, active, quiet };

constexpr std::string_view liveMotionName(HubLiveMotion motion) noexcept {
  switch (motion) {
    case HubLiveMotion::active: return "active";
    case HubLiveMotion::quiet: return "quiet";
    case HubLiveMotion::unknown: break;
  }
  return "unknown";
}

}  // namespace nv
