#include "state/device_repository.h"

#include <gtest/gtest.h>

#include <functional>

#include "state/hub_database.h"
#include "state/hub_settings.h"
#include "state_test_support.h"

namespace kep {
namespace {

using namespace std::chrono;

const UtcTime kT0 = UtcTime{sys_days{year{2026} / 12 / 1}} + hours{8};

class DeviceRepositoryTest : public ::testing::Test {
 protected:
  DeviceRepositoryTest()
      : db(HubDatabase::openFile(":memory:")),
        devices(
            *db, [this] { return now; }, [this] { return steady; }) {}

  std::string column(const std::string& sql, const std::string& id) {
    auto st = db->prepare(sql);
    st.bindAll(id);
    if (!st.step()) return "<no row>";
    return st.text(0).value_or("NULL");
  }

  // Moves both clocks on together.
  void advanceTo(UtcTime t) {
    steady += t - now;
    now = t;
  }

  UtcTime now = kT0;
  steady_clock::time_point steady{hours{1000}};
  std::unique_ptr<HubDatabase> db;
  DeviceRepository devices;
};

TEST(DeviceTokens, AreRandomBase64UrlAndStoredOnlyAsSha256) {
  EXPECT_EQ(randomToken(8).size(), 11u);
  const std::string t = randomToken(32);
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(randomToken(32), t);
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(DeviceRepositoryTest, AddIssuesATokenThatOnlyItsHashRemembers) {
  auto issued = devices.add("Kitchen phone", now, std::string("ios"));
  EXPECT_EQ(issued.device.expiresAt, kT0 + days{30});
  EXPECT_EQ(issued.device.firstPairedAt, kT0);
  EXPECT_EQ(column("SELECT token_hash FROM devices WHERE id = ?", issued.device.id), tokenHash(issued.token));
  EXPECT_EQ(column("SELECT role FROM devices WHERE id = ?", issued.device.id), "admin");
  auto stored = devices.byId(issued.device.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, issued.device);
  auto json = stored->toJson().dump();
  EXPECT_EQ(json.find(issued.token), std::string::npos);
  EXPECT_EQ(json.find(tokenHash(issued.token)), std::string::npos);
  EXPECT_EQ(json, "{\"id\":\"" + issued.device.id +
                      "\",\"name\":\"Kitchen phone\",\"role\":\"admin\",\"pairedAt\":\"2026-12-01T08:00:00.000Z\","
                      "\"expiresAt\":\"2026-12-31T08:00:00.000Z\",\"platform\":\"ios\",\"revoked\":false}");
}

TEST_F(DeviceRepositoryTest, TokenLookupStampsLastSeenAndStopsAtExpiry) {
  auto browser = devices.add("Browser", now, std::string("web"));
  EXPECT_EQ(browser.device.expiresAt, kT0 + hours{12});

  advanceTo(kT0 + hours{1});
  auto first = devices.byToken(browser.token);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->lastSeenAt);  // as it was read
  advanceTo(kT0 + hours{2});
  auto second = devices.byToken(browser.token);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lastSeenAt, kT0 + hours{1});

  advanceTo(kT0 + hours{12});  // the expiry itself is already too late
  EXPECT_FALSE(devices.byToken(browser.token));
  EXPECT_EQ(column("SELECT last_seen_at FROM devices WHERE id = ?", browser.device.id), "2026-12-01T10:00:00.000Z");
  EXPECT_EQ(column("SELECT revoked FROM devices WHERE id = ?", browser.device.id), "0");

