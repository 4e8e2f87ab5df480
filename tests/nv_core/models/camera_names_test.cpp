/*
 * Checks that boundedIdName turns camera ids into stream and folder names that are short and do
 * not collide. The helpers first make a plain text from the id by replacing characters, then pass
 * both the id and that text to boundedIdName, which either keeps the plain text or cuts it and
 * adds a marker with a digest. The tests cover ids that keep their plain name, groups of ids whose
 * plain texts would clash, names that already look hashed, and very long ids.
 */
#include "nv_core/models/camera_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace nv {
namespace {

// Today's replacements of the two kinds, as the hub's callers make them, so the cases read like real ids.
std::string streamPlain(std::string_view id) {
  // The cast to unsigned char is needed because isalnum is undefined for negative values, and the
  // 0x80 test keeps non-ASCII letters out whatever the locale says.
  std::string s(id);
  for (char& c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '_' &&
        c != '.' && c != '-')
      c = '-';
  const auto first = s.find_first_not_of('-');
  // Nothing but dashes is left of ids such as "::" or "!", so they share this word and need the
  // digest to be told apart.
  if (first == std::string::npos) return "camera";
  return s.substr(first, s.find_last_not_of('-') - first + 1);
}

std::string streamName(std::string_view id) { return boundedIdName(id, streamPlain(id), IdNameKind::stream); }

std::string folderName(std::string_view id) {
  std::string s;
  for (char c : id) {
    const bool kept =
        (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) || c == '_' || c == '-';
    // Drops a replaced character that would follow a dash, so "a::b" gives "a-b". Dashes that
    // stand in the id itself are kept, so "a--b" stays as it is. Dots are replaced here, unlike in
    // stream names.
    if (!kept && !s.empty() && s.back() == '-') continue;
    s.push_back(kept ? c : '-');
  }
  const auto first = s.find_first_not_of('-');
  const std::string plain =
      first == std::string::npos ? "camera" : s.substr(first, s.find_last_not_of('-') - first + 1);
  return boundedIdName(id, plain, IdNameKind::folder);
}

TEST(CameraIdNames, TheUsualIdsKeepTheNamesTheyAlwaysHad) {
  struct Case {
    std::string id, stream, folder;
  };
  // These ids get the plain text with no marker, even where characters were replaced: the colons
  // of a MAC become dashes and nothing is added. Letter case is kept.
  const Case cases[] = {
      {"urn:uuid:5f1c0000-1111-2222-3333-444455556666", "urn-uuid-5f1c0000-1111-2222-3333-444455556666",
       "urn-uuid-5f1c0000-1111-2222-3333-444455556666"},
      {"uuid:cam-1", "uuid-cam-1", "uuid-cam-1"},
      {"AA:BB:CC:00:00:01", "AA-BB-CC-00-00-01", "AA-BB-CC-00-00-01"},
      {"aa:bb:cc:00:00:01", "aa-bb-cc-00-00-01", "aa-bb-cc-00-00-01"},
      {"192.168.1.20", "192.168.1.20", "192-168-1-20"},
      {"front_cam-2", "front_cam-2", "front_cam-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamName(c.id), c.stream) << c.id;
    EXPECT_EQ(folderName(c.id), c.folder) << c.id;
  }
}

TEST(CameraIdNames, IdsTheReplacementsWouldMergeGetTheirOwnNames) {
  // Each group once shared one stream name or one folder.
  const std::vector<std::vector<std::string>> groups = {
      {"AA:BB:CC:00:00:01", "AA-BB-CC-00-00-01", "AA:BB:CC:00:00:01 ", "AA_BB:CC:00:00:01"},
      {"\xC3\xA9\xC3\xA9", "\xC3\xA8\xC3\xA8", "::", "--", "!"},  // non-ASCII letters and bare punctuation
      {"urn:uuid:ab-cd", "urn:uuid:ab:cd", "urn-uuid-ab-cd", "urn:uuid-ab-cd"},
      {"192.168.1.20", "192-168-1-20", "192:168:1:20"},
      {"cam.local", "cam-local", "cam local"},
  };
  for (const auto& group : groups) {
    std::set<std::string> streams, folders;
    // A set drops equal names, so its size matches the group's only when no two ids share a name.
    // In the second group each id has the plain text "camera".
    for (const auto& id : group) {
      streams.insert(streamName(id));
      folders.insert(folderName(id));
    }
    EXPECT_EQ(streams.size(), group.size()) << group.front();
    EXPECT_EQ(folders.size(), group.size()) << group.front();
  }
  // A cut name is the plain text's start, the marker and 12 hex digits of the id's digest; it is stable.
  const std::string hashed = folderName("AA-BB-CC-00-00-01");
  EXPECT_EQ(hashed.substr(0, 19), "AA-BB-CC-00-00-01_h") << hashed;
  EXPECT_EQ(hashed.size(), 17u + 2 + 12);
  EXPECT_EQ(folderName("AA-BB-CC-00-00-01"), hashed);
}

TEST(CameraIdNames, ANameThatLooksHashedIsHashedAgainSoNoIdCanTakeAnothersName) {
  const std::string taken = folderName("AA-BB-CC-00-00-01");  // "AA-BB-CC-00-00-01_h" + 12 digits
  // Used as an id, this name needs no replacement. Keeping it as it stands would give two ids the
  // same name.
  EXPECT_NE(folderName(taken), taken);
  EXPECT_NE(streamName(taken), taken);
  EXPECT_NE(streamName(taken), streamName("AA-BB-CC-00-00-01"));
}

TEST(CameraIdNames, AreBoundedWhateverTheCameraSends) {
  const std::string longMac(1100, 'A');
  // Exactly at the limit, so one more letter pushes the id over it. The 14 in the checks below is
  // the two-character marker plus 12 digits.
  std::string almost(kIdNameKeptMax, 'b');
  for (const auto& id : {longMac, almost + "c", almost + "d"}) {
    EXPECT_LE(streamName(id).size(), kIdNameCutTo + 14) << id.size();
    EXPECT_LE(folderName(id).size(), kIdNameCutTo + 14) << id.size();
  }
  EXPECT_NE(streamName(almost + "c"), streamName(almost + "d"));  // the cut part is equal, the digest is not
  EXPECT_EQ(streamName(almost), almost);                          // 64 bytes are still short
}

}  // namespace
}  // namespace nv
