// The statistics window and the two files the renderer writes beside the document: the health file and the
// screen memory.
#include "nvwall_render/src/health/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>
#include <iterator>

#include "nvwall_render/src/display/screen_memory.h"
#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

namespace fs = std::filesystem;

class Folder : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nvwall-health-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        set_log_sink([this](const std::string& l) { lines_.push_back(l); });
    }
    void TearDown() override {
        set_log_sink({});
        fs::permissions(dir_, fs::perms::owner_all);
        fs::remove_all(dir_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
    std::vector<std::string> lines_;
};

TEST(Stats, PerPassValues) {
    EXPECT_EQ(per_pass_us(1'900'000, 600), 3u);
    EXPECT_EQ(per_pass_us(999, 1), 0u);
    EXPECT_EQ(per_pass(70, 0), 70u);
    EXPECT_EQ(per_pass(70, 8), 8u);
}

TEST(Stats, CpuSecondsFromStat) {
    // The command name may hold ") " itself; the fields count from the last one.
    EXPECT_DOUBLE_EQ(cpu_seconds_of("42 (a) b) S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20"), 4.0);
    EXPECT_EQ(cpu_seconds_of("42 (a) S 1 2"), 0.0);
    EXPECT_EQ(cpu_seconds_of("garbage"), 0.0);
    EXPECT_GT(cpu_seconds(), 0.0);
}

TEST(Stats, CpuPercentRounding) {
    EXPECT_EQ(cpu_percent(1.005, 0, 10), 10);
    EXPECT_EQ(cpu_percent(0.125, 0, 0.5), 25);
    EXPECT_EQ(cpu_percent(0.0025, 0, 0.001), 250);
    EXPECT_EQ(cpu_percent(std::nan(""), 0, 10), 0);
}

TEST(Stats, TileTextsAndTheLine) {
    EXPECT_EQ(tile_text("Porch", 150, 0.26, "vaapi", ""), "Porch=150f/0.3s/vaapi");
    EXPECT_EQ(tile_text("Gate", 0, std::nullopt, "?", "/4ms"), "Gate=0f/?/4ms");
    StatsLine s;
    s.passes = 600;
    s.decoder = "no";
    s.cpu_percent = 48;
    s.load = "0.50";
    s.rss = "149468 kB";
    s.sums.render_us = 1'900'000;
    s.sums.wait_ms = 7800;
    s.sums.flip_ms = 7800;
    s.tiles = {"[HDMI-A-1]", "Porch=150f/0.3s/no"};
    EXPECT_EQ(stats_line(s),
              "wall: 600 composites [no] cpu 48% load 0.50 rss 149468 kB | per pass: render 3ms comp 0ms present 0ms "
              "(swap 0ms flip 13ms [lock 0 addfb 0 wait 13] gpu 0ms) | [HDMI-A-1]  Porch=150f/0.3s/no");
}

TEST(Health, CompactSortedJsonWithReasonsOnlyOnDarkSlots) {
    HealthReport r;
    r.at = 1700000000;
    r.composites = 581;
    r.decoder = "no";
    r.render_ms = 3;
    r.tiles = 1;
    r.window_seconds = 10.25;
    r.screens.push_back(ScreenHealth{false, "HDMI-A-1", "", 581, "no", 640, 360, 1, {}});
    r.screens.push_back(ScreenHealth{true, "DP-9", "this card has no connector named DP-9", 0, "?", 0, 0, 0, {}});
    r.screens.push_back(ScreenHealth{false, "HDMI-A-2", "", 3, "?", 480, 270, 0, {{"Shed", "past the cap"}}});
    EXPECT_EQ(
        health_json(r),
        R"({"at":1700000000,"composites":581,"decoder":"no","renderMs":3,"screens":[)"
        R"({"composites":581,"decoder":"no","failed":false,"height":360,"output":"HDMI-A-1","tiles":1,"width":640},)"
        R"({"composites":0,"decoder":"?","failed":true,"height":0,"output":"DP-9",)"
        R"("reason":"this card has no connector named DP-9","tiles":0,"width":0},)"
        R"({"composites":3,"darkTiles":[{"name":"Shed","reason":"past the cap"}],"decoder":"?","failed":false,)"
        R"("height":270,"output":"HDMI-A-2","tiles":0,"width":480}],"tiles":1,"windowSeconds":10.25})");
    r.window_seconds = std::numeric_limits<double>::infinity();
    EXPECT_NE(health_json(r).find(R"("windowSeconds":null)"), std::string::npos);
}

TEST(Health, PathsBesideTheDocument) {
    EXPECT_EQ(beside_document("/var/lib/nvhub/wall.json", "wall-health.json"), "/var/lib/nvhub/wall-health.json");
    EXPECT_EQ(beside_document("wall.json", "wall-health.json"), "wall-health.json");
    EXPECT_EQ(temporary_name("/x/wall-health.json"), "/x/wall-health.json.tmp");
    EXPECT_EQ(screen_memory_path("/x/wall.json"), "/x/wall-screen.json");
}

TEST_F(Folder, ReplacingWritesAreOwnerOnlyAndFailuresAreNotedOnce) {
    const auto path = (dir_ / "wall-health.json").string();
    {
        std::ofstream old(dir_ / "wall-health.json.tmp");  // a stale temporary file with wide permissions
    }
    fs::permissions(dir_ / "wall-health.json.tmp", fs::perms::all);
    ASSERT_EQ(write_replacing(path, "{\"a\":1}"), std::nullopt);
    EXPECT_EQ(read(path), "{\"a\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "wall-health.json.tmp"));

    auto err = write_replacing((dir_ / "missing" / "wall-health.json").string(), "{}");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("(os error 2)"), std::string::npos) << *err;
    FailureNote note;
    note.failed("wall: could not write x: " + *err);
    note.failed("wall: could not write x: " + *err);
    note.ok();
    note.failed("wall: could not write x: " + *err);
    EXPECT_EQ(lines_.size(), 2u);
}

ModeSpec mode(std::uint16_t w, std::uint16_t h) {
    ModeSpec m;
    m.name = std::to_string(w) + "x" + std::to_string(h);
    m.clock = 148500;
    m.hdisplay = w;
    m.hsync_start = w + 88;
    m.hsync_end = w + 132;
    m.htotal = w + 280;
    m.vdisplay = h;
    m.vsync_start = h + 4;
    m.vsync_end = h + 9;
    m.vtotal = h + 45;
    m.vrefresh = 60;
    m.type = 0x48;
    return m;
}

Screen driven(const std::string& name, ModeSpec m, bool from_memory = false) {
    Screen s;
    s.name = name;
    s.mode = std::move(m);
    s.from_memory = from_memory;
    return s;
}

TEST(ScreenMemoryFile, ReadsOnlyUsableEntriesFirstOfEachName) {
    auto text = screen_memory_text({{"HDMI-A-1", mode(1920, 1080)}});
    EXPECT_EQ(text.substr(0, 62), R"({"output":"HDMI-A-1","mode":{"name":"1920x1080","clock":148500)");
    auto top = parse_screen_memory(text);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->mode, mode(1920, 1080));

    ModeSpec narrow = mode(1280, 720);
    narrow.htotal = 1000;  // below hdisplay
    std::string list = screen_memory_text(
        {{"HDMI-A-1", mode(1920, 1080)}, {"hdmi-a-1", mode(800, 600)}, {"DP-1", narrow}, {"DP-2", mode(1280, 720)}});
    auto entries = parse_screen_memory_list(list);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mode.hdisplay, 1920);
    EXPECT_EQ(entries[1].output, "DP-2");

    ModeSpec no_clock = mode(1920, 1080);
    no_clock.clock = 0;
    EXPECT_FALSE(parse_screen_memory(screen_memory_text({{"HDMI-A-1", no_clock}})));
    EXPECT_FALSE(parse_screen_memory(R"({"output":"HDMI-A-1","mode":{"name":"x","clock":-1}})"));
    EXPECT_FALSE(parse_screen_memory("not json"));
    std::string wide = text;
    wide.replace(wide.find("\"hdisplay\":1920"), 15, "\"hdisplay\":70000");
    EXPECT_FALSE(parse_screen_memory(wide));
    EXPECT_TRUE(parse_screen_memory_list(R"({"screens":{}})").empty());
}

