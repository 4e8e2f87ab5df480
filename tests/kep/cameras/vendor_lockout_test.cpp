#include "cameras/vendor_lockout.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kep {
namespace {

class VendorLockoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VendorLockout::reset();
    VendorLockout::setClock([this] { return now; });
  }
  void TearDown() override {
    VendorLockout::reset();
    VendorLockout::setClock({});
  }
  VendorLockout::TimePoint now{std::chrono::hours(1000)};
};

TEST(LockoutHostKey, TakesTheHostOfAddressesAndUrls) {
  struct Case {
    const char* text;
    const char* host;
  } cases[] = {
      {"192.168.1.20:8000", "192.168.1.20"},
      {"192.168.1.20", "192.168.1.20"},
      {"http://Cam.local:8080/cgi-bin/api", "Cam.local"},
      {"http://admin:pw@10.0.0.5/", "10.0.0.5"},
      {"[fe80::1]:80", "fe80::1"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lockoutHostKey(c.text), c.host) << c.text;
}

TEST_F(VendorLockoutTest, OneLockHoldsEveryPortOfTheHostWhateverTheCase) {
  VendorLockout::lock("Cam.Local:8000");
  EXPECT_EQ(VendorLockout::remaining("cam.local"), 30s);
  EXPECT_EQ(VendorLockout::remaining("http://CAM.local:80/x"), 30s);
  EXPECT_FALSE(VendorLockout::remaining("other.local"));
}

TEST_F(VendorLockoutTest, ALockIsLengthenedButNeverShortened) {
  VendorLockout::lock("10.0.0.5", 300s);
  VendorLockout::lock("10.0.0.5", 10s);
  EXPECT_EQ(VendorLockout::remaining("10.0.0.5"), 300s);
  VendorLockout::lock("10.0.0.6", 10s);
  VendorLockout::lock("10.0.0.6", 300s);
  EXPECT_EQ(VendorLockout::remaining("10.0.0.6"), 300s);
}

TEST_F(VendorLockoutTest, AnEndedLockIsDroppedAndClearSaysSo) {
  VendorLockout::lock("10.0.0.5", 10s);
  now += 9999ms;
  EXPECT_EQ(VendorLockout::remaining("10.0.0.5"), 1ms);
  now += 1ms;
  EXPECT_FALSE(VendorLockout::remaining("10.0.0.5"));
  EXPECT_FALSE(VendorLockout::clear("10.0.0.5"));
}

TEST_F(VendorLockoutTest, ClearEndsARunningLock) {
  VendorLockout::lock("10.0.0.5");
  EXPECT_TRUE(VendorLockout::clear("10.0.0.5:554"));
  EXPECT_FALSE(VendorLockout::remaining("10.0.0.5"));
  EXPECT_FALSE(VendorLockout::clear("10.0.0.5"));
}

}  // namespace
}  // namespace kep
