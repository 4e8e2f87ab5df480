#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/connection_shares.h"

namespace {

using kep::ConnectionShares;

std::vector<ConnectionShares::Id> fill(ConnectionShares& s, const std::string& address, int n) {
  std::vector<ConnectionShares::Id> ids;
  for (int i = 0; i < n; ++i) {
    auto a = s.admit(address);
    if (!a) break;
    ids.push_back(a->id);
  }
  return ids;
}

TEST(ConnectionShares, NetworksOfAddresses) {
  EXPECT_EQ(ConnectionShares::networkOf("192.168.1.20"), "192.168.1.0/24");
  EXPECT_EQ(ConnectionShares::networkOf("2001:db8:1:2:aa:bb:cc:dd"), "2001:db8:1:2::/64");
  EXPECT_EQ(ConnectionShares::networkOf("fe80::1%eth0"), "fe80::/64");
  EXPECT_EQ(ConnectionShares::networkOf("not an address"), "not an address");
}

TEST(ConnectionShares, OneAddressAloneMayUseItsWholeNetwork) {
  ConnectionShares s({.total = 64, .loopbackReserve = 8, .perNetwork = 16});
  EXPECT_EQ(fill(s, "10.0.0.5", 20).size(), 16u);
  EXPECT_FALSE(s.admit("10.0.0.5"));
}

TEST(ConnectionShares, AnotherAddressOfAFullNetworkTakesItsShareFromTheHeaviest) {
  ConnectionShares s({.total = 64, .loopbackReserve = 8, .perNetwork = 16});
  const auto flood = fill(s, "10.0.0.5", 16);
  // The phone on the same network is admitted; the flood's newest connection makes room.
  for (int i = 0; i < 8; ++i) {
    auto a = s.admit("10.0.0.9");
    ASSERT_TRUE(a) << i;
    ASSERT_TRUE(a->evicted) << i;
    EXPECT_EQ(*a->evicted, flood[15 - i]);
  }
  // Half each now: neither may take more while the network is full.
  EXPECT_FALSE(s.admit("10.0.0.9"));
  EXPECT_FALSE(s.admit("10.0.0.5"));
  EXPECT_EQ(s.countFrom("10.0.0.5"), 8u);
  EXPECT_EQ(s.countFrom("10.0.0.9"), 8u);
  // An evicted place is given back once only.
  s.release(flood[15]);
  EXPECT_EQ(s.count(), 16u);
}

TEST(ConnectionShares, TwentyAddressesOfOneNeighbourLeaveRoomForAnother) {
  ConnectionShares s({.total = 256 + 32, .loopbackReserve = 32, .perNetwork = 64});
  for (int n = 1; n <= 20; ++n) fill(s, "10.0.1." + std::to_string(n), 30);
  EXPECT_EQ(s.count(), 64u);  // their network's part, not the pool
  EXPECT_EQ(fill(s, "10.0.2.1", 64).size(), 64u);
  // Four networks fill the pool; a fifth takes a fair part from the heaviest.
  fill(s, "10.0.3.1", 64);
  fill(s, "10.0.4.1", 64);
  auto a = s.admit("10.0.5.1");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->evicted);
  EXPECT_EQ(s.count(), 256u);
  // The hub's own machine keeps its reserve whatever the others hold.
  EXPECT_EQ(fill(s, "127.0.0.1", 40).size(), 32u);
  EXPECT_EQ(s.count(), 288u);
  EXPECT_FALSE(s.admit("::1"));
}

TEST(ConnectionShares, ReleasingGivesThePlaceBack) {
  ConnectionShares s({.total = 16, .loopbackReserve = 4, .perNetwork = 4});
  auto ids = fill(s, "fd00::1", 4);
  EXPECT_FALSE(s.admit("fd00::1"));
  s.release(ids[0]);
  EXPECT_TRUE(s.admit("fd00::1"));
  s.release(999);  // unknown: nothing happens
  EXPECT_EQ(s.count(), 4u);
}

}  // namespace
