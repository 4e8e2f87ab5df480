#pragma once

// Telling systemd that the hub is ready, alive and stopping, and the two power actions an admin can ask for
// (restart the hub's service, reboot the machine). Nothing here throws; failures are logged or returned as
// text.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host_platform.h"

namespace kep {

// The notifier. The messages go as datagrams from the hub process itself: systemd's default NotifyAccess=main
// drops what a systemd-notify child would send.
class SdNotify {
 public:
  // Reads NOTIFY_SOCKET now; later changes to the environment have no effect.
  SdNotify();
  // `notifySocket` none or empty: disabled. A leading "@" names an abstract socket.
  explicit SdNotify(std::optional<std::string> notifySocket);

  bool enabled() const noexcept { return !socket_.empty(); }

  // Sends one state text ("READY=1"). Never fails: the first failure is logged, later ones are silent.
  void notify(std::string_view state) noexcept;
  void ready() noexcept { notify("READY=1"); }
  void watchdog() noexcept { notify("WATCHDOG=1"); }
  void stopping() noexcept { notify("STOPPING=1"); }

 private:
  std::string socket_;
  bool failureLogged_ = false;
};

// The 30 s keep-alive while the server is up: each tick yields to the loop once, then sends WATCHDOG=1 only
// when the server is still up.
class SdWatchdog {
 public:
  static constexpr std::chrono::seconds kInterval{30};
  SdWatchdog(boost::asio::any_io_executor executor, SdNotify& notify, std::function<bool()> serverUp,
             std::chrono::milliseconds interval = kInterval);
  ~SdWatchdog();
  SdWatchdog(const SdWatchdog&) = delete;
  SdWatchdog& operator=(const SdWatchdog&) = delete;
  void start();
  void cancel() noexcept;

 private:
  void arm();
  boost::asio::steady_timer timer_;
  SdNotify& notify_;
  std::function<bool()> serverUp_;
  std::chrono::milliseconds interval_;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // guards the posted half of a tick
};

// Restart and reboot. As root, through a transient systemd timer two seconds out (so the answer to the
// request still leaves); otherwise through the "power" root helper.
class PowerOps {
 public:
  // `asRoot` none: asks runsAsRoot(). `stateDir` as RootHelper takes it.
  explicit PowerOps(std::optional<std::string> stateDir = std::nullopt,
                    std::optional<HostPlatform> platform = std::nullopt,
                    std::chrono::milliseconds helperTimeout = std::chrono::seconds(30),
                    std::optional<bool> asRoot = std::nullopt);

  // "reboot" reboots the machine; any other action restarts the hub's service. None when the action was
  // handed over, otherwise the text to show.
  boost::asio::awaitable<std::optional<std::string>> run(std::string action) const;

 private:
  std::optional<std::string> stateDir_;
  HostPlatform platform_;
  std::chrono::milliseconds helperTimeout_;
  std::optional<bool> asRoot_;
};

}  // namespace kep
