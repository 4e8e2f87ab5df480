#include <gtest/gtest.h>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "backup/backup_manifest.h"
#include "backup/tar.h"

namespace kep {
namespace {

TarSource memberOf(std::string name, std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  const auto size = data->size();
  return TarSource{std::move(name), size, [data]() -> ChunkReader {
                     auto at = std::make_shared<std::size_t>(0);
                     return [data, at](char* into, std::size_t n) {
                       // Small pieces, so members span several reads.
                       const std::size_t k = std::min({n, data->size() - *at, std::size_t{100}});
                       std::copy_n(data->data() + *at, k, into);
                       *at += k;
                       return k;
                     };
                   }};
}

std::string tarOf(std::vector<TarSource> sources) {
  TarStream s(std::move(sources), 1'765'000'000);
  std::string out;
  while (auto chunk = s.next()) out += *chunk;
  return out;
}

std::string reChecksum(std::string block, bool nulSpaceForm = false) {
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : block.substr(0, 512)) sum += c;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  std::copy_n(digits, 6, block.begin() + 148);
  block[154] = nulSpaceForm ? '\0' : ' ';
  block[155] = ' ';
  return block;
}

TEST(Archive, MembersOfEverySizeReadBackAsWrittenWhateverEndsTheStream) {
  const std::string exact(512, 'x'), odd(513, 'y');
  const std::string tar = tarOf({memberOf("a", ""), memberOf("keys/b", exact), memberOf("nvhub.db", odd)});
  // Header, no content; header and one block with no padding; header and two blocks; then two empty blocks.
  ASSERT_EQ(tar.size(), 512u + (512 + 512) + (512 + 1024) + 1024);
  for (const std::string& form : {tar, tar.substr(0, tar.size() - 512), tar.substr(0, tar.size() - 1024)}) {
    const auto members = readTar(form);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].name, "a");
    EXPECT_EQ(members[0].bytes, "");
    EXPECT_EQ(members[1].bytes, exact);
    EXPECT_EQ(members[2].name, "nvhub.db");
    EXPECT_EQ(members[2].bytes, odd);
  }
}

// The streaming reader, fed in small pieces, finds what readTar finds in the whole buffer.
std::vector<std::pair<std::string, std::string>> streamed(std::string_view tar) {
  TarReader reader([&tar](char* into, std::size_t n) {
    const std::size_t k = std::min({n, tar.size(), std::size_t{77}});
    std::copy_n(tar.data(), k, into);
    tar.remove_prefix(k);
    return k;
  });
  std::vector<std::pair<std::string, std::string>> out;
  while (auto m = reader.next()) {
    std::string bytes;
    char buf[300];
    while (const std::size_t got = reader.read(buf, sizeof buf)) bytes.append(buf, got);
    EXPECT_EQ(bytes.size(), m->size);
    out.emplace_back(m->name, bytes);
  }
  return out;
}

TEST(Archive, TheStreamingReaderReadsWhatTheBufferReaderReads) {
  const std::string exact(512, 'x'), odd(513, 'y');
  const std::string tar = tarOf({memberOf("a", ""), memberOf("keys/b", exact), memberOf("nvhub.db", odd)});
  for (const std::string& form : {tar, tar.substr(0, tar.size() - 512), tar.substr(0, tar.size() - 1024)}) {
    std::vector<std::pair<std::string, std::string>> whole;
    for (const auto& m : readTar(form)) whole.emplace_back(m.name, std::string(m.bytes));
    EXPECT_EQ(streamed(form), whole);
  }
  // Cut inside a member's content: the same refusal as readTar's.
  const std::string cut = tar.substr(0, 512 + 1024 + 512 + 100);
  EXPECT_THROW(readTar(cut), BackupFormatError);
  try {
    streamed(cut);
    ADD_FAILURE() << "a cut archive read";
  } catch (const BackupFormatError& e) {
    EXPECT_STREQ(e.what(), "the archive ends inside nvhub.db");
  }
}

TEST(Archive, HeaderCarriesTheFixedFieldsAndBothChecksumFormsRead) {
  const std::string h = tarHeader(memberOf("keys/hub_id", "abc"), 8);
  EXPECT_EQ(h.substr(100, 8), std::string("0000600\0", 8));
  EXPECT_EQ(h.substr(124, 12), std::string("00000000003\0", 12));
  EXPECT_EQ(h.substr(136, 12), std::string("00000000010\0", 12));
  EXPECT_EQ(h.substr(154, 2), "  ");
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(h.substr(257, 8), std::string("ustar\0"
                                          "00",
                                          8));
  EXPECT_EQ(h.substr(265, 5), std::string("root\0", 5));
  std::string tar = tarOf({memberOf("keys/hub_id", "abc")});
  tar.replace(0, 512, reChecksum(tar.substr(0, 512), true));
  EXPECT_EQ(readTar(tar).at(0).bytes, "abc");
}

TEST(Archive, NamesOfOneTo99BytesOnly) {
  EXPECT_NO_THROW(tarHeader(memberOf(std::string(99, 'n'), ""), 0));
  EXPECT_THROW(tarHeader(memberOf(std::string(100, 'n'), ""), 0), std::invalid_argument);
  EXPECT_THROW(tarHeader(memberOf("", ""), 0), std::invalid_argument);
}

TEST(Archive, AMemberThatChangedLengthFailsTheStream) {
  TarSource s = memberOf("nvhub.db", "12345");
  s.size = 6;
  TarStream stream({s}, 0);
  EXPECT_THROW(
      {
        while (stream.next()) {
        }
      },
      std::runtime_error);
}

