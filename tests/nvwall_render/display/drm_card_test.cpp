// The kernel backend's card search, on what this machine has (or lacks).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "nvwall_render/src/display/display.h"

namespace nvwall {
namespace {

TEST(DrmCard, NamedNodeThatCannotOpenCountsOneCandidate) {
    const std::string missing = (std::filesystem::temp_directory_path() / "nvwall-no-such-card").string();
    setenv("NVWALL_CARD", missing.c_str(), 1);
    auto card = open_card();
    ASSERT_FALSE(card);
    EXPECT_EQ(card.error, "no usable DRM card among 1 candidate(s); last: open " + missing +
                              ": No such file or directory (os error 2)");
}

TEST(DrmCard, EmptyCardVariableScansDevDri) {
    if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has /dev/dri";
    setenv("NVWALL_CARD", "", 1);
    auto card = open_card();
    ASSERT_FALSE(card);
    EXPECT_EQ(card.error,
              "no DRM card node in /dev/dri or /dev/dri/by-path: this box has no              screen, or the "
              "container was not given one");
}

}  // namespace
}  // namespace nvwall
