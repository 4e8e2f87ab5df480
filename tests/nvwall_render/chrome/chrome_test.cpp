// The overlay's pieces that need no screen: the clock in its two forms, rates, the redraw key, the setup card's
// geometry and the built-in lockup.
#include "nvwall_render/src/chrome/chrome.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "nvwall_render/src/chrome/setup_card.h"
#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

std::tm at(int wday, int mon, int mday, int hour, int min, int sec) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_wday = wday;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

TEST(Clock, EnglishForm) {
    EXPECT_EQ(english_clock(at(1, 11, 14, 2, 19, 40)), "Mon, Dec 14  \u00B7  2:19:40 AM");
    EXPECT_EQ(english_clock(at(4, 0, 1, 0, 5, 9)), "Thu, Jan 01  \u00B7  12:05:09 AM");
    EXPECT_EQ(english_clock(at(4, 0, 1, 12, 0, 0)), "Thu, Jan 01  \u00B7  12:00:00 PM");
    EXPECT_EQ(english_clock(at(6, 5, 20, 23, 59, 59)), "Sat, Jun 20  \u00B7  11:59:59 PM");
}

TEST(Clock, LocaleKeys) {
    EXPECT_EQ(locale_key("de-DE"), "de_DE");
    EXPECT_EQ(locale_key(" de_DE.UTF-8 "), "de_DE");
    EXPECT_EQ(locale_key("sr_RS.UTF-8@latin"), "sr_RS@latin");
    EXPECT_EQ(locale_key("ja_JP"), "ja_JP");
}

TEST(Clock, FallsBackToEnglishWithoutAUsableLabelLocaleOrPattern) {
    const std::tm t = at(1, 11, 14, 2, 19, 40);
    const std::string english = english_clock(t);
    ChromeTexts texts;
    EXPECT_EQ(clock_text(texts, t), english);
    texts.clock = "%H:%M";
    EXPECT_EQ(clock_text(texts, t), english);  // no locale
    texts.locale = "xx_NOWHERE";
    EXPECT_EQ(clock_text(texts, t), english);
    texts.locale = "C";
    EXPECT_EQ(clock_text(texts, t), "02:19");
    texts.clock = "%H:%Q";
    EXPECT_EQ(clock_text(texts, t), english);  // no such conversion
    texts.clock = "   ";
    EXPECT_EQ(clock_text(texts, t), english);
}

// A German locale compiled into a private folder, so the test needs no locale installed on the machine.
TEST(Clock, FollowsTheLocalesDayAndMonthNames) {
    auto dir = std::filesystem::temp_directory_path() / ("nvwall-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "localedef cannot build de_DE";
    }
    setenv("LOCPATH", dir.c_str(), 1);
    ChromeTexts texts;
    texts.clock = "%A, %d. %B  %H:%M:%S";
    texts.locale = "de-DE";
    EXPECT_EQ(clock_text(texts, at(1, 2, 14, 2, 19, 40)), "Montag, 14. M\u00e4rz  02:19:40");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
}

TEST(Clock, LocalTimeFollowsTheSystemZone) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC0", 1);
    LocalNow utc = local_now();
    setenv("TZ", "NVT-5:30", 1);
    LocalNow east = local_now();
    EXPECT_EQ(east.tm.tm_gmtoff, 5 * 3600 + 1800);
    EXPECT_NEAR(static_cast<double>(east.local_ms - utc.local_ms), 5.5 * 3600 * 1000, 2000);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Rates, Texts) {
    EXPECT_EQ(rate_text(0.9994), "999 kbps");
    EXPECT_EQ(rate_text(0.9996), "1000 kbps");
    EXPECT_EQ(rate_text(1.0), "1.0 Mbps");
    EXPECT_EQ(rate_text(0), "0 kbps");
    EXPECT_EQ(rate_text(12.34), "12.3 Mbps");
}

TEST(RedrawKey, PartsInOrder) {
    LocalNow now;
    now.tm = at(1, 11, 14, 2, 19, 40);
    now.local_ms = 1234;  // phase 12 mod 12 = 0
    const TileSpec tiles[2];
    const StateEntry states[] = {{"ok", true, false}, {"down", false, true}};
    const std::string lines[] = {"buf 1.0s", "sw"};
    SetupSpec card;
    card.url = "https://hub/#setup=x";
    card.busy = true;
    ChromeInputs in{tiles, states, lines, 0, 0, &card, nullptr};
    EXPECT_EQ(redraw_key(in, now), "0:https://hub/#setup=x:buf 1.0s|sw:021940:ok1down0");
    in.setup = nullptr;
    in.debug_lines = {};
    EXPECT_EQ(redraw_key(in, now), ":::021940:ok1down0");
}

TEST(RedrawKey, TwoCallsInOneSecondDrawOnce) {
    std::vector<std::string> lines;
    set_log_sink([&](const std::string& l) { lines.push_back(l); });
    setenv("NVWALL_DEBUG_CHROME", "", 1);
    ChromeLayer layer;
    layer.width = 64;
    layer.height = 36;
    const TileSpec tiles[1];
    ChromeInputs in{tiles, {}, {}, 0, 0, nullptr, nullptr};
    // Three calls can span a second boundary once; at most two of them redraw.
    draw_chrome(layer, in);
    draw_chrome(layer, in);
    draw_chrome(layer, in);
    unsetenv("NVWALL_DEBUG_CHROME");
    set_log_sink({});
    ASSERT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("chrome: redrew layer, ")) << lines[0];
}

TEST(SetupCard, CodePlaces) {
    SetupSpec card;
    card.modules.assign(25, std::string(25, '1'));
    auto q = qr_place(card, 1920, 1080);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->module, 15);
    EXPECT_EQ(q->side, 495);
    EXPECT_EQ(q->left, 712);
    EXPECT_EQ(q->top, 324);
    q = qr_place(card, 1280, 720);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->module, 10);
    EXPECT_EQ(q->side, 330);
    EXPECT_FALSE(qr_place(card, 0, 1080));
    card.modules.front().clear();
    EXPECT_FALSE(qr_place(card, 1920, 1080));
    EXPECT_FALSE(qr_place(SetupSpec{}, 1920, 1080));
}

TEST(SetupCard, LockupIsBuiltInAndScaledToTheWantedHeight) {
    ChromeLayer layer;
    layer.width = 1920;
    layer.height = 1080;
    SetupSpec card;
    card.headline = "Set up";
    prepare_lockup(layer, card);
    ASSERT_NE(layer.lockup, nullptr);
    EXPECT_FALSE(layer.lockup_failed);
    EXPECT_EQ(cairo_image_surface_get_height(layer.lockup), 81);  // 0.075 * 1080
    EXPECT_EQ(cairo_image_surface_get_width(layer.lockup), 243);
    cairo_surface_t* kept = layer.lockup;
    prepare_lockup(layer, card);
    EXPECT_EQ(layer.lockup, kept);
    card.headline.clear();
    prepare_lockup(layer, card);
    EXPECT_EQ(cairo_image_surface_get_height(layer.lockup), 119);  // 0.11 * 1080 = 118.8
    EXPECT_GT(lockup_png().size(), 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lockup_png().data()) + 1, 3), "PNG");
}

}  // namespace
}  // namespace nvwall
