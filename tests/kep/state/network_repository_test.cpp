/*
 * Checks how the list of subnets to scan is cleaned up and stored. The cleaning function is tested
 * alone first, then through the repository, which keeps the list as a JSON array in one hub
 * setting and cleans it on saving and on reading.
 */
#include "state/network_repository.h"

#include <gtest/gtest.h>

#include "state/hub_database.h"
#include "state/recording_repository.h"

namespace kep {
namespace {

TEST(ScanSubnets, NormalisingTrimsDropsInvalidAndDuplicatesAndStopsAtEight) {
  std::vector<std::string> in = {"  10.0.0.0/24 ", "10.0.0.0/24", "", "not-a-subnet"};
  for (int i = 1; i <= 9; ++i) in.push_back("192.168." + std::to_string(i) + ".0/24");
  std::vector<std::string> expected = {"10.0.0.0/24"};
  for (int i = 1; i <= 7; ++i) expected.push_back("192.168." + std::to_string(i) + ".0/24");
  EXPECT_EQ(normalizeScanSubnets(in), expected);
}

TEST(ScanSubnets, EntriesThatNameNoHostAreDropped) {
  // An octet above 255, a prefix that is no number and an IPv6 address are dropped. The
  // three-octet short form is kept as written.
  EXPECT_EQ(normalizeScanSubnets({"192.168.1.300", "192.168.1.0/x", "fe80::1", "192.168.1", "10.0.0.9/32"}),
            (std::vector<std::string>{"192.168.1", "10.0.0.9/32"}));
}

TEST(NetworkRepository, SavesReadsAndDeletes) {
  auto db = HubDatabase::openFile(":memory:");
  NetworkRepository repo(*db);
  EXPECT_TRUE(repo.scanSubnets().empty());
  EXPECT_EQ(repo.saveScanSubnets({" 10.1.0.0/24", "x"}), (std::vector<std::string>{"10.1.0.0/24"}));
  EXPECT_EQ(readHubSetting(*db, "scan_subnets"), R"(["10.1.0.0/24"])");
  EXPECT_EQ(repo.scanSubnets(), (std::vector<std::string>{"10.1.0.0/24"}));
  EXPECT_TRUE(repo.saveScanSubnets({"nope", ""}).empty());
  // Saving a list with nothing valid removes the setting instead of storing an empty array.
  EXPECT_FALSE(readHubSetting(*db, "scan_subnets"));
  EXPECT_TRUE(repo.scanSubnets().empty());
}

TEST(NetworkRepository, DamagedValueReadsAsNoSubnets) {
  auto db = HubDatabase::openFile(":memory:");
  NetworkRepository repo(*db);
  struct Case {
    const char* stored;
    std::vector<std::string> read;
  };
  for (const Case& c : {Case{"not json", {}}, Case{R"({"a":1})", {}},
                        Case{R"([" 10.0.0.0/24 ", 5, "", null, "10.2.0.0/24"])", {"10.0.0.0/24", "10.2.0.0/24"}}}) {
    // Written past the repository, so only the reading side can clean it. Non-text entries are
    // skipped without losing their neighbours.
    writeHubSetting(*db, "scan_subnets", std::string(c.stored));
    EXPECT_EQ(repo.scanSubnets(), c.read) << c.stored;
  }
}

}  // namespace
}  // namespace kep
