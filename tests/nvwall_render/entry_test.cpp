/*
 * Checks the decisions made at start-up that need neither a screen nor a playing video.
 * Command-line arguments become a mode with its paths, a list of addresses becomes a grid of
 * tiles, and a fit word with two environment variables becomes the player's option list. The last
 * test looks up GL functions by name, as the player would, and checks which are withheld or
 * replaced. The tests pass no results to each other, but the environment is shared by the process,
 * so the options test clears its variables before and after use.
 */
#include "nvwall_render/src/entry.h"

#include <gtest/gtest.h>

#include "nvwall_render/src/player.h"

namespace nvwall {
namespace {

// A first argument that starts with two hyphens must match a known option exactly, case included,
// and have enough arguments after it; otherwise the answer is usage. Everything else, even "-x" or
// an empty string, counts as a document to run. Surplus arguments are ignored.
TEST(CommandLine, ModeTable) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        Mode mode;
    };
    const Case cases[] = {
        {{}, Mode::usage},
        {{"--capture", "doc.json"}, Mode::usage},
        {{"--capture", "doc.json", "out.ppm"}, Mode::capture},
        {{"--selftest-tiles"}, Mode::usage},
        {{"--selftest-tiles", "a", "b"}, Mode::selftest_tiles},
        {{"--SELFTEST-DISPLAY"}, Mode::usage},
        {{"--selftest-display", "extra"}, Mode::selftest_display},
        {{"--anything"}, Mode::usage},
        {{"-x"}, Mode::run},
        {{""}, Mode::run},
        {{"wall.json", "extra"}, Mode::run},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_command_line(c.args).mode, c.mode) << (c.args.empty() ? "(none)" : c.args[0]);
    }
    auto cap = parse_command_line({"--capture", "d.json", "o.ppm", "x"});
    EXPECT_EQ(cap.doc_path, "d.json");
    EXPECT_EQ(cap.capture_path, "o.ppm");
}

// The column count is the square root of n rounded up, and there are as many rows as needed. For n
// = 10 that is 4 columns and 3 rows, so tile 9 lies in row 2, column 1: x = 1/4, y = 2/3.
TEST(SelftestPlan, GridFillsRowByRow) {
    struct Case {
        std::size_t n, last;
        double x, y, w, h;
    };
    const Case cases[] = {
        {1, 0, 0.0, 0.0, 1.0, 1.0},
        {2, 1, 0.5, 0.0, 0.5, 1.0},
        {3, 2, 0.0, 0.5, 0.5, 0.5},
        {5, 4, 1.0 / 3, 0.5, 1.0 / 3, 0.5},
        {10, 9, 0.25, 2.0 / 3, 0.25, 1.0 / 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < c.n; ++i) urls.push_back("u" + std::to_string(i));
        auto plan = selftest_plan(urls);
        ASSERT_EQ(plan.tiles.size(), c.n);
        const auto& t = plan.tiles[c.last];
        EXPECT_EQ(t.name, "tile" + std::to_string(c.last));
        // The camera id repeats the tile name, as a bare address brings no id of its own.
        EXPECT_EQ(t.camera_id, t.name);
        EXPECT_EQ(t.url, urls[c.last]);
        EXPECT_DOUBLE_EQ(t.x, c.x) << c.n;
        EXPECT_DOUBLE_EQ(t.y, c.y) << c.n;
        EXPECT_DOUBLE_EQ(t.w, c.w) << c.n;
        EXPECT_DOUBLE_EQ(t.h, c.h) << c.n;
        EXPECT_FALSE(plan.output);
        EXPECT_FALSE(plan.setup);
    }
}

TEST(TileOptions, FitRuleAndEnvironment) {
    struct Case {
        const char* fit;
        const char* keepaspect;
        const char* panscan;
    };
    // Only the exact lowercase words count: "Fill" gets the values of "fit". "fill" keeps the
    // aspect ratio and crops through panscan, while "stretch" gives the ratio up.
    const Case cases[] = {
        {"fill", "yes", "1.0"}, {"stretch", "no", "0.0"}, {"Fill", "yes", "0.0"}, {"fit", "yes", "0.0"}};
    for (const auto& c : cases) {
        auto [k, p] = fit_options(c.fit);
        EXPECT_STREQ(k, c.keepaspect) << c.fit;
        EXPECT_STREQ(p, c.panscan) << c.fit;
    }
    auto value = [](const std::vector<std::pair<std::string, std::string>>& o, const std::string& name) {
        for (const auto& [n, v] : o) {
            if (n == name) return v;
        }
        // A marker for an absent option, since an empty string is a valid value for hwdec below.
        return std::string("(missing)");
    };
    unsetenv("NVWALL_HWDEC");
    unsetenv("NVWALL_MPV_LOG");
    auto o = tile_options("fit");
    // The full count is pinned, so adding or dropping an option means changing this number too.
    EXPECT_EQ(o.size(), 37u);
    EXPECT_EQ(o.front().first, "vo");
    EXPECT_EQ(o.back(), (std::pair<std::string, std::string>{"network-timeout", "5"}));
    EXPECT_EQ(value(o, "hwdec"), "vaapi,vaapi-copy");
    EXPECT_EQ(value(o, "msg-level"), "all=no");
    setenv("NVWALL_HWDEC", "", 1);
    // A variable that is set but empty is passed on as it is; the default applies only when it is
    // unset.
    EXPECT_EQ(value(tile_options("fit"), "hwdec"), "");
    // Logging is turned on by exactly "1"; a leading zero or space is enough to leave it off.
    for (const char* off : {"true", "yes", "01", " 1"}) {
        setenv("NVWALL_MPV_LOG", off, 1);
        EXPECT_EQ(value(tile_options("fit"), "terminal"), "no") << off;
    }
    setenv("NVWALL_MPV_LOG", "1", 1);
    EXPECT_EQ(value(tile_options("fit"), "terminal"), "yes");
    EXPECT_EQ(value(tile_options("fit"), "msg-level"), "all=error,vd=v,vo=v");
    unsetenv("NVWALL_HWDEC");
    unsetenv("NVWALL_MPV_LOG");
}

TEST(GlLookup, NoBufferStorageAndNullFences) {
    EXPECT_EQ(mpv_gl_lookup(nullptr, "glBufferStorage"), nullptr);
    EXPECT_EQ(mpv_gl_lookup(nullptr, "glBufferStorageEXT"), nullptr);
    // Bytes that are not valid UTF-8 give no function, like an unknown name.
    EXPECT_EQ(mpv_gl_lookup(nullptr, "\xff\xfe"), nullptr);
    // The lookup returns an untyped pointer, so it is cast to the function's shape before the
    // call. No GL context is needed, since the replacement just returns null and creates no fence.
    auto fence = reinterpret_cast<void* (*)(unsigned, unsigned)>(mpv_gl_lookup(nullptr, "glFenceSync"));
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(fence(0x9117, 0), nullptr);
}

}  // namespace
}  // namespace nvwall