  EXPECT_FALSE(devices.byToken("not-a-token"));
  EXPECT_FALSE(devices.byToken(""));
}

TEST_F(DeviceRepositoryTest, LastSeenIsWrittenAtMostOnceAMinutePerDevice) {
  auto phone = devices.add("Phone", now, std::string("ios"));
  auto tablet = devices.add("Tablet", now, std::string("ios"));
  const auto lastSeen = [&](const IssuedToken& d) {
    return column("SELECT last_seen_at FROM devices WHERE id = ?", d.device.id);
  };
  advanceTo(kT0 + seconds{1});
  ASSERT_TRUE(devices.byToken(phone.token));
  EXPECT_EQ(lastSeen(phone), "2026-12-01T08:00:01.000Z");
  advanceTo(kT0 + seconds{60});
  ASSERT_TRUE(devices.byToken(phone.token));
  ASSERT_TRUE(devices.byToken(tablet.token));  // another device has its own minute
  EXPECT_EQ(lastSeen(phone), "2026-12-01T08:00:01.000Z");
  EXPECT_EQ(lastSeen(tablet), "2026-12-01T08:01:00.000Z");
  advanceTo(kT0 + seconds{61});
  ASSERT_TRUE(devices.byToken(phone.token));
  EXPECT_EQ(lastSeen(phone), "2026-12-01T08:01:01.000Z");
}

TEST(DeviceLastSeen, ADatabaseLockedElsewhereNeitherFailsNorStallsTheLookup) {
  test::TempDir dir;
  test::LogCapture log;
  auto db = HubDatabase::open(dir.path());
  UtcTime now = kT0;
  DeviceRepository devices(*db, [&] { return now; });
  auto phone = devices.add("Phone", now, std::string("ios"));

  test::RawDb other(dir.path() / "nvhub.db");
  other.exec("BEGIN IMMEDIATE");  // another process holds the write lock
  now = kT0 + minutes{5};
  const auto started = steady_clock::now();
  auto found = devices.byToken(phone.token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Phone");
  EXPECT_LT(steady_clock::now() - started, seconds{4});  // the busy wait is 5 s
  ASSERT_TRUE(devices.byToken(phone.token));
  int lines = 0;
  for (const auto& l : log.lines) lines += l.find("could not record when a device was last seen") != std::string::npos;
  EXPECT_EQ(lines, 1) << log.all();  // paced

  other.exec("ROLLBACK");
  ASSERT_TRUE(devices.byToken(phone.token));  // retried once the lock is gone
  test::RawDb check(dir.path() / "nvhub.db");
  EXPECT_EQ(check.one("SELECT last_seen_at FROM devices"), "2026-12-01T08:05:00.000Z");
}

TEST_F(DeviceRepositoryTest, RepairingOneInstallationRevokesItsEarlierRows) {
  test::LogCapture log;
  auto a = devices.add("Pixel", now, std::string("android"), std::string(" install-1 "));
  auto other = devices.add("Other", now, std::string("android"), std::string("install-2"));
  now += minutes{5};
  auto b = devices.add("Pixel", now, std::string("android"), std::string("install-1"));
  EXPECT_TRUE(log.has("pairing: Pixel replaced 1 earlier row(s) of itself")) << log.all();
  EXPECT_FALSE(devices.byToken(a.token));
  EXPECT_TRUE(devices.byToken(b.token));
  EXPECT_TRUE(devices.byToken(other.token));
  EXPECT_EQ(devices.count(), 2);

  // Too long a key is no key: it revokes nothing.
  const std::string longKey(129, 'k');
  auto c = devices.add("Long", now, std::string("android"), longKey);
  auto d = devices.add("Long", now, std::string("android"), longKey);
  EXPECT_EQ(column("SELECT device_key IS NULL FROM devices WHERE id = ?", c.device.id), "1");
  EXPECT_TRUE(devices.byToken(c.token));
  EXPECT_TRUE(devices.byToken(d.token));
}

TEST(DeviceKey, IsTrimmedAndBounded) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string("  "), std::nullopt},
      {std::string(" k "), "k"},
      {std::string(128, 'x'), std::string(128, 'x')},
      {std::string(129, 'x'), std::nullopt},
      {std::string("\xc3\xa9") + std::string(127, 'x'), std::string("\xc3\xa9") + std::string(127, 'x')}};
  for (const auto& c : cases) EXPECT_EQ(normalizeDeviceKey(c.in), c.out) << c.in.value_or("<none>");
}

TEST_F(DeviceRepositoryTest, RenewWorksForAYearFromTheFirstPairing) {
  auto phone = devices.add("Phone", now, std::string("ios"));
  auto renewed = devices.renew(phone.device.id, kT0 + days{365});
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->device.expiresAt, kT0 + days{395});
  EXPECT_FALSE(devices.byToken(phone.token)) << "the old token stops working at once";
  EXPECT_TRUE(devices.byToken(renewed->token));
  EXPECT_FALSE(devices.renew(phone.device.id, kT0 + days{365} + microseconds{1}));

  auto browser = devices.add("Browser", now, std::string("web"));
  EXPECT_FALSE(devices.renew(browser.device.id, now));
  EXPECT_FALSE(devices.renew("unknown", now));
  devices.revoke(phone.device.id);
  EXPECT_FALSE(devices.renew(phone.device.id, now));
}

TEST_F(DeviceRepositoryTest, RenewWithoutFirstPairingCountsFromThePairing) {
  db->run("INSERT INTO devices (id, name, role, token_hash, paired_at) VALUES ('old', 'Old', 'admin', 'h', ?)",
          formatDbTime(kT0));
  EXPECT_TRUE(devices.renew("old", kT0 + days{365}));
  EXPECT_FALSE(devices.renew("old", kT0 + days{366}));
}

TEST(PairedDeviceRules, RenewDueFromOneDayAfterIssue) {
  PairedDevice phone;
  phone.platform = "ios";
  phone.expiresAt = kT0 + days{30};
  EXPECT_FALSE(phone.renewDue(kT0 + hours{23}));
  EXPECT_TRUE(phone.renewDue(kT0 + days{1}));
  PairedDevice browser = phone;
  browser.platform = "web";
  EXPECT_FALSE(browser.renewDue(kT0 + days{10}));
  PairedDevice noExpiry;
  EXPECT_FALSE(noExpiry.renewDue(kT0));
  EXPECT_FALSE(noExpiry.isExpired(kT0 + days{10000}));
}

