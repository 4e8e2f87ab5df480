#include "sync/sync_store.h"

#include <gtest/gtest.h>

#include "state/hub_database.h"
#include "state/recording_repository.h"

namespace kep {
namespace {

using Json = nlohmann::ordered_json;

Json entry(const std::string& key, const std::string& updatedAt, const std::string& note = "n") {
  return Json{{"key", key}, {"value", {{"updatedAt", updatedAt}, {"deviceId", "phone-1"}, {"note", note}}}};
}

class SyncStoreTest : public ::testing::Test {
 protected:
  SyncStoreTest() : db(HubDatabase::openFile(":memory:")), store(*db) {}

  std::string storedUpdatedAt(const std::string& key) {
    auto st = db->prepare("SELECT updated_at FROM sync_kv WHERE key = ?");
    st.bindAll(key);
    return st.step() ? st.text(0).value_or("") : "<no row>";
  }

  std::unique_ptr<HubDatabase> db;
  SyncStore store;
};

TEST_F(SyncStoreTest, BatchOfGoodEntriesRaisesTheRevisionByEach) {
  auto r = store.apply(Json::array({entry("a", "2026-01-01T00:00:00.000Z"), entry("b", "2026-01-01T00:00:00.000Z"),
                                    entry("c", "2026-01-01T00:00:00.000Z")}));
  EXPECT_EQ(r.dump(), R"({"revision":3,"outcomes":{"a":"applied","b":"applied","c":"applied"},"changed":true})");
  EXPECT_EQ(store.revision(), 3);
  auto all = store.since(0)["entries"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].dump(),
            R"({"key":"c","value":{"updatedAt":"2026-01-01T00:00:00.000Z","deviceId":"phone-1","note":"n"},)"
            R"("revision":3})");
  EXPECT_EQ(store.since(2)["entries"].size(), 1u);
}

TEST_F(SyncStoreTest, LaterTimeWinsAndTheStoredOneWinsATie) {
  store.apply(Json::array({entry("k", "2026-01-01T10:00:00.000Z", "first")}));
  auto tie = store.apply(Json::array({entry("k", "2026-01-01T10:00:00.000Z", "second")}));
  EXPECT_EQ(tie["outcomes"]["k"], "stale");
  EXPECT_EQ(tie["changed"], false);
  EXPECT_EQ(tie["revision"], 1);
  auto older = store.apply(Json::array({entry("k", "2026-01-01T09:59:59.999Z", "older")}));
  EXPECT_EQ(older["outcomes"]["k"], "stale");
  auto newer = store.apply(Json::array({entry("k", "2026-01-01T10:00:00.001Z", "newer")}));
  EXPECT_EQ(newer["outcomes"]["k"], "applied");
  EXPECT_EQ(store.since(0)["entries"][0]["value"]["note"], "newer");
  EXPECT_EQ(store.since(0)["entries"][0]["revision"], 2);
}

TEST_F(SyncStoreTest, OffsetsAreComparedAsInstantsAndStoredInUtc) {
  store.apply(Json::array({entry("k", "2026-01-01T10:00:00.000Z")}));
  // 11:30 at +02:00 is 09:30 UTC: older than what is stored.
  EXPECT_EQ(store.apply(Json::array({entry("k", "2026-01-01T11:30:00+02:00")}))["outcomes"]["k"], "stale");
  // 11:30 at -01:00 is 12:30 UTC: newer, although its text sorts lower than some UTC texts.
  EXPECT_EQ(store.apply(Json::array({entry("k", "2026-01-01T11:30:00-01:00")}))["outcomes"]["k"], "applied");
  EXPECT_EQ(storedUpdatedAt("k"), "2026-01-01T12:30:00.000Z");
}

TEST_F(SyncStoreTest, MalformedAndHubOwnedEntriesNeverStopTheBatch) {
  Json noDevice = {{"key", "noDevice"}, {"value", {{"updatedAt", "2026-01-01T00:00:00Z"}}}};
  Json numericTime = {{"key", "numericTime"}, {"value", {{"updatedAt", 17}, {"deviceId", "p"}}}};
  Json badTime = {{"key", "badTime"}, {"value", {{"updatedAt", "yesterday"}, {"deviceId", "p"}}}};
  Json notObject = {{"key", "notObject"}, {"value", "text"}};
  Json numericKey = {{"key", 5}, {"value", Json::object()}};
  Json noKey = {{"value", Json::object()}};
  Json emptyKey = {{"key", ""}, {"value", Json::object()}};
  Json emptyDevice = {{"key", "emptyDevice"}, {"value", {{"updatedAt", "2026-01-01T00:00:00Z"}, {"deviceId", ""}}}};
  auto r = store.apply(
      Json::array({noDevice, numericTime, badTime, notObject, numericKey, noKey, emptyKey,
                   entry("cameras", "2026-01-01T00:00:00Z"), entry("good", "2026-01-01T00:00:00Z"), emptyDevice, 42}));
  EXPECT_EQ(r["outcomes"].dump(),
            R"({"noDevice":"malformed","numericTime":"malformed","badTime":"malformed","notObject":"malformed",)"
            R"("5":"malformed","null":"malformed","":"malformed","cameras":"hubOwned","good":"applied",)"
            R"("emptyDevice":"applied"})");
  EXPECT_EQ(r["revision"], 2);
  EXPECT_EQ(storedUpdatedAt("cameras"), "<no row>");
}

TEST_F(SyncStoreTest, HubOwnedWriteAloneChangesNothing) {
  auto r = store.apply(Json::array({entry("cameras", "2026-01-01T00:00:00Z")}));
  EXPECT_EQ(r.dump(), R"({"revision":0,"outcomes":{"cameras":"hubOwned"},"changed":false})");
  EXPECT_EQ(store.revision(), 0);
}

TEST_F(SyncStoreTest, KeyMetTwiceKeepsItsPlaceAndItsLastOutcome) {
  auto r = store.apply(Json::array(
      {entry("x", "2026-01-01T00:00:00Z"), entry("y", "2026-01-01T00:00:00Z"), entry("x", "2025-01-01T00:00:00Z")}));
  EXPECT_EQ(r["outcomes"].dump(), R"({"x":"stale","y":"applied"})");
  EXPECT_EQ(r["changed"], true);
}

TEST_F(SyncStoreTest, HubOwnedEntriesGoOnlyToDevicesThatAreBehindAndWithoutSecrets) {
  int asked = 0;
  store.setHubOwned([&] {
    ++asked;
    return std::map<std::string, Json>{
        {"cameras", Json::array({{{"name", "Porch"}, {"url", "rtsp://admin:hunter2@192.0.2.1/main"}}})},
        {"empty", nullptr}};
  });
  EXPECT_TRUE(store.since(0)["entries"].empty()) << "revision 0: nothing at all";
  EXPECT_EQ(asked, 0);

  store.apply(Json::array({entry("a", "2026-01-01T00:00:00Z")}));
  store.bump();
  ASSERT_EQ(store.revision(), 2);
  auto behind = store.since(1);
  EXPECT_EQ(behind["revision"], 2);
  ASSERT_EQ(behind["entries"].size(), 1u);
  const auto& cams = behind["entries"][0];
  EXPECT_EQ(cams["key"], "cameras");
  EXPECT_EQ(cams["revision"], 2);
  EXPECT_EQ(cams["hubOwned"], true);
  EXPECT_EQ(cams.dump().find("hunter2"), std::string::npos) << cams.dump();

  auto fromZero = store.since(0)["entries"];
  ASSERT_EQ(fromZero.size(), 2u);
  EXPECT_EQ(fromZero[0]["key"], "a");
  EXPECT_EQ(fromZero[1]["key"], "cameras");
  EXPECT_TRUE(store.since(2)["entries"].empty());
}

TEST_F(SyncStoreTest, RevisionTextThatIsNotANumberCountsAsZero) {
  writeHubSetting(*db, "sync.revision", std::string("garbage"));
  EXPECT_EQ(store.revision(), 0);
  EXPECT_EQ(store.bump(), 1);
  EXPECT_EQ(readHubSetting(*db, "sync.revision"), "1");
}

TEST_F(SyncStoreTest, DamagedStoredValueFailsInsteadOfBeingOverwritten) {
  db->run("INSERT INTO sync_kv (key, value, revision, updated_at) VALUES ('k', '{oops', 1, 'x')");
  EXPECT_THROW(store.since(0), std::exception);
  EXPECT_THROW(store.apply(Json::array({entry("k", "2026-01-01T00:00:00Z")})), std::exception);
  EXPECT_THROW(store.apply(Json::object()), std::invalid_argument);
}

}  // namespace
}  // namespace kep
