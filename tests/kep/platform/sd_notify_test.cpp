/*
 * Checks the systemd notifications over a real Unix datagram socket: a test binds a receiving
 * socket in its own scratch folder, points SdNotify at that path, and reads back the queued
 * datagrams. The socket has to be bound before the first send, or the send fails. The fixture
 * diverts the core log into a list, so a test can also assert what was logged, or that nothing
 * was.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nv_core/logging.h"
#include "platform/service_manager.h"
#include "scratch_dir.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;

// The service manager's side: a bound datagram socket that collects what arrives.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    // Non-blocking, so received() stops when the queue is empty instead of waiting for another
    // datagram.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is left alone, so the copied path stays terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
  }
  ~NotifySocket() { ::close(fd_); }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof(buf), 0)) > 0) out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class SdNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::setCoreLog([this](std::string_view l) { logged.emplace_back(l); });
  }
  // The sink captures the fixture, so it is replaced before the fixture is destroyed.
  void TearDown() override { nv::setCoreLog({}); }
  testing::ScratchDir dir;
  std::vector<std::string> logged;
};

TEST_F(SdNotifyTest, SendsTheStatesAsDatagrams) {
  NotifySocket sock(dir.str() + "/notify");
  SdNotify n(dir.str() + "/notify");
  EXPECT_TRUE(n.enabled());
  n.ready();
  n.watchdog();
  n.stopping();
  EXPECT_THAT(sock.received(), ElementsAre("READY=1", "WATCHDOG=1", "STOPPING=1"));
  EXPECT_TRUE(logged.empty());
}

TEST_F(SdNotifyTest, UnsetOrEmptyIsDisabledAndSilent) {
  for (auto value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SdNotify n(value);
    EXPECT_FALSE(n.enabled());
    n.ready();
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(SdNotifyTest, AFailureIsLoggedOnceForTheProcess) {
  // No socket is bound at this path, so the sends fail; three attempts must yield a single log
  // line.
  SdNotify n(dir.str() + "/nobody-listens");
  n.ready();
  n.watchdog();
  n.watchdog();
  EXPECT_THAT(logged, ElementsAre("sd_notify: systemd-notify failed (No such file or directory); readiness and "
                                  "watchdog messages are not reaching systemd"));
}

TEST_F(SdNotifyTest, WatchdogTicksWhileTheServerIsUp) {
  NotifySocket sock(dir.str() + "/notify");
  SdNotify n(dir.str() + "/notify");
  boost::asio::io_context io;
  bool up = true;
  SdWatchdog dog(
      io.get_executor(), n, [&] { return up; }, 40ms);
  dog.start();
  boost::asio::steady_timer down(io, 300ms), end(io, 500ms);
  down.async_wait([&](auto) { up = false; });
  // Cancelling the watchdog leaves the context without work, which lets run() return.
  end.async_wait([&](auto) { dog.cancel(); });
  io.run();
  auto got = sock.received();
  // At least two ticks in 300 ms on any machine, none after the server went down.
  EXPECT_GE(got.size(), 2u);
  // 300 ms holds seven whole steps of 40 ms, so eight leaves one to spare.
  EXPECT_LE(got.size(), 8u);
  EXPECT_THAT(got, Each(std::string("WATCHDOG=1")));
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace kep