TEST_F(DeviceRepositoryTest, RenameTrimsRefusesBlankAndKeepsPlatform) {
  auto phone = devices.add("Phone", now, std::string("ios"));
  EXPECT_FALSE(devices.rename(phone.device.id, "   "));
  EXPECT_EQ(devices.byId(phone.device.id)->name, "Phone");
  auto renamed = devices.rename(phone.device.id, "  Hall phone ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Hall phone");
  EXPECT_EQ(renamed->platform, "ios");
  EXPECT_EQ(devices.rename(phone.device.id, "Hall", std::string("android"))->platform, "android");
  devices.revoke(phone.device.id);
  EXPECT_FALSE(devices.rename(phone.device.id, "Ghost"));
}

TEST_F(DeviceRepositoryTest, RevokeListAndCount) {
  auto a = devices.add("A", now);
  now += minutes{1};
  auto b = devices.add("B", now);
  now += minutes{1};
  auto c = devices.add("C", now);
  EXPECT_TRUE(devices.revoke(b.device.id));
  EXPECT_FALSE(devices.revoke(b.device.id));
  EXPECT_FALSE(devices.revoke("unknown"));
  auto names = [](const std::vector<PairedDevice>& list) {
    std::string out;
    for (const auto& d : list) out += d.name;
    return out;
  };
  EXPECT_EQ(names(devices.list()), "CA");
  EXPECT_EQ(names(devices.list(true)), "CBA");
  EXPECT_EQ(devices.count(), 2);
  EXPECT_TRUE(devices.byId(b.device.id)->revoked);
}

TEST_F(DeviceRepositoryTest, CapBrowserSessionsShortensOnlyLongerOnes) {
  auto shortOne = devices.add("Short", now, std::string("web"));
  auto longOne = devices.add("Long", now, std::string("web"));
  auto phone = devices.add("Phone", now, std::string("ios"));
  db->run("UPDATE devices SET expires_at = ? WHERE id = ?", formatDbTime(kT0 + hours{2}), shortOne.device.id);
  db->run("UPDATE devices SET expires_at = ? WHERE id = ?", formatDbTime(kT0 + hours{20}), longOne.device.id);
  db->run(
      "INSERT INTO devices (id, name, role, platform, token_hash, paired_at) VALUES "
      "('open', 'Open', 'admin', 'web', 'h', ?)",
      formatDbTime(kT0));
  EXPECT_EQ(devices.capBrowserSessions(), 2);
  EXPECT_EQ(devices.byId(shortOne.device.id)->expiresAt, kT0 + hours{2});
  EXPECT_EQ(devices.byId(longOne.device.id)->expiresAt, kT0 + hours{12});
  EXPECT_EQ(devices.byId("open")->expiresAt, kT0 + hours{12});
  EXPECT_EQ(devices.byId(phone.device.id)->expiresAt, kT0 + days{30});
}

TEST_F(DeviceRepositoryTest, DamagedTimesFailTheReadInsteadOfNeverExpiring) {
  auto phone = devices.add("Phone", now, std::string("ios"));
  db->run("UPDATE devices SET expires_at = 'soon' WHERE id = ?", phone.device.id);
  EXPECT_THROW(devices.byToken(phone.token), std::runtime_error);
  db->run("UPDATE devices SET expires_at = NULL, paired_at = 'yesterday' WHERE id = ?", phone.device.id);
  EXPECT_THROW(devices.byId(phone.device.id), std::runtime_error);
}

