// Image paths, the PPM layout and the snapshot and capture timing; no GPU needed.
#include "nvwall_render/src/display/snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace nvwall {
namespace {

// The rows are written in the order given, here red and then blue, so turning over GL's
// bottom-first rows is not this function's work.
TEST(Ppm, TwoByTwoLayout) {
    const std::uint8_t rgb[] = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
    const std::string file = encode_ppm(2, 2, rgb);
    // The explicit length of 12 is needed because the data has zero bytes, where a C string would
    // end.
    EXPECT_EQ(file, std::string("P6\n2 2\n255\n") + std::string("\xff\0\0\xff\0\0\0\0\xff\0\0\xff", 12));
}

// The first screen keeps the path as it is. For the others the output name goes before the last
// dot of the last path component: "wall.tar.ppm" becomes "wall.tar-HDMI-A-2.ppm". A dot that opens
// the file name, or one in a folder name such as a.b, starts no extension, so the name is
// appended.
TEST(ScreenImagePath, Table) {
    struct Case {
        const char* path;
        bool first;
        const char* expected;
    } cases[] = {
        {"/tmp/wall.ppm", true, "/tmp/wall.ppm"},
        {"/tmp/wall.ppm", false, "/tmp/wall-HDMI-A-2.ppm"},
        {"/tmp/cap", false, "/tmp/cap-HDMI-A-2"},
        {".capture", false, ".capture-HDMI-A-2"},
        {"shots/.capture", false, "shots/.capture-HDMI-A-2"},
        {"wall.tar.ppm", false, "wall.tar-HDMI-A-2.ppm"},
        {"/tmp/a.b/cap", false, "/tmp/a.b/cap-HDMI-A-2"},
        {"..", false, "..-HDMI-A-2"},
        {"/x.ppm", false, "/x-HDMI-A-2.ppm"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(screen_image_path(c.path, "HDMI-A-2", c.first), c.expected) << c.path;
    }
}

TEST(SnapshotSchedule, FirstAfterTheIntervalThenRotatesThroughFortyEight) {
    using namespace std::chrono;
    // Time is passed in, so a minute can go by without waiting.
    const auto start = SnapshotSchedule::Clock::now();
    const auto dir = std::filesystem::temp_directory_path() / ("nvwall-snap-" + std::to_string(::getpid()));
    SnapshotSchedule every_minute(dir.string(), 60, start);
    EXPECT_EQ(every_minute.due(start + seconds(59)), std::nullopt);
    EXPECT_EQ(every_minute.due(start + seconds(60)), dir.string() + "/wall-01.ppm");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // One second short of the next interval, which counts from the image at 60 and not from the
    // start.
    EXPECT_EQ(every_minute.due(start + seconds(119)), std::nullopt);

    // The added empty component makes the folder end in a slash. The file name is joined with
    // another one, hence the double slash expected below.
    SnapshotSchedule every_pass((dir / "").string(), 0, start);
    std::vector<std::string> paths;
    // With an interval of 0 each call is due, even at an unchanged time.
    for (int i = 0; i < 49; ++i) paths.push_back(*every_pass.due(start));
    EXPECT_EQ(paths.front(), dir.string() + "//wall-01.ppm");
    EXPECT_EQ(paths[46], dir.string() + "//wall-47.ppm");
    // The number is the count modulo 48: the 48th image is 00, and the 49th reuses the name 01.
    EXPECT_EQ(paths[47], dir.string() + "//wall-00.ppm");
    EXPECT_EQ(paths[48], dir.string() + "//wall-01.ppm");

    // Without a folder nothing is due, although the interval of 0 has passed.
    EXPECT_EQ(SnapshotSchedule(std::nullopt, 0, start).due(start), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(CaptureCounter, CountsPassesWhileTheCaptureIsAsked) {
    unsetenv("NVWALL_CAPTURE");
    // The pass number may carry a plus. It is set before the counter is made, as are the later
    // values in this test.
    setenv("NVWALL_CAPTURE_AT", "+3", 1);
    CaptureCounter counter;
    EXPECT_EQ(counter.pass(), std::nullopt);  // not counted: no capture asked
    setenv("NVWALL_CAPTURE", "/tmp/cap.ppm", 1);
    EXPECT_EQ(counter.pass(), std::nullopt);
    EXPECT_EQ(counter.pass(), std::nullopt);
    EXPECT_EQ(counter.pass(), "/tmp/cap.ppm");
    // The capture is handed out once; passes after the chosen one give nothing.
    EXPECT_EQ(counter.pass(), std::nullopt);

    // Zero is a valid number that no pass reaches, unlike text, which falls back to 900.
    setenv("NVWALL_CAPTURE_AT", "0", 1);
    CaptureCounter never;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(never.pass(), std::nullopt);
    setenv("NVWALL_CAPTURE_AT", "soon", 1);  // not a number: pass 900
    CaptureCounter fallback;
    for (int i = 1; i < 900; ++i) ASSERT_EQ(fallback.pass(), std::nullopt);
    EXPECT_EQ(fallback.pass(), "/tmp/cap.ppm");
}

}  // namespace
}  // namespace nvwall
