/*
 * Sends state messages to systemd's notify socket, keeps the watchdog fed from the event loop, and
 * hands restart and reboot over to systemd-run or the root helper. The watchdog re-arms its timer
 * after each tick and sends through the notifier, which it holds by reference, so the notifier
 * must outlive it. Power actions come back as none or a text to show.
 */
#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nv_core/logging.h"
#include "platform/async_process.h"
#include "platform/root_helper.h"

namespace kep {
namespace asio = boost::asio;

namespace {

std::optional<std::string> environmentSocket() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  if (!v) return std::nullopt;
  return std::string(v);
}

// Sends one datagram; the empty text on success, else the reason.
std::string sendDatagram(const std::string& target, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (target.size() >= sizeof(addr.sun_path)) return "the socket path is too long";
  std::memcpy(addr.sun_path, target.data(), target.size());
  // Only the bytes in use are passed: "/run/a" counts 6 plus its NUL, while "@a" counts exactly 2,
  // because in an abstract name a trailing NUL would be part of the name. The caller must not pass
  // an empty target.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
  if (target.front() == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: no terminating NUL counts
  } else {
    len += 1;
  }
  // Non-blocking, so a full receive queue comes back as an error instead of stalling the event
  // loop.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  int e = errno;
  ::close(fd);
  if (n < 0) return std::strerror(e);
  if (static_cast<std::size_t>(n) != message.size()) return "the message was cut short";
  return {};
}

}  // namespace

SdNotify::SdNotify() : SdNotify(environmentSocket()) {}

SdNotify::SdNotify(std::optional<std::string> notifySocket) : socket_(notifySocket.value_or("")) {}

void SdNotify::notify(std::string_view state) noexcept {
  if (!enabled()) return;
  try {
    auto reason = sendDatagram(socket_, state);
    if (reason.empty() || failureLogged_) return;
    failureLogged_ = true;
    nv::coreLog("sd_notify: systemd-notify failed (" + reason +
                "); readiness and watchdog messages are not reaching systemd");
  } catch (...) {
    // Never fails its caller.
  }
}

SdWatchdog::SdWatchdog(asio::any_io_executor executor, SdNotify& notify, std::function<bool()> serverUp,
                       std::chrono::milliseconds interval)
    : timer_(executor), notify_(notify), serverUp_(std::move(serverUp)), interval_(interval) {}

// A tick already posted cannot be cancelled through the timer. It holds its own reference to the
// flag and reads it before touching any member, so it ends quietly after destruction.
SdWatchdog::~SdWatchdog() {
  *alive_ = false;
  cancel();
}

void SdWatchdog::start() {
  if (running_) return;
  running_ = true;
  arm();
}

void SdWatchdog::cancel() noexcept {
  running_ = false;
  timer_.cancel();
}

void SdWatchdog::arm() {
  timer_.expires_after(interval_);
  timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive || !running_) return;
    // Yield to the loop once, so a stop already queued runs first.
    asio::post(timer_.get_executor(), [this, alive] {
      if (!*alive || !running_) return;
      // Without a callback the server counts as up. While it is down the message is left out but
      // the timer goes on, so messages resume once it is up again.
      if (!serverUp_ || serverUp_()) notify_.watchdog();
      arm();
    });
  });
}

PowerOps::PowerOps(std::optional<std::string> stateDir, std::optional<HostPlatform> platform,
                   std::chrono::milliseconds helperTimeout, std::optional<bool> asRoot)
    : stateDir_(std::move(stateDir)),
      platform_(platform.value_or(kDetectedPlatform)),
      helperTimeout_(helperTimeout),
      asRoot_(asRoot) {}

asio::awaitable<std::optional<std::string>> PowerOps::run(std::string action) const {
  const bool root = asRoot_ ? *asRoot_ : runsAsRoot();
  if (!root) {
    RootHelper helper("power", stateDir_, helperTimeout_, platform_);
    co_return co_await helper.ask(std::move(action), {});
  }
  std::vector<std::string> args{"--on-active=2s", "systemctl"};
  if (action == "reboot") {
    args.push_back("reboot");
  } else {
    args.push_back("restart");
    args.push_back("nvhub");
  }
  try {
    auto r = co_await runProcess("systemd-run", std::move(args), RunOptions{std::chrono::seconds(30)});
    // Exit status 0 means that the timer was set up; the action itself runs two seconds later and
    // its outcome is not seen here.
    if (r.exitCode == 0) co_return std::nullopt;
    auto err = std::string(trimSpace(r.err));
    if (!err.empty()) co_return err;
    co_return "systemd-run exited " + std::to_string(r.exitCode);
  } catch (const ProcessStartError& e) {
    co_return "systemd-run is not available on this host (" + std::string(e.what()) + ")";
  } catch (const ProcessError& e) {
    co_return std::string(e.what());
  }
}

}  // namespace kep
