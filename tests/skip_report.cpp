// Linked into every unit test binary: each skipped test is printed with its reason (the brief printer says
// nothing of skips) and written to <build>/test-results/<ctest name>.skips, which scripts/test counts; a binary
// whose every test skipped ends with 77, which ctest reports as skipped rather than passed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSkippedExit = 77;

class SkipReport : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* result = info.result();
    if (!result || !result->Skipped()) return;
    std::string reason;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const auto& part = result->GetTestPartResult(i);
      if (part.skipped() && part.message()) reason = part.message();
    }
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    std::printf("[  SKIPPED ] %s: %s\n", name.c_str(), reason.empty() ? "no reason given" : reason.c_str());
    std::fflush(stdout);
    skipped_.push_back(name + "\t" + (reason.empty() ? "no reason given" : reason));
  }

  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    const char* ctestName = std::getenv("NV_CTEST_NAME");
    const char* buildDir = std::getenv("NV_BUILD_DIR");
    if (ctestName && buildDir) {
      std::error_code ec;
      const std::filesystem::path folder = std::filesystem::path(buildDir) / "test-results";
      const std::filesystem::path file = folder / (std::string(ctestName) + ".skips");
      if (skipped_.empty()) {
        std::filesystem::remove(file, ec);
      } else {
        std::filesystem::create_directories(folder, ec);
        std::ofstream out(file, std::ios::trunc);
        for (const auto& line : skipped_) out << ctestName << '\t' << line << '\n';
      }
    }
    if (unit.Passed() && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
      std::fflush(nullptr);
      std::exit(kSkippedExit);
    }
  }

 private:
  std::vector<std::string> skipped_;
};

// Registered before main: gtest_main's InitGoogleTest keeps listeners appended earlier.
[[maybe_unused]] const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
  return true;
}();

}  // namespace
