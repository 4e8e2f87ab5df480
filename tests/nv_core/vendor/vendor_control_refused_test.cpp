#include "nv_core/vendor/vendor_control_refused.h"

#include <gtest/gtest.h>

namespace {

using nv::VendorControlRefused;

TEST(VendorControlRefused, TextFormNamesWhatWasAskedTheCodeAndTheMessage) {
  const VendorControlRefused plain("SetWhiteLed", "the profile carries no verified state body");
  EXPECT_STREQ(plain.what(), "the camera refused SetWhiteLed: the profile carries no verified state body");
  EXPECT_FALSE(plain.code());
  EXPECT_FALSE(plain.sessionEnded());
  EXPECT_FALSE(plain.signInRefused());
  EXPECT_FALSE(plain.notServed());

  const VendorControlRefused coded("Lighting_V2", "the camera rejected the change (HTTP 500)", {.code = 500});
  EXPECT_STREQ(coded.what(), "the camera refused Lighting_V2 (code 500): the camera rejected the change (HTTP 500)");
  EXPECT_EQ(coded.refusedWhat(), "Lighting_V2");
  EXPECT_EQ(coded.message(), "the camera rejected the change (HTTP 500)");
}

TEST(VendorControlRefused, NotServedIsA404ThatIsNoSignInRefusal) {
  EXPECT_TRUE(VendorControlRefused("param.cgi", "not found", {.code = 404}).notServed());
  EXPECT_FALSE(VendorControlRefused("param.cgi", "locked", {.code = 404, .signInRefused = true}).notServed());
  EXPECT_FALSE(VendorControlRefused("param.cgi", "refused", {.code = 401}).notServed());
  const VendorControlRefused locked("Login", "locked",
                                    {.code = 401, .lockedFor = std::chrono::seconds(30), .signInRefused = true});
  EXPECT_EQ(locked.lockedFor(), std::chrono::seconds(30));
}

}  // namespace
