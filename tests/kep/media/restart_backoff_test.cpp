/*
 * Checks the waits RestartBackoff hands out. Each next() takes how long the last run lasted and
 * returns the delay before the next start, so the calls within a test build on one another.
 */
#include "media/restart_backoff.h"

#include <gtest/gtest.h>

namespace kep {
namespace {

using namespace std::chrono_literals;
using D = RestartBackoff::Duration;

TEST(RestartBackoff, DoublesFromOneSecondUpToTheCap) {
  RestartBackoff b;
  std::vector<D> delays;
  for (int i = 0; i < 7; ++i) delays.push_back(b.next(0s));
  EXPECT_EQ(delays, (std::vector<D>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(b.attempts(), 7);
}

TEST(RestartBackoff, ARunOfStableAfterEndsTheSequenceAndOneJustShorterDoesNot) {
  RestartBackoff b;
  b.next(0s);
  b.next(0s);
  // The third short run: 59.999 s is 1 ms under the 60 s that end the sequence, so the delay still
  // doubles, from 1 s and 2 s to 4 s.
  EXPECT_EQ(b.next(59'999ms), D(4s));
  EXPECT_EQ(b.next(60s), D(1s));
  EXPECT_EQ(b.attempts(), 1);
}

TEST(RestartBackoff, DelayForEdgesAndAFirstLargerThanTheCap) {
  RestartBackoff b;
  EXPECT_EQ(b.delayFor(0), D(1s));
  EXPECT_EQ(b.delayFor(1), D(1s));
  // A huge attempt number has to land on the cap; plain doubling would overflow long before.
  EXPECT_EQ(b.delayFor(1'000'000), D(30s));
  RestartBackoff big({.first = 40s, .cap = 30s});
  // The first delay is not cut to the cap, which applies from the second one on.
  EXPECT_EQ(big.next(0s), D(40s));
  EXPECT_EQ(big.next(0s), D(30s));
}

TEST(RestartBackoff, ResetStartsOver) {
  RestartBackoff b;
  b.next(0s);
  b.next(0s);
  b.reset();
  EXPECT_EQ(b.next(0s), D(1s));
  EXPECT_EQ(b.attempts(), 1);
}

}  // namespace
}  // namespace kep
