/*
 * Follows the ways a hub is claimed and devices are paired: the offer with its code, the setup
 * token with its links, and the stored record of the first claim. A PairingSession holds one offer
 * that a right code, its expiry or too many wrong codes end, and open() starts the next. The token
 * and its links share one use, so redeeming either spends both. Time is passed in or read from a
 * member, and the claim tests work on a real database in a temporary directory.
 */
#include <gtest/gtest.h>

#include "pair/pairing_session.h"
#include "state/device_repository.h"
#include "state/hub_database.h"
#include "state_test_support.h"

namespace {

using namespace std::chrono_literals;
using kep::PairingRefusal;

const kep::PairInstant t0{std::chrono::hours(1000)};

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(kep::constantTimeEquals("", ""));
  EXPECT_TRUE(kep::constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(kep::constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(kep::constantTimeEquals("abc", "abcd"));
  // The lengths are given so that the zero byte is part of the text; a comparison that stopped
  // there would call these equal.
  EXPECT_FALSE(kep::constantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(PairingRefusal, NamesAndMessages) {
  EXPECT_EQ(kep::toString(PairingRefusal::wrongCode), "PairingRefusal.wrongCode");
  EXPECT_EQ(kep::message(PairingRefusal::noOfferOpen), "no pairing is open");
  EXPECT_EQ(kep::message(PairingRefusal::expired), "that code has expired");
  EXPECT_EQ(kep::message(PairingRefusal::wrongCode), "that code does not match");
}

TEST(PairingSession, OfferLivesItsTimeAndAcceptsOneCode) {
  kep::PairingSession s;
  EXPECT_EQ(s.claim("x", t0), PairingRefusal::noOfferOpen);
  EXPECT_FALSE(s.expiresAt());
  const std::string code = s.open(t0);
  EXPECT_EQ(code.size(), 22u);
  EXPECT_EQ(s.currentCode(), code);
  EXPECT_EQ(s.expiresAt(), t0 + 600s);
  EXPECT_EQ(s.claim(code, t0 + 600s), std::nullopt);  // the last instant still counts
  // A successful claim removes the code but leaves expiresAt() as it was, unlike an expiry, which
  // clears both.
  EXPECT_FALSE(s.currentCode());
  EXPECT_EQ(s.expiresAt(), t0 + 600s);
  // One second too late, yet the answer is not expired: the offer was already used, and that is
  // judged first.
  EXPECT_EQ(s.claim(code, t0 + 601s), PairingRefusal::noOfferOpen);

  const std::string second = s.open(t0);
  EXPECT_NE(second, code);
  // One microsecond over the limit. The refusal also closes the offer, so the next claim finds
  // none, even with a time at which the code was still good.
  EXPECT_EQ(s.claim(second, t0 + 600s + 1us), PairingRefusal::expired);
  EXPECT_FALSE(s.expiresAt());
  EXPECT_EQ(s.claim(second, t0), PairingRefusal::noOfferOpen);
}

TEST(PairingSession, FifthWrongCodeShutsOutItsAddressOnly) {
  kep::PairingSession s;
  const std::string code = s.open(t0);
  for (int i = 1; i <= 4; ++i) {
    // A text of the wrong length counts as a wrong try just like one of the right length.
    EXPECT_EQ(s.claim(i == 2 ? "short" : std::string(22, 'x'), t0, "10.0.0.66"), PairingRefusal::wrongCode) << i;
    EXPECT_EQ(s.currentCode(), code) << i;
  }
  // The fifth try is still answered as a wrong code; the shut-out shows from the next claim on.
  EXPECT_EQ(s.claim("", t0, "10.0.0.66"), PairingRefusal::wrongCode);
  // That address finds nothing open any more, even with the right code; the offer stays open for the others.
  EXPECT_EQ(s.claim(code, t0, "10.0.0.66"), PairingRefusal::noOfferOpen);
  EXPECT_EQ(s.currentCode(), code);
  EXPECT_EQ(s.claim("wrong", t0, "10.0.0.7"), PairingRefusal::wrongCode);
  EXPECT_EQ(s.claim(code, t0, "10.0.0.7"), std::nullopt);
  // A new offer starts counting again, for everyone.
  const std::string fresh = s.open(t0);
  // Four wrong codes stay one below the limit. Had the five from the earlier offer been kept, the
  // right code after them would be refused.
  for (int i = 0; i < 4; ++i) s.claim("wrong", t0, "10.0.0.66");
  EXPECT_EQ(s.claim(fresh, t0, "10.0.0.66"), std::nullopt);
}

TEST(PairingSession, WrongCodesOfAllAddressesTogetherCloseTheOffer) {
  // An offer of 600 s, five wrong codes for one address and twelve for all together.
  kep::PairingSession s(600s, 5, 12);
  const std::string code = s.open(t0);
  // Four each from three addresses: the twelfth closes the offer for every address.
  for (int i = 0; i < 11; ++i) {
    // The eleven tries spread as 4, 4 and 3, so no address reaches its own limit of five and what
    // closes the offer below is the total.
    EXPECT_EQ(s.claim("wrong", t0, "10.0.0." + std::to_string(i % 3)), PairingRefusal::wrongCode) << i;
  }
  EXPECT_EQ(s.currentCode(), code);
  // The fourth from this address and the twelfth in all.
  EXPECT_EQ(s.claim("wrong", t0, "10.0.0.2"), PairingRefusal::wrongCode);
  EXPECT_FALSE(s.currentCode());
  EXPECT_FALSE(s.expiresAt());
  EXPECT_EQ(s.claim(code, t0, "10.0.0.9"), PairingRefusal::noOfferOpen);
}

TEST(AdminSetupToken, RedeemsOnceByTokenOrLink) {
  kep::AdminSetupToken t;
  EXPECT_EQ(t.token().size(), 22u);
  const std::string first = t.linkFor("req-0");
  std::vector<std::string> links{first};
  // Eleven links in all, of which the latest ten are kept.
  for (int i = 1; i <= 10; ++i) links.push_back(t.linkFor("req-" + std::to_string(i)));
  EXPECT_EQ(t.redeem(first), std::nullopt);  // pushed out by the eleventh
  EXPECT_FALSE(t.used());
  // A link gives back the request it was made for, and using it spends the token as well.
  EXPECT_EQ(t.redeem(links[5]), "req-5");
  EXPECT_TRUE(t.used());
  EXPECT_EQ(t.redeem(t.token()), std::nullopt);

  kep::AdminSetupToken u("setup-token-value");
  const std::string link = u.linkFor("r");
  // A wrong token spends nothing; the right one works right after.
  EXPECT_EQ(u.redeem("setup-token-valuX"), std::nullopt);
  // The token itself belongs to no request, so success is an empty text, not nullopt.
  EXPECT_EQ(u.redeem("setup-token-value"), "");
  EXPECT_EQ(u.redeem(link), std::nullopt);

  kep::AdminSetupToken v("x");
  const std::string l2 = v.linkFor("r");
  v.spend();
  EXPECT_EQ(v.redeem(l2), std::nullopt);
  EXPECT_EQ(v.redeem("x"), std::nullopt);
}

// The order of the members matters: the directory outlives the database opened in it, and the
// claim refers to the database.
class HubClaimTest : public ::testing::Test {
 protected:
  kep::test::TempDir dir;
  std::unique_ptr<kep::HubDatabase> db = kep::HubDatabase::open(dir.path());
  kep::UtcTime now = *kep::parseDbTime("2026-12-15T08:00:00.000Z");
  kep::HubClaim claim{*db, [this] { return now; }};
};

TEST_F(HubClaimTest, RecordsTheFirstClaimOnce) {
  EXPECT_FALSE(claim.claimedAt());
  EXPECT_FALSE(claim.isClaimed());
  claim.claim();
  EXPECT_EQ(claim.claimedAt(), now);
  // A later time must not replace the first one.
  claim.claim(now + std::chrono::hours(1));
  EXPECT_EQ(claim.claimedAt(), now);
  EXPECT_TRUE(claim.isClaimed());
}

TEST_F(HubClaimTest, BackFillsFromTheEarliestDeviceEvenRevoked) {
  kep::DeviceRepository devices(*db);
  const auto paired = *kep::parseDbTime("2026-01-02T03:04:05.678Z");
  auto d = devices.add("Phone", paired);
  devices.add("Later", paired + std::chrono::hours(5));
  // A revoked device still proves that the hub was claimed, so its pairing time is the one taken.
  devices.revoke(d.device.id);
  EXPECT_TRUE(claim.isClaimed());
  EXPECT_EQ(claim.claimedAt(), paired);
}

TEST_F(HubClaimTest, UnreadableRecordCountsAsNone) {
  // The value does not parse as a time. It is read as no claim instead of an error, and with no
  // devices there is nothing to fill it from.
  db->run("INSERT INTO hub_settings (key, value) VALUES ('hub.claimedAt', 'soon')");
  EXPECT_FALSE(claim.claimedAt());
  EXPECT_FALSE(claim.isClaimed());
}

}  // namespace