TEST(Archive, BrokenArchivesAreRefusedWithTheirReason) {
  const std::string good = tarOf({memberOf("keys/x", "abc"), memberOf("nvhub.db", "db")});
  struct Case {
    const char* what;
    std::function<std::string(std::string)> spoil;
    std::string message;
  };
  const std::vector<Case> cases{
      {"magic",
       [](std::string t) {
         t.replace(257, 1, "x");
         return reChecksum(t);
       },
       "not a ustar archive"},
      {"checksum",
       [](std::string t) {
         t.replace(0, 1, "K");
         return t;
       },
       "a tar header does not add up"},
      {"octal",
       [](std::string t) {
         t.replace(124, 11, "0000000009x");
         return reChecksum(t);
       },
       "a tar header field is not octal: \"0000000009x\""},
      {"cut", [](std::string t) { return t.substr(0, 512 + 2); }, "the archive ends inside keys/x"},
      {"link",
       [](std::string t) {
         t.replace(156, 1, "2");
         return reChecksum(t);
       },
       "keys/x is not a regular file (type 2)"},
  };
  for (const auto& c : cases) {
    try {
      readTar(c.spoil(good));
      ADD_FAILURE() << c.what << " was read";
    } catch (const BackupFormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
  // A directory entry is skipped, its size still moving the reader on.
  std::string dir = good;
  dir[156] = '5';
  dir = reChecksum(dir);
  const auto members = readTar(dir);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "nvhub.db");
}

TEST(Archive, GzipRoundTripAndABombIsRefusedAtTheCap) {
  GzipTarStream z(TarStream({memberOf("nvhub.db", std::string(300'000, 'z'))}, 0));
  std::string gz;
  while (auto chunk = z.next()) gz += *chunk;
  ASSERT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  ASSERT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_LT(gz.size(), 10'000u);
  EXPECT_EQ(readTar(gunzip(gz, 1 << 20)).at(0).bytes.size(), 300'000u);
  EXPECT_THROW(gunzip(gz, 100'000), BackupFormatError);
  EXPECT_THROW(gunzip(gz.substr(0, gz.size() / 2), 1 << 20), BackupFormatError);
  EXPECT_THROW(gunzip("random bytes, not gzip", 1 << 20), BackupFormatError);
  // Data after the first gzip member (a second member, or anything else) is refused, not ignored.
  for (const std::string& tail : {gz, std::string("x")}) {
    try {
      gunzip(gz + tail, 1 << 20);
      ADD_FAILURE() << "trailing data was read";
    } catch (const BackupFormatError& e) {
      EXPECT_STREQ(e.what(), "there is more data after the end of the gzip stream");
    }
  }
}

TEST(BackupPaths, OnlyTheHubsOwnNames) {
  for (const char* ok : {"keys/hub_id", "shares/nas1.cred", "nvhub.db", "keys/hub.key"})
    EXPECT_TRUE(BackupPaths::allowed(ok)) << ok;
  for (const char* no : {"keys/sub/x", "shares/a.txt", "../nvhub.db", "keys/.hidden", "manifest.json", "keys/..",
                         "keys/", "/nvhub.db", "nvhub.db/x", "other.db", "shares/.cred"})
    EXPECT_FALSE(BackupPaths::allowed(no)) << no;
}

TEST(BackupManifest, EncodesInOrderAndReadsStrictlyAboutKinds) {
  BackupManifest m;
  m.hubId = "h1";
  m.hubVersion = "0.12.6";
  m.schemaVersion = 24;
  m.createdAt = UtcTime(std::chrono::microseconds(1'765'000'000'123'456));
  m.hostname = "box";
  m.entries = {{"keys/hub_id", 3, "ab"}, {"nvhub.db", 9, "cd"}};
  const std::string text = m.encode();
  EXPECT_EQ(text.rfind("{\n  \"format\": \"norvalight-hub-backup\",\n  \"formatVersion\": 1,\n  \"hubId\"", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"createdAt\": \"2025-12-06T05:46:40.123456Z\""), std::string::npos);
  auto j = nlohmann::json::parse(text);
  j["extra"] = true;
  const BackupManifest back = BackupManifest::fromJson(j);
  EXPECT_EQ(back.createdAt, m.createdAt);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].path, "nvhub.db");
  struct Case {
    const char* key;
    nlohmann::json value;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"devices", "3", "manifest field devices is missing"},
                                         {"format", "other", "not a Norvalight Hub backup"},
                                         {"createdAt", "yesterday", "manifest createdAt is not a date"},
                                         {"entries", nlohmann::json::array(), "manifest field entries is missing"}}) {
    auto bad = nlohmann::json::parse(text);
    bad[c.key] = c.value;
    try {
      BackupManifest::fromJson(bad);
      ADD_FAILURE() << c.key;
    } catch (const BackupFormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  auto bad = nlohmann::json::parse(text);
  bad["entries"]["nvhub.db"]["bytes"] = "9";
  EXPECT_THROW(BackupManifest::fromJson(bad), BackupFormatError);
}

TEST(Archive, SchemaVersionFromTheDatabaseHeader) {
  std::string image(100, '\0');
  image.replace(0, 16, std::string("SQLite format 3\0", 16));
  image[63] = 24;
  EXPECT_EQ(readSchemaVersion(image), 24);
  EXPECT_EQ(readSchemaVersion(image.substr(0, 99)), std::nullopt);
  image[0] = 's';
  EXPECT_EQ(readSchemaVersion(image), std::nullopt);
}

}  // namespace
}  // namespace kep