TEST(ScreenMemoryFile, ModeNamesAreCodePoints) {
    EXPECT_EQ(mode_name_text(std::string("1920x1080i\0junk", 15)), "1920x1080i");
    EXPECT_EQ(mode_name_text("a\xe9"), "a\u00e9");
}

TEST_F(Folder, RememberingMergesAndWritesOnlyChanges) {
    const std::string path = (dir_ / "wall-screen.json").string();
    const Screen one = driven("HDMI-A-1", mode(1920, 1080)), two = driven("HDMI-A-2", mode(1280, 720));
    std::vector<const Screen*> both = {&one, &two};
    remember_screens(path, both);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              "wall: remembering HDMI-A-1 at 1920x1080@60, HDMI-A-2 at 1280x720@60 to wake them if they sleep");
    const auto mtime = fs::last_write_time(path);
    remember_screens(path, both);
    EXPECT_EQ(lines_.size(), 1u);
    EXPECT_EQ(fs::last_write_time(path), mtime);

    // Only the second is driven now: it comes first, the first keeps its entry after it.
    std::vector<const Screen*> second = {&two};
    remember_screens(path, second);
    EXPECT_EQ(lines_.back(), "wall: remembering HDMI-A-2 at 1280x720@60 to wake it if it sleeps");
    auto list = read_screen_memory_list(path);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].output, "HDMI-A-2");
    EXPECT_EQ(list[1].output, "HDMI-A-1");
    EXPECT_EQ(read_screen_memory(path)->output, "HDMI-A-2");

    // A screen woken from memory never changes the file; nothing happens without a path.
    const Screen woken = driven("HDMI-A-1", mode(800, 600), true);
    std::vector<const Screen*> just_woken = {&woken};
    const auto size = lines_.size();
    remember_screens(path, just_woken);
    remember_screens(std::nullopt, both);
    EXPECT_EQ(lines_.size(), size);
    EXPECT_EQ(read_screen_memory(path)->output, "HDMI-A-2");
}

TEST_F(Folder, AnUnreadableMemoryIsNoMemoryAndNeverThrows) {
    // A folder where the file should be: opening works, reading fails.
    const auto folder = dir_ / "wall-screen.json";
    fs::create_directories(folder);
    EXPECT_FALSE(read_screen_memory(folder.string()));
    EXPECT_TRUE(read_screen_memory_list(folder.string()).empty());
    const Screen one = driven("HDMI-A-1", mode(1920, 1080));
    std::vector<const Screen*> screens = {&one};
    remember_screens(folder.string(), screens);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("wall: could not remember this screen: ")) << lines_[0];

    // A pipe nobody writes to is not waited on.
    const auto pipe = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(read_screen_memory(pipe.string()));
    EXPECT_TRUE(read_screen_memory_list(pipe.string()).empty());
}

TEST_F(Folder, RememberingIntoAFolderThatCannotBeWrittenSaysSo) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    const Screen one = driven("HDMI-A-1", mode(1920, 1080));
    std::vector<const Screen*> screens = {&one};
    remember_screens((dir_ / "wall-screen.json").string(), screens);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("wall: could not remember this screen: Permission denied")) << lines_[0];
}

}  // namespace
}  // namespace nvwall
