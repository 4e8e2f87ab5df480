#pragma once
// The sign-in routes under /api/v1/login: a browser on the hub's own page signs in by a phone's approval, by a
// one-time admin link or by the browser PIN; paired devices set, show and remove that PIN.

#include <string>
#include <string_view>

#include "routes/login_routes_deps.h"
#include "api/router.h"

namespace kep {

// The group mounted at /api/v1/login; paths it does not know are declined.
GroupHandler loginRouter(LoginApiDeps deps);

// A sign-in name: trimmed, at most 80 characters (never cut inside one), "Browser" when empty.
std::string signInName(std::string_view text);

}  // namespace kep
