/*
 * Writes manifest files into a temporary folder, runs discoverAccelerator over chosen folders and
 * checks the resulting report and log. The fixture owns the folder and passes a callback that
 * appends every log line to one list, which keeps growing if a test discovers twice.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accel/accelerator.h"

namespace kep {
namespace {

namespace fs = std::filesystem;

class AcceleratorTest : public ::testing::Test {
 protected:
  AcceleratorTest() {
    // mkdtemp fills in the X's in place, so it needs this writable string, and root is set only
    // once that has succeeded.
    std::string pattern = (fs::path(::testing::TempDir()) / "kep-accel-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root = pattern;
  }
  ~AcceleratorTest() override {
    // With an error code remove_all does not throw on a filesystem error, which inside a
    // destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  AcceleratorReport discover(std::vector<std::string> folders) {
    return discoverAccelerator([this](std::string_view l) { log.emplace_back(l); }, folders);
  }
  fs::path root;
  std::vector<std::string> log;
};

TEST_F(AcceleratorTest, NothingDeclared) {
  auto r = discover({(root / "missing").string()});
  EXPECT_EQ(r.toJson().dump(), R"({"state":"none","declared":0,"running":false})");
  EXPECT_THAT(log, ::testing::ElementsAre("accelerator: none declared; events are classified by the apps"));
}

TEST_F(AcceleratorTest, TheFirstFittedWinsElseTheFirstDeclaredSaysWhy) {
  const auto dir = (root / "m").string();
  // No "name" is given, so the report's name falls back to the id. Both the device and the tool
  // are absent, and the reason lists both.
  write(
      "m/a.json",
      R"({"id": "hailo", "runtime": "hailort", "devices": ["/nonexistent/hailo0"], "requires": ["no-such-tool-xyz"]})");
  write("m/notes.txt", "not a manifest");
  write("m/x.json/inner", "a folder named like a manifest");
  auto r = discover({dir});
  EXPECT_EQ(r.state, AcceleratorState::absent);
  EXPECT_EQ(r.reason, "no /nonexistent/hailo0, no-such-tool-xyz is not installed");
  EXPECT_EQ(r.manifest->name, "hailo");
  write("m/b.json", R"({"id": "cpu", "name": "CPU classifier", "runtime": "onnx", "requires": ["/bin/sh"]})");
  r = discover({dir});
  EXPECT_EQ(r.state, AcceleratorState::present);
  EXPECT_EQ(r.manifest->id, "cpu");
  // Only a.json and b.json count: the text file and the folder x.json are no manifests.
  EXPECT_EQ(r.declared, 2);
}

TEST_F(AcceleratorTest, BadFilesAreSkippedAndAnUnlistableFolderNeverFails) {
  write("m/a.json", "{broken");
  write("m/b.json", "[1]");
  write("m/c.json", R"({"id": "x"})");
  write("m/d.json", R"({"id": "x", "runtime": "r", "name": 5})");
  // "blocker" is a regular file, so the path beneath it cannot be listed as a folder.
  write("blocker", "a file");
  auto r = discover({(root / "m").string(), (root / "blocker" / "sub").string()});
  EXPECT_EQ(r.state, AcceleratorState::none);
  EXPECT_EQ(log.size(), 5u);
}

}  // namespace
}  // namespace kep
