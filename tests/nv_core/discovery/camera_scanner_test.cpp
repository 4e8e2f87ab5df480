/*
 * Checks which addresses a camera sweep would cover and what it keeps when it breaks off. The
 * first tests are pure address arithmetic on networks, host lists and local ranges. The last opens
 * real listeners on loopback port 8899 and runs a sweep whose confirmation throws, and it is
 * skipped if the port is taken.
 */
#include "nv_core/discovery/camera_scanner.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/kep/run_on.h"

namespace nv {
namespace {

TEST(CameraScanner, OwnSubnet) {
  EXPECT_EQ(networkCidr("10.0.200.7", 16), "10.0.0.0/16");
  EXPECT_EQ(networkCidr("10.0.200.7", 0), "0.0.0.0/0");
  EXPECT_EQ(networkCidr("10.0.200.7", 33), std::nullopt);
  EXPECT_EQ(networkCidr("10.0.300.7", 24), std::nullopt);
  const auto wide = ownSubnetHosts("10.0.200.7", 16);
  // A /16 is narrowed to the /20 around the own address: 4096 addresses less network and
  // broadcast. 200 lies in the block of 16 that starts at 192, so the third octet runs from 192 to
  // 207.
  ASSERT_EQ(wide.size(), 4094u);
  EXPECT_EQ(wide.front(), "10.0.192.1");
  EXPECT_EQ(wide.back(), "10.0.207.254");
  const auto none = ownSubnetHosts("192.168.4.9", std::nullopt);
  ASSERT_EQ(none.size(), 254u);
  EXPECT_EQ(none.front(), "192.168.4.1");
  // A prefix above 32 falls back to a /24, just as a missing one does.
  EXPECT_EQ(ownSubnetHosts("192.168.4.9", 40).size(), 254u);
  // The /30 around .9 spans .8 to .11, and its two ends are not hosts.
  EXPECT_EQ(ownSubnetHosts("192.168.4.9", 30), (std::vector<std::string>{"192.168.4.9", "192.168.4.10"}));
  EXPECT_TRUE(ownSubnetHosts("host", 24).empty());
}

TEST(CameraScanner, OnlyLocalRangesAreSwept) {
  // Three octets without a prefix are accepted as well. 172.31 and 100.127 are the last blocks of
  // their ranges; the next list starts just past them with 172.32 and 100.128.
  for (const char* local :
       {"192.168.7", "10.1.2.3/8", "172.31.0.0/20", "169.254.1.0/24", "100.127.255.0/24", "127.0.0.2/31"}) {
    EXPECT_TRUE(isLocalRange(local)) << local;
  }
  for (const char* other :
       {"11.0.0.0/24", "172.32.0.0/24", "100.128.0.0/24", "8.8.8.8/32", "192.169.0.0/24", "not a subnet"}) {
    EXPECT_FALSE(isLocalRange(other)) << other;
  }
}

TEST(CameraScanner, AStoppedSweepKeepsTheBatchesBefore) {
  // One listener on loopback; the second batch's confirmation fails.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io);
  const auto free = [&](const char* address) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(io);
    a.open(boost::asio::ip::tcp::v4());
    a.set_option(boost::asio::socket_base::reuse_address(true));
    // Takes the error code so that a port in use leads to a skip instead of an exception.
    a.bind({boost::asio::ip::make_address(address), 8899}, ec);
    if (ec) return false;
    a.listen();
    // Moved out of the lambda, because the local acceptor would close the port on return.
    listener = std::move(a);
    return true;
  };
  std::vector<std::string> hosts;
  // The open ports are on the first and the last host, so that the two fall into different
  // batches.
  for (int i = 0; i < 66; ++i) hosts.push_back("127.0.3." + std::to_string(i + 1));
  if (!free("127.0.3.1")) GTEST_SKIP() << "127.0.3.1:8899 is taken";
  ConfirmFunction confirm = [](std::string host, int) -> boost::asio::awaitable<std::optional<DiscoveredCamera>> {
    if (host == "127.0.3.66") throw std::runtime_error("confirm broke");
    // The first host is not confirmed but has an open port, so it is still reported, with verified
    // false.
    co_return std::nullopt;
  };
  // The failing host needs an open port too: a second listener there.
  boost::asio::ip::tcp::acceptor second(io);
  second.open(boost::asio::ip::tcp::v4());
  boost::system::error_code ec;
  second.bind({boost::asio::ip::make_address("127.0.3.66"), 8899}, ec);
  if (ec) GTEST_SKIP() << "127.0.3.66:8899 is taken";
  second.listen();
  try {
    (void)kep::test::runOn(io, sweepHosts(confirm, hosts, "127.0.3.2"));
    FAIL() << "the sweep did not stop";
  } catch (const SweepStopped& e) {
    EXPECT_EQ(e.at, "127.0.3.66");
    // Stops here on a wrong size, since the lines below index the first entry.
    ASSERT_EQ(e.found.size(), 1u);
    EXPECT_EQ(e.found[0].ip, "127.0.3.1");
    EXPECT_FALSE(e.found[0].verified);
    EXPECT_EQ(e.found[0].serviceUrl, "http://127.0.3.1/onvif/device_service");
    EXPECT_STREQ(e.what(), "confirm broke");
  }
}

}  // namespace
}  // namespace nv
