/*
 * Checks how running screens are matched to newly arrived plans, and how tiles and spacing are
 * sized. match_screens sorts both sides into three index lists: pairs to keep, running screens to
 * close and plans to open. tiles_changed then takes those kept pairs and tells whether the picture
 * on one of them differs. The size functions work on numbers alone, except that screen_scale also
 * reads two environment variables. No display is opened.
 */
#include "nvwall_render/src/plans.h"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

namespace nvwall {
namespace {

// Just the address of each tile is set and the rest stays at its default, so two plans built from
// the same arguments compare equal.
ScreenPlan plan(std::optional<std::string> output, std::vector<std::string> urls, bool wake = false) {
    ScreenPlan p;
    p.output = std::move(output);
    for (auto& u : urls) {
        TileSpec t;
        t.url = u;
        p.tiles.push_back(t);
    }
    p.wake = wake;
    return p;
}

using Kept = std::vector<std::pair<std::size_t, std::size_t>>;
using Idx = std::vector<std::size_t>;

// The third value of a running screen marks a dark slot, one that shows nothing. In a kept pair
// the running index comes first: {1, 0} means that running screen 1 goes on with plan 0. A slot
// that has to start afresh appears in both to_close and to_open, as when wake changes.
TEST(MatchScreens, MultiScreenTable) {
    struct Case {
        const char* what;
        std::vector<RunningScreen> running;
        std::vector<ScreenPlan> plans;
        Kept kept;
        Idx to_close, to_open;
    };
    const Case cases[] = {
        {"case of the output is ignored",
         {{"HDMI-A-1", plan("HDMI-A-1", {"a"}), false}},
         {plan("hdmi-a-1", {"b"})},
         {{0, 0}},
         {},
         {}},
        {"wake flipped: closed and opened again",
         {{"HDMI-A-1", plan("HDMI-A-1", {"a"}), false}},
         {plan("HDMI-A-1", {"a"}, true)},
         {},
         {0},
         {0}},
        {"entry removed: switched off; new entry opened",
         {{"HDMI-A-1", plan("HDMI-A-1", {"a"}), false}, {"DP-1", plan("DP-1", {"b"}), false}},
         {plan("DP-1", {"b"}), plan("DP-2", {"c"})},
         {{1, 0}},
         {0},
         {1}},
        {"unchanged dark slot stays; changed dark slot is tried again",
         {{"DP-1", plan("DP-1", {"a"}), true}, {"DP-2", plan("DP-2", {"b"}), true}},
         {plan("DP-1", {"a"}), plan("DP-2", {"c"})},
         {{0, 0}},
         {1},
         {1}},
    };
    for (const auto& c : cases) {
        // True selects the rules for several screens, where output names pair the two sides up.
        auto m = match_screens(c.running, c.plans, true);
        EXPECT_EQ(m.kept, c.kept) << c.what;
        EXPECT_EQ(m.to_close, c.to_close) << c.what;
        EXPECT_EQ(m.to_open, c.to_open) << c.what;
    }
}

// With one running slot the output name is not compared: a screen on HDMI-A-1 is kept for a plan
// that says DP-1, even with wake changed. The name decides when two slots run, and if it fits
// neither, both close and the plan is opened anew. A dark slot is retried when its plan has
// changed.
TEST(MatchScreens, SingleScreenTable) {
    struct Case {
        const char* what;
        std::vector<RunningScreen> running;
        ScreenPlan plan0;
        Kept kept;
        Idx to_close, to_open;
    };
    const Case cases[] = {
        {"no slot", {}, plan(std::nullopt, {"a"}), {}, {}, {0}},
        {"one running slot is kept whatever its output",
         {{"HDMI-A-1", plan("HDMI-A-1", {"a"}), false}},
         plan("DP-1", {"b"}, true),
         {{0, 0}},
         {},
         {}},
        {"changed dark slot", {{"", plan(std::nullopt, {"a"}), true}}, plan(std::nullopt, {"b"}), {}, {0}, {0}},
        {"two slots, output names one",
         {{"HDMI-A-1", plan("HDMI-A-1", {"a"}), false}, {"DP-1", plan("DP-1", {"b"}), false}},
         plan("dp-1", {"c"}),
         {{1, 0}},
         {0},
         {}},
        {"two slots, output names none of them",
         {{"HDMI-A-1", plan("HDMI-A-1", {"a"}), false}, {"DP-1", plan("DP-1", {"b"}), false}},
         plan(std::nullopt, {"c"}),
         {},
         {0, 1},
         {0}},
    };
    for (const auto& c : cases) {
        auto m = match_screens(c.running, {c.plan0}, false);
        EXPECT_EQ(m.kept, c.kept) << c.what;
        EXPECT_EQ(m.to_close, c.to_close) << c.what;
        EXPECT_EQ(m.to_open, c.to_open) << c.what;
    }
}

TEST(TilesChanged, OnlyKeptRunningPlansWithTilesCount) {
    std::vector<RunningScreen> running{{"HDMI-A-1", plan("HDMI-A-1", {"a"}), false}};
    ScreenMatch m;
    // The match is written by hand, so this test does not depend on match_screens.
    m.kept = {{0, 0}};
    EXPECT_FALSE(tiles_changed(m, running, {plan("HDMI-A-1", {"a"})}));
    EXPECT_TRUE(tiles_changed(m, running, {plan("HDMI-A-1", {"b"})}));
    EXPECT_FALSE(tiles_changed(m, running, {plan("HDMI-A-1", {})}));  // no tiles: the old ones play on
    auto renamed = plan("HDMI-A-1", {"a"});
    renamed.tiles[0].name = "Porch";
    // The address is unchanged, so a new name alone counts as a change.
    EXPECT_TRUE(tiles_changed(m, running, {renamed}));
    auto nan_plan = plan("HDMI-A-1", {"a"});
    nan_plan.tiles[0].x = std::nan("");
    running[0].plan = nan_plan;
    // The same plan stands on both sides, yet it counts as changed: a plan with a NaN in it
    // reports a change on each comparison.
    EXPECT_TRUE(tiles_changed(m, running, {nan_plan}));  // a NaN never equals
}

TEST(TilePixels, RoundsRaisesTo16AndStaysWithinTheScreen) {
    EXPECT_EQ(tile_pixels(1920, 0.5), 960);
    EXPECT_EQ(tile_pixels(1080, 1.0 / 3), 360);
    // The lower bound wins over the screen size: 5 * 0.5 is 2.5, and the result is 16 although the
    // screen has 5 pixels.
    EXPECT_EQ(tile_pixels(5, 0.5), 16);
    EXPECT_EQ(tile_pixels(1920, 0.0), 16);
    // NaN ends at the lower bound, like zero and negative shares.
    EXPECT_EQ(tile_pixels(1920, std::nan("")), 16);
    // The product, about 1.9e15, is far beyond an int, so it has to be limited before it is
    // converted.
    EXPECT_EQ(tile_pixels(1920, 1e12), 1920);
    EXPECT_EQ(tile_pixels(640, 1000.0), 640);
    EXPECT_EQ(tile_pixels(360, 1.0000001), 360);
    EXPECT_EQ(tile_pixels(1920, -3.0), 16);
}

// Without a setting the scale follows the screen size, 1.0 at 1920x1080 and 2.0 at twice that, but
// does not fall below 0.6. A set scale is held between 0.25 and 4, and zero, negative or
// unreadable values are ignored. The gap is 4 times the scale unless NVWALL_GAP gives a number,
// which may be negative. Spaces are accepted around the scale but not before the gap.
TEST(ScreenScale, EnvironmentTable) {
    struct Case {
        const char* scale;  // null: unset
        const char* gap;
        std::uint32_t w, h;
        double ui, gap_px;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1920, 1080, 1.0, 4.0}, {nullptr, nullptr, 3840, 2160, 2.0, 8.0},
        {nullptr, nullptr, 640, 480, 0.6, 2.4},   {"0", nullptr, 1920, 1080, 1.0, 4.0},
        {"-1", nullptr, 1920, 1080, 1.0, 4.0},    {"big", nullptr, 1920, 1080, 1.0, 4.0},
        {"10", nullptr, 1920, 1080, 4.0, 16.0},   {"0.1", nullptr, 1920, 1080, 0.25, 1.0},
        {" 1.5 ", nullptr, 1920, 1080, 1.5, 6.0}, {nullptr, " 6", 1920, 1080, 1.0, 4.0},
        {nullptr, "-2", 1920, 1080, 1.0, -2.0},   {nullptr, "6", 1920, 1080, 1.0, 6.0},
    };
    for (const auto& c : cases) {
        // A null has to remove the variable, or the value of an earlier case would still apply.
        if (c.scale)
            setenv("NVWALL_UI_SCALE", c.scale, 1);
        else
            unsetenv("NVWALL_UI_SCALE");
        if (c.gap)
            setenv("NVWALL_GAP", c.gap, 1);
        else
            unsetenv("NVWALL_GAP");
        auto s = screen_scale(c.w, c.h);
        EXPECT_DOUBLE_EQ(s.ui_scale, c.ui) << (c.scale ? c.scale : "unset");
        EXPECT_DOUBLE_EQ(s.gap, c.gap_px) << (c.gap ? c.gap : "unset");
        // The corner radius follows the scale and is not affected by a gap from the environment.
        EXPECT_DOUBLE_EQ(s.radius, 10.0 * c.ui);
    }
    // Leaves the process without these settings for tests that run later.
    unsetenv("NVWALL_UI_SCALE");
    unsetenv("NVWALL_GAP");
}

}  // namespace
}  // namespace nvwall
