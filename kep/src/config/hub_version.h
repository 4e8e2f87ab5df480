#pragma once

#include <string_view>

namespace kep {

// The version this build of the hub reports everywhere (health, mDNS, backups, --version).
inline constexpr std::string_view kHubVersion = "0.12.6";

}  // namespace kep
