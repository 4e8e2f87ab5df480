// The kernel backend's card search, on what this machine has (or lacks) and on folders made like /dev/dri.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nvwall_render/src/display/display.h"

namespace nvwall {
namespace {

// A non-empty NVWALL_CARD replaces the folder scan, so there is one candidate whatever cards the
// machine has. The error holds both the count and the reason of the last failed open, which is why
// the path must be one that does not exist.
TEST(DrmCard, NamedNodeThatCannotOpenCountsOneCandidate) {
    const std::string missing = (std::filesystem::temp_directory_path() / "nvwall-no-such-card").string();
    setenv("NVWALL_CARD", missing.c_str(), 1);
    auto card = open_card();
    ASSERT_FALSE(card);
    EXPECT_EQ(card.error, "no usable DRM card among 1 candidate(s); last: open " + missing +
                              ": No such file or directory (os error 2)");
}

// An empty NVWALL_CARD behaves like no named card and leads to the folder scan, not to an attempt
// to open "". The expected text holds just where /dev/dri is absent, so the check for it comes
// before the environment is touched.
TEST(DrmCard, EmptyCardVariableScansDevDri) {
    if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has /dev/dri";
    setenv("NVWALL_CARD", "", 1);
    auto card = open_card();
    ASSERT_FALSE(card);
    EXPECT_EQ(card.error,
              "no DRM card node in /dev/dri or /dev/dri/by-path: this box has no              screen, or the "
              "container was not given one");
}

struct Node {
    std::string name;               // below the folder; "by-path/..." lies in its by-path folder
    unsigned major = 0, minor = 0;  // a character device of this number, unless it is a link or a file
    std::string link;               // a symbolic link to this, relative to where it lies
    bool plain = false;
};
// The empty link and the false flag are what send this node to the mknod branch of the loop below.
Node device(std::string name, unsigned major, unsigned minor) { return {std::move(name), major, minor, "", false}; }
Node link(std::string name, std::string to) { return {std::move(name), 0, 0, std::move(to), false}; }
Node file(std::string name) { return {std::move(name), 0, 0, "", true}; }

TEST(DrmCard, TheScanTakesPrimaryNodesOfBothFoldersByPath) {
    struct Case {
        const char* what;
        std::vector<Node> nodes;
        std::vector<std::string> found;  // below the folder
    };
    const std::vector<Case> cases = {
        {"a card and its by-path link: the link sorts first, and render nodes are never candidates",
         {device("card0", 226, 0), device("renderD128", 226, 128), link("by-path/pci-0000:00:02.0-card", "../card0"),
          link("by-path/pci-0000:00:02.0-render", "../renderD128")},
         {"by-path/pci-0000:00:02.0-card", "card0"}},
        {"two cards in path order", {device("card1", 226, 1), device("card0", 226, 0)}, {"card0", "card1"}},
        {"minor 63 is a card; minor 64, another major, a plain file and a dangling link are not",
         {device("card63", 226, 63), device("controlD64", 226, 64), device("null", 1, 3), file("version"),
          link("card9", "gone")},
         {"card63"}},
        {"nothing in it", {}, {}},
    };
    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto root = std::filesystem::temp_directory_path() / ("nvwall-dri-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, or the nodes of the case before would be found
        // again.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        for (const Node& n : c.nodes) {
            const auto path = root / n.name;
            // Creates by-path when the name lies in it; for the other nodes the parent is the
            // root, which exists already.
            std::filesystem::create_directories(path.parent_path());
            if (n.plain) {
                std::ofstream(path) << "1\n";
            } else if (!n.link.empty()) {
                // The target is stored as written and resolved from the link's own folder:
                // "../card0" inside by-path reaches card0 in the root, while "gone" leads nowhere.
                std::filesystem::create_symlink(n.link, path);
            } else if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(n.major, n.minor)) != 0) {
                // The text is taken before the clean-up, whose own system calls may overwrite
                // errno.
                const std::string why = std::strerror(errno);
                std::filesystem::remove_all(root);
                // The skip returns from the whole test, so the folder has to be removed before it.
                // Making device nodes usually needs privileges that a plain user lacks.
                GTEST_SKIP() << "cannot make device nodes here (" << why << "); the scan needs them";
            }
        }
        std::vector<std::string> want;
        // The scan returns full paths, so the expected names are put below the root, in the order
        // the case lists them.
        for (const std::string& f : c.found) want.push_back((root / f).string());
        EXPECT_EQ(scan_card_nodes(root.string()), want);
    }
    // No folder at all.
    std::filesystem::remove_all(root);
    // A folder that is missing gives the same empty list as one with nothing in it, not an error.
    EXPECT_EQ(scan_card_nodes(root.string()), std::vector<std::string>{});
}

}  // namespace
}  // namespace nvwall