// Lookups are kept between requests, so every change to a device must show at the very next one: through this
// hub's own connection, and through another process's (on a file, where the write-ahead log is watched).
TEST(DeviceTokenLookups, FollowEveryChangeAtTheNextLookup) {
  test::TempDir dir;
  auto db = HubDatabase::open(dir.path());
  UtcTime now = kT0;
  DeviceRepository devices(*db, [&] { return now; });
  test::RawDb other(dir.path() / "nvhub.db");
  using Change = std::function<void(const PairedDevice&)>;
  const auto elsewhere = [&](const std::string& set) {
    return [&other, set](const PairedDevice& d) { other.exec(set + " WHERE id = '" + d.id + "'"); };
  };
  struct Case {
    const char* what;
    Change change;
    std::optional<std::string> name;  // none: the token is refused
  };
  const Case cases[] = {
      {"revoked here", [&](const PairedDevice& d) { devices.revoke(d.id); }, std::nullopt},
      {"renamed here", [&](const PairedDevice& d) { devices.rename(d.id, "Here"); }, "Here"},
      {"revoked elsewhere", elsewhere("UPDATE devices SET revoked = 1"), std::nullopt},
      {"expired elsewhere", elsewhere("UPDATE devices SET expires_at = '2020-01-01T00:00:00.000Z'"), std::nullopt},
      {"deleted elsewhere", elsewhere("DELETE FROM devices"), std::nullopt},
      {"renamed elsewhere", elsewhere("UPDATE devices SET name = 'There'"), "There"},
      {"new token elsewhere", elsewhere("UPDATE devices SET token_hash = 'other'"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto issued = devices.add("Phone", now, std::string("ios"));
    ASSERT_TRUE(devices.byToken(issued.token)) << c.what;
    ASSERT_TRUE(devices.byToken(issued.token)) << c.what;  // now answered from what is kept
    c.change(issued.device);
    const auto found = devices.byToken(issued.token);
    EXPECT_EQ(found.has_value(), c.name.has_value()) << c.what;
    if (found && c.name) {
      EXPECT_EQ(found->name, *c.name) << c.what;
    }
  }

  // A renewed token replaces the old one at once.
  const auto phone = devices.add("Renewing", now, std::string("ios"));
  ASSERT_TRUE(devices.byToken(phone.token));
  const auto renewed = devices.renew(phone.device.id, now);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(devices.byToken(phone.token));
  EXPECT_TRUE(devices.byToken(renewed->token));
}

// The count is kept between changes too (health asks it on every request): each change shows at the next count.
TEST(DeviceCount, FollowsEveryChangeAtTheNextCount) {
  test::TempDir dir;
  auto db = HubDatabase::open(dir.path());
  DeviceRepository devices(*db, [] { return kT0; });
  test::RawDb other(dir.path() / "nvhub.db");
  EXPECT_EQ(devices.count(), 0);
  const auto phone = devices.add("Phone", kT0, std::string("ios"));
  EXPECT_EQ(devices.count(), 1);
  const auto tablet = devices.add("Tablet", kT0, std::string("android"));
  EXPECT_EQ(devices.count(), 2);
  EXPECT_EQ(devices.count(), 2);  // answered from what is kept
  other.exec("UPDATE devices SET revoked = 1 WHERE id = '" + tablet.device.id + "'");
  EXPECT_EQ(devices.count(), 1);
  ASSERT_TRUE(devices.revoke(phone.device.id));
  EXPECT_EQ(devices.count(), 0);
  other.exec("UPDATE devices SET revoked = 0");
  EXPECT_EQ(devices.count(), 2);
}

// Settings are kept between changes as well: a write here or by another process shows at the next read.
TEST(HubSettingsKept, FollowEveryChangeAtTheNextRead) {
  test::TempDir dir;
  auto db = HubDatabase::open(dir.path());
  test::RawDb other(dir.path() / "nvhub.db");
  EXPECT_FALSE(readHubSetting(*db, "tv_language"));
  writeHubSetting(*db, "tv_language", std::string("de"));
  EXPECT_EQ(readHubSetting(*db, "tv_language"), "de");
  EXPECT_EQ(readHubSetting(*db, "tv_language"), "de");  // answered from what is kept
  other.exec("UPDATE hub_settings SET value = 'fr' WHERE key = 'tv_language'");
  EXPECT_EQ(readHubSetting(*db, "tv_language"), "fr");
  other.exec("DELETE FROM hub_settings");
  EXPECT_FALSE(readHubSetting(*db, "tv_language"));
  writeHubSetting(*db, "tv_language", std::string("es"));
  EXPECT_EQ(readHubSetting(*db, "tv_language"), "es");
  writeHubSetting(*db, "tv_language", std::nullopt);
  EXPECT_FALSE(readHubSetting(*db, "tv_language"));
  // A value read inside a transaction that is then rolled back is not what the next read answers.
  writeHubSetting(*db, "tv_language", std::string("en"));
  EXPECT_EQ(readHubSetting(*db, "tv_language"), "en");
  db->run("BEGIN");
  writeHubSetting(*db, "tv_language", std::string("pt"));
  EXPECT_EQ(readHubSetting(*db, "tv_language"), "pt");
  db->run("ROLLBACK");
  EXPECT_EQ(readHubSetting(*db, "tv_language"), "en");
}

TEST_F(DeviceRepositoryTest, ARevocationInAnInMemoryDatabaseShowsAtTheNextLookup) {
  auto phone = devices.add("Phone", now, std::string("ios"));
  ASSERT_TRUE(devices.byToken(phone.token));
  ASSERT_TRUE(devices.byToken(phone.token));
  db->run("UPDATE devices SET revoked = 1 WHERE id = ?", phone.device.id);
  EXPECT_FALSE(devices.byToken(phone.token));
}

}  // namespace
}  // namespace kep
