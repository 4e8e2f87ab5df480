#pragma once

// The hub's side of the root-side helpers: for the few actions that need root while the hub runs as an
// ordinary user, it writes a request file into <state>/<name>/ and a systemd path unit (nvhub-<name>.path)
// starts a root script that carries it out and writes a result file. One request, one answer, polled, with a
// time limit.
//
// Request: line 1 the request id (microseconds since the epoch in base 36), line 2 the action, then one
// argument per line, ending in a line feed. Result: line 1 the id it answers, then the answer; "ok" means done,
// anything else is a refusal shown to the user as it is.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_platform.h"

namespace kep {

class RootHelper {
 public:
  static constexpr std::chrono::seconds kDiskTimeout{180};
  static constexpr std::chrono::seconds kPowerTimeout{30};
  static constexpr std::chrono::milliseconds kPollInterval{250};

  // `stateDir` none: $NVHUB_STATE_DIR, else /var/lib/nvhub.
  RootHelper(std::string name, std::optional<std::string> stateDir, std::chrono::milliseconds timeout,
             std::optional<HostPlatform> platform = std::nullopt,
             std::chrono::milliseconds pollInterval = kPollInterval);

  static RootHelper disk(std::optional<std::string> stateDir = std::nullopt);
  static RootHelper power(std::optional<std::string> stateDir = std::nullopt);

  // The actions a helper of this name carries out; every other action is refused before any file is written.
  static const std::vector<std::string_view>& actionsOf(std::string_view name);

  // Completes with none when the helper answered "ok", else with the text to show (the helper's refusal, the
  // time-out text, or why the request could not be placed). Never throws for these. Asks of one helper are
  // served one at a time in the order they came, so a second ask never replaces the first one's request.
  boost::asio::awaitable<std::optional<std::string>> ask(std::string action, std::vector<std::string> args) const;

  const std::string& name() const noexcept { return name_; }
  const std::string& stateDir() const noexcept { return stateDir_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  HostPlatform platform() const noexcept { return platform_; }
  // <stateDir>/<name>
  std::string folder() const;

 private:
  std::string name_;
  std::string stateDir_;
  std::chrono::milliseconds timeout_;
  HostPlatform platform_;
  std::chrono::milliseconds poll_;
};

// Base 36 with lower-case digits and letters ("0" for zero).
std::string toBase36(unsigned long long value);

}  // namespace kep
