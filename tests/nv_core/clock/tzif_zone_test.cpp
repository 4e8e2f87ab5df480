/*
 * Feeds the zone file reader with TZif bytes put together in memory and checks the transitions,
 * offsets and footer it returns, or that it refuses. Most tests start from one small well-formed
 * zone, change a field and serialize it again, so that a refusal can be traced to that change. The
 * last tests go through the file system: a temporary file, paths that are no zone files, and
 * lookups by name in the system's zone database.
 */
#include "nv_core/clock/tzif_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

namespace nv {
namespace {

// Builds small TZif files: one data block per version, counts written from the given contents unless a test
// overrides one to lie.
struct TzifBuilder {
  // Runs parallel to types: types[i] is the index into offsets that applies from times[i] on.
  // Nothing here checks this, so that tests can break it.
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> types;
  // One type with offset 0 keeps a builder without transitions valid, since a zone needs at least
  // one type.
  std::vector<std::int32_t> offsets{0};
  std::string footer = "\n\n";  // raw bytes after the version 2 block
  // A zero byte stands for version 1 and makes build stop after the first block.
  char version = '2';
  char secondVersion = '2';
  // The overrides reach only the headers; the blocks still hold the real entries.
  std::optional<std::uint32_t> typecntOverride;
  std::optional<std::uint32_t> timecntOverride;
  // Used for both the header and the number of bytes in the block, so the size still matches the
  // count.
  std::uint32_t isstdcnt = 0;

  static void put32(std::string& out, std::uint32_t v) {
    // TZif is big-endian, so the high byte goes first: 7200 becomes 00 00 1c 20. The shift binds
    // tighter than the mask. The counter is signed because it ends the loop by going below zero.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xff));
  }
  static void put64(std::string& out, std::int64_t v) {
    // Goes through unsigned before shifting, so a negative time keeps its two's complement bits:
    // -1 gives eight ff bytes.
    put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
    put32(out, static_cast<std::uint32_t>(v));
  }

  // Writes 44 bytes: magic, version, 15 reserved bytes and six counts. The order of the counts is
  // fixed by the format and differs from the order of the data in the block.
  void header(std::string& out, char v) const {
    out += "TZif";
    out.push_back(v);
    out.append(15, '\0');
    put32(out, 0);  // isutcnt
    put32(out, isstdcnt);
    put32(out, 0);  // leapcnt
    put32(out, timecntOverride.value_or(static_cast<std::uint32_t>(times.size())));
    put32(out, typecntOverride.value_or(static_cast<std::uint32_t>(offsets.size())));
    put32(out, 4);  // charcnt: "UTC" and a terminator
  }

  void block(std::string& out, int timeSize) const {
    for (const std::int64_t t : times) {
      if (timeSize == 4) {
        // The first block holds 32-bit times, so a time outside that range would be cut here and
        // differ from the second block.
        put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(t)));
      } else {
        put64(out, t);
      }
    }
    for (const std::uint8_t t : types) out.push_back(static_cast<char>(t));
    // Six bytes per type: the offset, a daylight flag and an index into the abbreviations. The
    // last two stay zero, so each type is named UTC.
    for (const std::int32_t o : offsets) {
      put32(out, static_cast<std::uint32_t>(o));
      out.push_back('\0');
      out.push_back('\0');
    }
    // The explicit length keeps the terminator, which the header's count of 4 includes.
    out += std::string("UTC\0", 4);
    out.append(isstdcnt, '\0');
  }

  std::string build() const {
    std::string out;
    header(out, version);
    block(out, 4);
    if (version == '\0') return out;
    // From version 2 on, the same data follows again with 8-byte times, and the footer comes after
    // that.
    header(out, secondVersion);
    block(out, 8);
    return out + footer;
  }
};

// The last transition leaves 7200 in force while the footer gives 3600 in winter. An instant in
// January thus tells whether the footer or the last transition decided.
TzifBuilder berlinLike() {
  TzifBuilder b;
  b.offsets = {3600, 7200};
  b.times = {1000000, 2000000, 3000000};
  b.types = {1, 0, 1};
  b.footer = "\nCET-1CEST,M3.5.0,M10.5.0/3\n";
  return b;
}

TEST(TzifZone, ReadsTransitionsAndFooter) {
  const auto zone = TzifZone::parse(berlinLike().build());
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->transitionTimes(), (std::vector<std::int64_t>{1000000, 2000000, 3000000}));
  EXPECT_EQ(zone->offsets(), (std::vector<std::int32_t>{3600, 7200}));
  EXPECT_EQ(zone->footer(), "CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::int64_t at;
    std::int64_t offset;
  };
  // The first instant doesn't fit in 32 bits and lies before the first transition, where the first
  // type's 3600 applies.
  for (const Case c : {Case{-5000000000, 3600}, Case{999999, 3600}, Case{1000000, 7200}, Case{1999999, 7200},
                       Case{2000000, 3600}, Case{3000000, 7200},
                       // Past the last transition the footer decides: January is standard, July summer time.
                       Case{1767225600, 3600}, Case{1782864000, 7200}}) {
    EXPECT_EQ(zone->offsetAtSeconds(c.at), c.offset) << c.at;
  }
}

