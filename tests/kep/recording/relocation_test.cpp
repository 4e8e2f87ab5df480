/*
 * Checks the two steps a recordings directory goes through: its text is made a normal absolute
 * path, or nothing if it cannot be, and that path is then refused with a reason or accepted with
 * nullopt. The refusal protects the system and the state folder from the deletion of old footage.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "recording/recording_relocation.h"

namespace kep {
namespace {

namespace fs = std::filesystem;

TEST(RecordingsDirectory, IsTrimmedAbsoluteAndNormalisedLexically) {
  // The blanks go, "." is dropped, "b/.." cancels out and the closing slash is cut; no such folder
  // has to exist.
  EXPECT_EQ(normalisedRecordingsDirectory("  /srv/a/./b/../footage/ \t"), "/srv/a/footage");
  EXPECT_EQ(normalisedRecordingsDirectory("/"), "/");
  EXPECT_EQ(normalisedRecordingsDirectory("/.."), "/");
  // A "~" is not expanded, so it counts as a relative path.
  for (const char* refused : {"footage", "./footage", "", "   ", "~/footage"})
    EXPECT_EQ(normalisedRecordingsDirectory(refused), std::nullopt) << refused;
}

class RecordingsDirectoryRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders.
    base = fs::temp_directory_path() / ("nv-relocation-" + std::to_string(::getpid()));
    state = base / "state";
    fs::create_directories(state / "keys");
  }
  void TearDown() override { fs::remove_all(base); }
  std::optional<std::string> refusal(const fs::path& p) {
    return recordingsDirectoryRefusal(p.string(), state.string());
  }
  fs::path base, state;
};

TEST_F(RecordingsDirectoryRefusal, KeepsFootageAwayFromTheSystemAndTheHubsOwnFiles) {
  EXPECT_EQ(refusal("/"),
            "the recordings directory cannot be the file-system root: old footage is deleted inside "
            "it, and so would be the system");
  // base and its parent are refused because they contain the state folder. state/recordings is the
  // one exception inside it, and does not extend to its subfolders.
  for (const fs::path& refused : {state, state / "keys", state / "recordings" / "cam", base, base.parent_path()})
    EXPECT_NE(refusal(refused), std::nullopt) << refused;
  EXPECT_EQ(refusal(state / "recordings"), std::nullopt);
  EXPECT_EQ(refusal(base / "footage"), std::nullopt);
  EXPECT_EQ(refusal("/srv/footage"), std::nullopt);
}

TEST_F(RecordingsDirectoryRefusal, ALinkIsTheFolderItNames) {
  fs::create_directory_symlink(state, base / "alias");
  fs::create_directory_symlink("/", base / "root");
  EXPECT_NE(refusal(base / "alias"), std::nullopt);
  EXPECT_NE(refusal(base / "alias" / "keys"), std::nullopt);
  EXPECT_NE(refusal(base / "root"), std::nullopt);
  // The link exists but "recordings" below it does not, so the part that exists must be resolved
  // and the rest kept.
  EXPECT_EQ(refusal(base / "alias" / "recordings"), std::nullopt);
}

}  // namespace
}  // namespace kep
