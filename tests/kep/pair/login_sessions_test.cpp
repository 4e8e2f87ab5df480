/*
 * Takes login requests from request() through approve() to the one collect() that succeeds, and
 * admin links to their single use. The time is passed in with each call, so a test can step past
 * an expiry without waiting. Each test starts with its own empty LoginSessions.
 */
#include <gtest/gtest.h>

#include "pair/login_sessions.h"

namespace {

using namespace std::chrono_literals;
using kep::LoginCollect;

const kep::PairInstant t0{std::chrono::hours(1000)};

TEST(LoginSessions, RequestsAreBoundedAndExpire) {
  kep::LoginSessions s;
  std::vector<kep::LoginRequest> held;
  // Five addresses, one second apart, so the requests expire one by one: the first at t0 + 120 s,
  // the last at t0 + 124 s.
  for (int i = 0; i < 5; ++i)
    held.push_back(*s.request("192.168.1." + std::to_string(10 + i), "Browser", t0 + std::chrono::seconds(i)));
  EXPECT_EQ(held[0].id.size(), 12u);
  EXPECT_EQ(held[0].collectSecret.size(), 32u);
  EXPECT_TRUE(s.approve(held[1].id, t0));
  EXPECT_FALSE(s.request("a", "n", t0 + 10s));  // approved ones still count
  EXPECT_TRUE(s.find(held[0].id, t0 + 119s));
  EXPECT_FALSE(s.find(held[0].id, t0 + 120s));
  // The first request has just expired while the other four still hold theirs, so exactly one
  // place is free.
  EXPECT_TRUE(s.request("a", "n", t0 + 120s));
  EXPECT_FALSE(s.approve("never-issued", t0));
  EXPECT_FALSE(s.approve(held[0].id, t0 + 120s));
}

TEST(LoginSessions, OneAddressHoldsTwoRequestsAndTakesOnePlaceOfFive) {
  kep::LoginSessions s;
  EXPECT_TRUE(s.request("10.0.0.1", "n", t0));
  EXPECT_TRUE(s.request("10.0.0.1", "n", t0));
  EXPECT_FALSE(s.request("10.0.0.1", "n", t0 + 1s));
  EXPECT_EQ(s.heldFrom("10.0.0.1", t0 + 1s), 2u);
  for (int i = 2; i <= 5; ++i) EXPECT_TRUE(s.request("10.0.0." + std::to_string(i), "n", t0)) << i;
  EXPECT_FALSE(s.request("10.0.0.6", "n", t0)) << "five addresses hold requests";
  EXPECT_TRUE(s.request("10.0.0.5", "n", t0)) << "an address that holds one may open its second";
  EXPECT_TRUE(s.request("10.0.0.1", "n", t0 + 120s)) << "expired ones free their address";
}

TEST(LoginSessions, CollectNeedsTheSecretAndTheApproval) {
  kep::LoginSessions s;
  auto r = *s.request("a", "n", t0);
  // A wrong secret gets the same answer as a request that is not there, so it tells nothing about
  // the id.
  EXPECT_EQ(s.collect(r.id, "wrong", t0).state, LoginCollect::gone);
  EXPECT_EQ(s.collect(r.id, r.collectSecret, t0).state, LoginCollect::pending);
  EXPECT_TRUE(s.approve(r.id, t0));
  // Approving twice is no error.
  EXPECT_TRUE(s.approve(r.id, t0));
  // A wrong secret does not use up the approval; the right one still collects below, once.
  EXPECT_EQ(s.collect(r.id, "wrong", t0).state, LoginCollect::gone);
  auto got = s.collect(r.id, r.collectSecret, t0 + 1s);
  ASSERT_EQ(got.state, LoginCollect::approved);
  EXPECT_EQ(got.request->id, r.id);
  EXPECT_EQ(s.collect(r.id, r.collectSecret, t0 + 1s).state, LoginCollect::gone);
  EXPECT_EQ(kep::toString(LoginCollect::pending), "LoginCollect.pending");
}

TEST(LoginSessions, NamesAreCutOnCharacters) {
  kep::LoginSessions s;
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xC3\xA9";  // é
  auto r = *s.request("a", name, t0);
  // Of 200 bytes 160 are kept, which is 80 whole characters of two bytes each.
  EXPECT_EQ(r.name.size(), 160u);
}

TEST(LoginSessions, AdminLinksWorkOnceWithinAMinute) {
  kep::LoginSessions s;
  const std::string a = s.adminLink(t0), b = s.adminLink(t0);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(s.redeemLink(a, t0 + 59s));
  EXPECT_FALSE(s.redeemLink(a, t0 + 59s));
  // This link was never used; its age alone ends it at 60 s.
  EXPECT_FALSE(s.redeemLink(b, t0 + 60s));
  EXPECT_FALSE(s.redeemLink("", t0));
}

}  // namespace