TEST(TzifZone, WithoutAUsableFooterTheLastTransitionHolds) {
  // The footers are in turn empty, not a rule, without the closing newline and absent. None of
  // them makes the file invalid.
  for (const std::string& footer :
       {std::string("\n\n"), std::string("\nnot a rule\n"), std::string("\nCET-1"), std::string("")}) {
    TzifBuilder b = berlinLike();
    b.footer = footer;
    const auto zone = TzifZone::parse(b.build());
    ASSERT_TRUE(zone) << footer;
    EXPECT_EQ(zone->offsetAtSeconds(1782864000), 7200) << footer;
    // The text that is no rule is left out, so this test doesn't settle what footer() returns for
    // it.
    if (footer != "\nnot a rule\n") {
      EXPECT_EQ(zone->footer(), std::nullopt) << footer;
    }
  }
  // Without transitions or a rule, the single type holds at any time.
  TzifBuilder none;
  none.offsets = {-18000};
  EXPECT_EQ(TzifZone::parse(none.build())->offsetAtSeconds(0), -18000);
}

TEST(TzifZone, VersionOneUsesFourByteTimesAndNoFooter) {
  TzifBuilder b = berlinLike();
  b.version = '\0';
  // The rule appended after a version 1 block must be ignored. Reading it would give 3600 for the
  // January instant below instead of 7200.
  const auto zone = TzifZone::parse(b.build() + "\nCET-1CEST,M3.5.0,M10.5.0/3\n");
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->footer(), std::nullopt);
  EXPECT_EQ(zone->transitionTimes().back(), 3000000);
  EXPECT_EQ(zone->offsetAtSeconds(1767225600), 7200);
}

TEST(TzifZone, RefusesInvalidFiles) {
  std::vector<std::pair<std::string, std::string>> bad;
  // Builds each case from a new copy, so one change can't leak into the next.
  auto with = [&](std::string why, auto change) {
    TzifBuilder b = berlinLike();
    change(b);
    bad.emplace_back(std::move(why), b.build());
  };
  with("second header of version 1", [](TzifBuilder& b) { b.secondVersion = '\0'; });
  // The builder leaves out the second block only for a zero byte, so this file is complete apart
  // from its version.
  with("unknown version", [](TzifBuilder& b) { b.version = '1'; });
  with("equal transition times", [](TzifBuilder& b) { b.times = {1000000, 1000000, 3000000}; });
  with("descending transition times", [](TzifBuilder& b) { b.times = {3000000, 2000000, 1000000}; });
  // Two types allow the indexes 0 and 1; 2 is the first one past the end.
  with("type index equal to typecnt", [](TzifBuilder& b) { b.types = {1, 2, 0}; });
  // Times and types are emptied too, so that no index points at a missing type and the zero count
  // alone is at issue.
  with("no local time types", [](TzifBuilder& b) {
    b.offsets.clear();
    b.times.clear();
    b.types.clear();
  });
  with("isstdcnt neither 0 nor typecnt", [](TzifBuilder& b) { b.isstdcnt = 1; });
  with("timecnt larger than the data", [](TzifBuilder& b) { b.timecntOverride = 0xffffffff; });
  with("typecnt larger than the data", [](TzifBuilder& b) { b.typecntOverride = 0xffffffff; });
  const std::string good = berlinLike().build();
  // The footer takes 28 of the 40 bytes. The other 12 are the abbreviation and the last 8 bytes of
  // the type records.
  bad.emplace_back("truncated inside the second block", good.substr(0, good.size() - 40));
  bad.emplace_back("truncated inside the first header", good.substr(0, 30));
  bad.emplace_back("not TZif", "TZix" + good.substr(4));
  bad.emplace_back("empty", "");
  for (const auto& [why, bytes] : bad) {
    EXPECT_FALSE(TzifZone::parse(bytes)) << why;
  }
}

TEST(TzifZone, ReadGivesNoneForFilesThatAreNotZones) {
  EXPECT_FALSE(TzifZone::read("/nonexistent/zone"));
  EXPECT_FALSE(TzifZone::read("/usr/share/zoneinfo"));  // a directory
  EXPECT_FALSE(TzifZone::read("/dev/zero"));            // endless, and not a regular file
  // mkdtemp replaces the six X in place, so it needs a writable string, and the path is taken from
  // it afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "nv-tzif-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  { std::ofstream(dir / "zone", std::ios::binary) << berlinLike().build(); }
  // The temporary stream above is closed at the end of its statement, so the bytes are on file
  // before this read.
  const auto zone = TzifZone::read(dir / "zone");
  // Comes before the assertion, which returns from the test on failure and would leave the
  // directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->offsetAtSeconds(1000000), 7200);
}

TEST(ZoneName, AcceptsDatabaseNamesAndRefusesPaths) {
  for (const std::string_view good :
       {"Europe/Berlin", "Etc/GMT+5", "UTC", "America/Argentina/Buenos_Aires", "Etc/GMT-14", "posix/Europe/Paris"}) {
    EXPECT_TRUE(isZoneName(good)) << good;
  }
  // Covers absolute paths, parent steps, empty components and characters outside the names' set.
  // Two dots are refused even inside a component, as in a..b.
  for (const std::string_view bad : {"", "/etc/passwd", "../etc/passwd", "Europe/../../etc/passwd", "Europe//Berlin",
                                     "Europe/", "Europe/Ber lin", "Europe\\Berlin", "a..b", "Europe/Berlin\n"}) {
    EXPECT_FALSE(isZoneName(bad)) << bad;
  }
  EXPECT_FALSE(posixZoneFromZoneinfo("../etc/passwd"));
  EXPECT_FALSE(posixZoneFromZoneinfo("/usr/share/zoneinfo/UTC"));
  // Shaped like a name but absent from the database, which gives no zone rather than an error.
  EXPECT_FALSE(posixZoneFromZoneinfo("No/Such_Zone"));
  // Blanks around the name are trimmed before the lookup.
  EXPECT_EQ(posixZoneFromZoneinfo("  UTC  ")->rule, "UTC0");
}

}  // namespace
}  // namespace nv
