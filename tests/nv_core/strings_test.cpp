#include "nv_core/strings.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(CoreStrings, LabelsStreamsAndLenses) {
  const nv::CoreStrings l;
  EXPECT_EQ(l.streamLabel(10), "Stream 10");
  EXPECT_EQ(l.lensLabel(1, "Sub"), "Lens 1 Sub");
  EXPECT_EQ(l.lensLabel(2, "Main"), "Lens 2 Main");
}

TEST(AbsDuration, IsTheMagnitude) {
  EXPECT_EQ(nv::absDuration(std::chrono::duration<double>(-1.5)), std::chrono::duration<double>(1.5));
  EXPECT_EQ(nv::absDuration(0ms), 0ms);
  EXPECT_EQ(nv::absDuration(-250ms), 250ms);
}

}  // namespace
