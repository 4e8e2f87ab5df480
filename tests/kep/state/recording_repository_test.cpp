#include "state/recording_repository.h"

#include <gtest/gtest.h>

#include "state/hub_database.h"

namespace kep {
namespace {

class RecordingRepositoryTest : public ::testing::Test {
 protected:
  RecordingRepositoryTest() : db(HubDatabase::openFile(":memory:")), repo(*db) {}
  std::unique_ptr<HubDatabase> db;
  RecordingRepository repo;
};

TEST_F(RecordingRepositoryTest, UnconfiguredCameraHasTheDefaultSetting) {
  auto s = repo.settingFor("cam-1");
  EXPECT_EQ(s, CameraRecordingSetting{});
  EXPECT_EQ(s.toJson().dump(), R"({"enabled":false,"recordMain":false})");
  EXPECT_EQ((CameraRecordingSetting{true, 7, true}.toJson().dump()), R"({"enabled":true,"days":7,"recordMain":true})");
}

TEST_F(RecordingRepositoryTest, SaveReplacesAndSetsFeedTheQueries) {
  repo.saveCameraSetting("a", true, 7, false);
  repo.saveCameraSetting("b", true, std::nullopt, true);
  repo.saveCameraSetting("c", false, 3, true);
  repo.saveCameraSetting("a", true, 14, true);
  EXPECT_EQ(repo.settingFor("a"), (CameraRecordingSetting{true, 14, true}));
  EXPECT_EQ(repo.enabledCameras(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(repo.mainStreamCameras(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(repo.cameraDays(), (std::map<std::string, std::int64_t>{{"a", 14}, {"c", 3}}));
  repo.forget("a");
  EXPECT_EQ(repo.settingFor("a"), CameraRecordingSetting{});
}

TEST_F(RecordingRepositoryTest, BulkSwitchCreatesRowsAndKeepsDaysAndMainChoice) {
  repo.saveCameraSetting("old", true, 9, true);
  repo.setEnabledInBulk({"old", "n1", "n2"}, true);
  EXPECT_EQ(repo.settingFor("n1"), (CameraRecordingSetting{true, std::nullopt, false}));
  repo.setEnabledInBulk({"old", "n1", "n2"}, false);
  EXPECT_EQ(repo.settingFor("old"), (CameraRecordingSetting{false, 9, true}));
  EXPECT_TRUE(repo.enabledCameras().empty());
}

TEST_F(RecordingRepositoryTest, BulkSwitchIsAllOrNothing) {
  // A trigger refuses the third camera: the first two must not stay behind.
  db->run(
      "CREATE TRIGGER refuse BEFORE INSERT ON recording_settings WHEN NEW.camera_id = 'c3' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(repo.setEnabledInBulk({"c1", "c2", "c3"}, true), SqliteError);
  EXPECT_FALSE(db->inTransaction());
  EXPECT_TRUE(repo.enabledCameras().empty());
  repo.setEnabledInBulk({"c1", "c2"}, true);  // the connection is usable afterwards
  EXPECT_EQ(repo.enabledCameras().size(), 2u);
}

TEST_F(RecordingRepositoryTest, ClipAudioIsOnUnlessStoredOff) {
  EXPECT_TRUE(repo.clipAudio());
  repo.setClipAudio(false);
  EXPECT_FALSE(repo.clipAudio());
  repo.setClipAudio(std::nullopt);
  EXPECT_TRUE(repo.clipAudio());
  repo.putSetting("recording.clipAudio", "yes");
  EXPECT_TRUE(repo.clipAudio());
  repo.putSetting("recording.clipAudio", "2");
  EXPECT_FALSE(repo.clipAudio());
}

TEST_F(RecordingRepositoryTest, IntegerSettingsReadDamagedTextAsAbsent) {
  struct Case {
    const char* stored;
    std::optional<std::int64_t> read;
  };
  for (const Case& c :
       {Case{"123", 123}, Case{"-4", -4}, Case{"12x", std::nullopt}, Case{"", std::nullopt}, Case{" 5", std::nullopt},
        Case{"1.5", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
    repo.putSetting("recording.budgetBytes", c.stored);
    EXPECT_EQ(repo.budgetBytes(), c.read) << c.stored;
  }
}

TEST_F(RecordingRepositoryTest, RetentionPolicyReflectsTheSettingsAtTheCall) {
  repo.saveCameraSetting("a", true, 5, false);
  repo.setBudgetBytes(500'000'000'000);
  repo.setDefaultDays(30);
  auto p = repo.retentionPolicy();
  EXPECT_EQ(p.cameraDays, (std::map<std::string, std::int64_t>{{"a", 5}}));
  EXPECT_EQ(p.budgetBytes, 500'000'000'000);
  EXPECT_EQ(p.defaultDays, 30);
  EXPECT_EQ(p.minimumFreeBytes, 10'000'000'000);
  repo.setBudgetBytes(std::nullopt);
  EXPECT_FALSE(repo.setting("recording.budgetBytes"));
  EXPECT_FALSE(repo.retentionPolicy().budgetBytes);
}

TEST_F(RecordingRepositoryTest, TextSettingsStoreAndDelete) {
  repo.setDirectory("/srv/footage");
  repo.setShare("//nas/cams");
  repo.setShareUser("cam");
  repo.setShareMountpoint("/mnt/nas");
  repo.setDiskUuid("1234-ABCD");
  EXPECT_EQ(repo.directory(), "/srv/footage");
  EXPECT_EQ(repo.share(), "//nas/cams");
  EXPECT_EQ(repo.shareUser(), "cam");
  EXPECT_EQ(repo.shareMountpoint(), "/mnt/nas");
  EXPECT_EQ(repo.diskUuid(), "1234-ABCD");
  repo.setShare(std::nullopt);
  repo.setDiskUuid(std::nullopt);
  EXPECT_FALSE(repo.share());
  EXPECT_FALSE(repo.diskUuid());
  EXPECT_EQ(repo.shareUser(), "cam");
}

}  // namespace
}  // namespace kep
