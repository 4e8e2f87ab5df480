#include "nv_core/logging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CoreLog, DropsLinesUntilASinkIsSetThenForwardsThemUnchanged) {
  nv::setCoreLog({});
  nv::coreLog("before the hub log exists");  // must not fail

  std::vector<std::string> seen;
  nv::setCoreLog([&](std::string_view line) { seen.emplace_back(line); });
  nv::coreLog("[clock] camera clock in step");
  nv::setCoreLog({});
  nv::coreLog("after");

  EXPECT_EQ(seen, std::vector<std::string>{"[clock] camera clock in step"});
}

TEST(CoreLog, ASinkThatThrowsDoesNotReachTheCaller) {
  nv::setCoreLog([](std::string_view) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(nv::coreLog("line"));
  nv::setCoreLog({});
}

}  // namespace
