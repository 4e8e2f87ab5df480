#include "state/camera_repository.h"

#include <gtest/gtest.h>

#include "state/hub_database.h"
#include "state_test_support.h"

namespace kep {
namespace {

using namespace std::chrono;

nv::Camera camera(const std::string& ip, const std::string& name) {
  return nv::Camera::fromJson(nlohmann::ordered_json::parse(R"({"ip":")" + ip + R"(","name":")" + name +
                                                            R"(","streams":[{"name":"Main","url":"rtsp://admin:pw@)" +
                                                            ip + R"(/main","role":"main"}]})"));
}

class CameraRepositoryTest : public ::testing::Test {
 protected:
  CameraRepositoryTest() : db(HubDatabase::openFile(":memory:")), cameras(*db, [this] { return now; }) {}

  std::string column(const std::string& col, const std::string& id) {
    auto st = db->prepare("SELECT " + col + " FROM cameras WHERE id = ?");
    st.bindAll(id);
    return st.step() ? st.text(0).value_or("NULL") : "<no row>";
  }

  UtcTime now = UtcTime{sys_days{year{2026} / 12 / 1}};
  std::unique_ptr<HubDatabase> db;
  CameraRepository cameras;
};

TEST_F(CameraRepositoryTest, SaveStoresTheWholeDocumentAndKeepsTheFirstAddedTime) {
  cameras.save(camera("192.0.2.10", "Porch"));
  now += minutes{3};
  auto renamed = camera("192.0.2.10", "Front porch");
  cameras.save(renamed);
  EXPECT_EQ(column("added_at", "192.0.2.10"), "2026-12-01T00:00:00.000Z");
  EXPECT_EQ(column("updated_at", "192.0.2.10"), "2026-12-01T00:03:00.000Z");
  EXPECT_EQ(column("name", "192.0.2.10"), "Front porch");
  EXPECT_EQ(column("document", "192.0.2.10"), renamed.toJson().dump());
  auto back = cameras.byId("192.0.2.10");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJson(), renamed.toJson());
  EXPECT_FALSE(cameras.byId("192.0.2.99"));
}

TEST_F(CameraRepositoryTest, ListIsByNameWithoutRegardToCase) {
  cameras.save(camera("192.0.2.3", "gamma"));
  cameras.save(camera("192.0.2.1", "Beta"));
  cameras.save(camera("192.0.2.2", "alpha"));
  std::string names;
  for (const auto& c : cameras.list()) names += c.name + " ";
  EXPECT_EQ(names, "alpha Beta gamma ");
}

TEST_F(CameraRepositoryTest, RemoveSaysWhetherARowWent) {
  cameras.save(camera("192.0.2.1", "One"));
  EXPECT_FALSE(cameras.remove("192.0.2.9"));
  EXPECT_TRUE(cameras.remove("192.0.2.1"));
  EXPECT_TRUE(cameras.list().empty());
}

TEST_F(CameraRepositoryTest, DamagedDocumentIsNamedSkippedInListsAndNeverDeleted) {
  cameras.save(camera("192.0.2.1", "Good"));
  db->run("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES (?, ?, ?, ?, ?, ?)", "bad-type",
          "192.0.2.2", "Bad type", "x", "x", R"({"ip":"192.0.2.2","name":"Bad type","streams":{}})");
  db->run("INSERT INTO cameras (id, ip, name, added_at, updated_at, document) VALUES (?, ?, ?, ?, ?, ?)", "bad-json",
          "192.0.2.3", "Bad json", "x", "x", "{not json");

  try {
    cameras.byId("bad-type");
    FAIL() << "a damaged document read";
  } catch (const StoredCameraError& e) {
    EXPECT_EQ(e.cameraId(), "bad-type");
    EXPECT_NE(std::string(e.what()).find("streams"), std::string::npos) << e.what();
  }
  EXPECT_THROW(cameras.byId("bad-json"), StoredCameraError);

  test::LogCapture log;
  auto listed = cameras.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Good");
  EXPECT_TRUE(log.has("camera bad-type")) << log.all();
  EXPECT_TRUE(log.has("camera bad-json")) << log.all();
  const auto linesAfterFirst = log.lines.size();
  cameras.list();
  EXPECT_EQ(log.lines.size(), linesAfterFirst) << "a damaged row is reported once, not at every listing";

  EXPECT_EQ(column("COUNT(*)", "bad-type"), "1");
  EXPECT_EQ(column("document", "bad-json"), "{not json");
}

}  // namespace
}  // namespace kep

namespace kep {
namespace {

// The kept list must follow every change, the hub's own and another process's, or answers built from it go stale.
TEST(CameraRepositoryRevision, MovesWithOwnWritesAndWithOtherConnections) {
  test::TempDir dir;
  auto db = HubDatabase::open(dir.path());
  CameraRepository cameras(*db);
  cameras.save(camera("192.0.2.1", "One"));
  const auto first = cameras.revision();
  EXPECT_EQ(cameras.revision(), first);
  ASSERT_EQ(cameras.list().size(), 1u);
  EXPECT_EQ(cameras.revision(), first);  // reading changes nothing

  cameras.save(camera("192.0.2.2", "Two"));
  const auto second = cameras.revision();
  EXPECT_NE(second, first);
  EXPECT_EQ(cameras.list().size(), 2u);

  // Another process renames a camera: the next list shows it.
  test::RawDb other(dir.path() / "nvhub.db");
  other.exec("UPDATE cameras SET document = replace(document, '\"One\"', '\"Uno\"') WHERE id = '192.0.2.1'");
  EXPECT_NE(cameras.revision(), second);
  const auto listed = cameras.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].name == "Uno" || listed[1].name == "Uno");

  EXPECT_TRUE(cameras.remove("192.0.2.2"));
  EXPECT_EQ(cameras.list().size(), 1u);
}

}  // namespace
}  // namespace kep
