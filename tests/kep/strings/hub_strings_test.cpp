#include "strings/hub_strings.h"

#include <gtest/gtest.h>

#include "nv_core/models/camera_stream.h"

namespace {

TEST(HubStrings, KeepsTheCoreWordingWhereStreamsAreNamed) {
  const nv::CoreStrings& l = kep::hubStrings();
  EXPECT_EQ(&l, &kep::hubStrings());  // one instance for the whole hub
  EXPECT_EQ(l.streamLabel(10), "Stream 10");
  EXPECT_EQ(l.lensLabel(1, "Sub"), "Lens 1 Sub");
  EXPECT_EQ(nv::streamDisplayName(l, 2, nv::StreamRole::sub, std::nullopt), "Lens 2 Sub");
  EXPECT_EQ(nv::streamDisplayName(l, std::nullopt, nv::StreamRole::extra, 3), "Stream 3");
}

}  // namespace
