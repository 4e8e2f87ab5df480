// The region search over hand-made grids, the region JSON and its reader, the JPEG size reader and the age text.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "events/motion_boxes.h"
#include "events/motion_regions.h"
#include "platform/process.h"
#include "tests/kep/platform/scratch_dir.h"
#include "tests/kep/run_on.h"
#include "tests/source_dir.h"

namespace kep {
namespace {

using Json = nlohmann::ordered_json;

std::string grid(unsigned char level = 100) { return std::string(kGridCells, static_cast<char>(level)); }

// The rest grid with the given cells (column, row) changed by 60 levels.
std::string changed(std::vector<std::pair<int, int>> cells) {
  std::string g = grid();
  // Cells lie row by row, so (5, 5) is byte 5 * 96 + 5 = 485. Setting a fixed level, not adding to
  // it, means a cell listed twice still differs by only 60.
  for (auto [x, y] : cells) g[y * kGridWidth + x] = static_cast<char>(160);
  return g;
}

std::vector<std::pair<int, int>> block(int x0, int y0, int w, int h) {
  std::vector<std::pair<int, int>> cells;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) cells.emplace_back(x, y);
  return cells;
}

// Overlapping parts would leave duplicate cells in the list, which matters to a caller that counts
// them but not to changed().
std::vector<std::pair<int, int>> join(std::vector<std::vector<std::pair<int, int>>> parts) {
  std::vector<std::pair<int, int>> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(MotionRegions, VerdictsAndSummaries) {
  struct Case {
    const char* what;
    std::string event;
    std::string rest;
    MotionRegionVerdict verdict;
    std::string summary;
    std::size_t regions;
  };
  // The gap cases fix how far apart cells may lie and still form one region: blocks starting at
  // columns 10 and 15 leave columns 13 and 14 empty and become one, while a start at 16 leaves
  // three empty columns and gives two. Half the frame raised by 60 levels moves the mean by 30, so
  // it counts as a shift of the whole picture and not as a region. Of six separate blocks only
  // four are reported.
  const std::vector<Case> cases = {
      {"identical", grid(), grid(), MotionRegionVerdict::nothing, "no cell changed", 0},
      {"brighter", grid(120), grid(100), MotionRegionVerdict::globalShift, "mean moved by 20.0 levels", 0},
      {"darker", grid(80), grid(100), MotionRegionVerdict::globalShift, "mean moved by -20.0 levels", 0},
      {"one cell", changed({{5, 5}}), grid(), MotionRegionVerdict::nothing,
       "1 changed cells, none in a region of 6 or more", 0},
      {"two side by side", changed({{5, 5}, {6, 5}}), grid(), MotionRegionVerdict::nothing,
       "2 changed cells, none in a region of 6 or more", 0},
      {"line of five", changed(block(10, 10, 5, 1)), grid(), MotionRegionVerdict::nothing,
       "5 changed cells, none in a region of 6 or more", 0},
      {"line of six", changed(block(10, 10, 6, 1)), grid(), MotionRegionVerdict::found, "", 1},
      {"half the frame", changed(block(0, 0, 96, 27)), grid(), MotionRegionVerdict::globalShift, "", 0},
      {"short rest grid", grid(), std::string(5000, '\0'), MotionRegionVerdict::gridMismatch,
       "expected 5184 cells, got 5000 and 5184", 0},
      {"two blocks two apart", changed(join({block(10, 20, 3, 3), block(15, 20, 3, 3)})), grid(),
       MotionRegionVerdict::found, "", 1},
      {"two blocks three apart", changed(join({block(10, 20, 3, 3), block(16, 20, 3, 3)})), grid(),
       MotionRegionVerdict::found, "", 2},
      {"six blocks",
       changed(join({block(1, 1, 3, 3), block(20, 1, 4, 4), block(40, 1, 3, 3), block(60, 1, 5, 5), block(1, 30, 3, 3),
                     block(40, 30, 6, 6)})),
       grid(), MotionRegionVerdict::found, "", 4},
  };
  for (const auto& c : cases) {
    const auto r = findMotionRegions(c.event, c.rest);
    EXPECT_EQ(r.verdict, c.verdict) << c.what << ": " << r.summary;
    // An empty summary in the table means the wording is not compared for that case.
    if (!c.summary.empty()) {
      EXPECT_EQ(r.summary, c.summary) << c.what;
    }
    EXPECT_EQ(r.regions.size(), c.regions) << c.what;
  }
}

TEST(MotionRegions, MostOfTheFrameWithoutAMeanShift) {
  // Half the cells much brighter, half much darker: the mean stays, most of the frame changed.
  std::string event = grid();
  // The cell count is even, so as many cells go up by 60 as go down by 60 and the mean stays at
  // 100. That gets past the mean check and leaves the share of changed cells to decide.
  for (int i = 0; i < kGridCells; ++i) event[i] = static_cast<char>(i % 2 ? 160 : 40);
  const auto r = findMotionRegions(event, grid());
  EXPECT_EQ(r.verdict, MotionRegionVerdict::mostOfFrame);
  EXPECT_EQ(r.summary, "100% of the frame changed");
}

TEST(MotionRegions, ABlockIsOneRegionInFractionsRoundedInJson) {
  const auto r = findMotionRegions(changed(block(10, 20, 3, 3)), grid());
  ASSERT_EQ(r.verdict, MotionRegionVerdict::found);
  ASSERT_EQ(r.regions.size(), 1u);
  // The region itself keeps the exact fraction; only the JSON is rounded to four places, so 10/96
  // = 0.10417 becomes 0.1042 and 20/54 = 0.37037 becomes 0.3704.
  EXPECT_DOUBLE_EQ(r.regions[0].x, 10.0 / 96);
  EXPECT_DOUBLE_EQ(r.regions[0].h, 3.0 / 54);
  EXPECT_EQ(r.regions[0].toJson().dump(),
            R"({"label":"motion","x":0.1042,"y":0.3704,"w":0.0313,"h":0.0556,"score":1.0})");
  // 9 of 5184 cells are 0.17%, shown as 0.2%, and 9 * 60 / 5184 = 0.104 levels is the mean shift,
  // shown as 0.1.
  EXPECT_EQ(r.summary, "1 region(s) from 9 changed cells (0.2%), mean shift 0.1");
  EXPECT_EQ(r.regions[0].toString(), "MotionRegion(0.104, 0.370, 0.031 x 0.056, score 1.00)");
}

TEST(MotionRegions, ASmallBlockInsideARingIsMergedAndTheScoreRecounted) {
  // A ring of changed cells (two thick) around an empty middle holding a 3 x 3 block three cells from the ring.
  std::vector<std::pair<int, int>> cells;
  // The ring spans columns and rows 10 to 24, and its hole 12 to 22 is 11 x 11, so it has 225 -
  // 121 = 104 cells. The block at 16 to 18 has four empty cells on each side, too far to be joined
  // by distance, so it is merged for lying inside the ring's box.
  for (int y = 10; y < 25; ++y)
    for (int x = 10; x < 25; ++x)
      if (x < 12 || x > 22 || y < 12 || y > 22) cells.emplace_back(x, y);
  for (auto c : block(16, 16, 3, 3)) cells.push_back(c);
  const auto r = findMotionRegions(changed(cells), grid());
  ASSERT_EQ(r.regions.size(), 1u) << r.summary;
  EXPECT_DOUBLE_EQ(r.regions[0].w, 15.0 / 96);
  // The score is the changed share of the box, counted again after the merge: (104 + 9) / 225 =
  // 0.502. Keeping the ring's own count would give 104 / 225.
  EXPECT_DOUBLE_EQ(r.regions[0].score, static_cast<double>(cells.size()) / 225);
}

TEST(MotionRegions, TheLargestFourComeFirst) {
  const auto r = findMotionRegions(changed(join({block(1, 1, 3, 3), block(20, 1, 4, 4), block(40, 1, 3, 3),
                                                 block(60, 1, 5, 5), block(1, 30, 3, 3), block(40, 30, 6, 6)})),
                                   grid());
  ASSERT_EQ(r.regions.size(), 4u);
  // The order is by size and not by place: blocks of 36, 25 and 16 cells come first though the 6 x
  // 6 one lies lowest, then one of the three with 9 cells.
  EXPECT_DOUBLE_EQ(r.regions[0].w, 6.0 / 96);
  EXPECT_DOUBLE_EQ(r.regions[1].w, 5.0 / 96);
  EXPECT_DOUBLE_EQ(r.regions[2].w, 4.0 / 96);
  EXPECT_DOUBLE_EQ(r.regions[3].x, 1.0 / 96);  // of the equal 3 x 3 ones, the first found
}

TEST(MotionRegions, StoredTextReadsLeniently) {
  EXPECT_TRUE(motionRegionsFromText(std::nullopt).empty());
  EXPECT_TRUE(motionRegionsFromText("[]").empty());
  EXPECT_TRUE(motionRegionsFromText("not json").empty());
  EXPECT_TRUE(motionRegionsFromText(R"({"x":1})").empty());
  // One bad entry does not spoil the rest: the zero width, the bare string and the x given as text
  // are each skipped, and the second entry is kept with score 0 because it names none.
  const auto read = motionRegionsFromText(
      R"([{"x":0.1,"y":0.2,"w":0,"h":0.1},{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"text",{"x":"1","y":0,"w":1,"h":1}])");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], (MotionRegion{0.1, 0.2, 0.3, 0.4, 0}));
}

// Regions as the hub writes them are read and written without the JSON library: the same regions and the same
// bytes as the library's, for the hub's own spelling and for everything else.
TEST(MotionRegions, TheDirectReadingAndWritingAgreeWithTheLibrary) {
  // The reference reader. Parsing with exceptions turned off gives a discarded value for broken
  // text, which ends as an empty list just like valid JSON that is not an array.
  auto byLibrary = [](const std::string& text) {
    std::vector<MotionRegion> out;
    const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!value.is_discarded() && value.is_array())
      for (const auto& e : value)
        if (auto r = MotionRegion::fromJson(e)) out.push_back(*r);
    return out;
  };
  // The hub's own spelling, with this key order and no spaces. The texts below depart from it one
  // way at a time: other number forms, numbers JSON forbids such as 01 and .5, a space, missing
  // keys, trailing bytes and a cut end.
  const std::string one = R"({"label":"motion","x":0.1,"y":0.2,"w":0.3,"h":0.4,"score":0.5})";
  for (const std::string& text : std::vector<std::string>{
           "[]",
           "[" + one + "]",
           "[" + one + "," + one + "]",
           R"([{"label":"motion","x":0,"y":1,"w":1e-05,"h":0.0001,"score":1}])",
           R"([{"label":"motion","x":1E2,"y":0.33333333333333333,"w":12345678901234567890123,"h":2.5e+0,"score":0}])",
           R"([{"label":"motion","x":-0,"y":-0.5,"w":0.1,"h":0.1,"score":-0}])",
           R"([{"label":"motion","x":0.1,"y":0.2,"w":0,"h":0.4,"score":0.5}])",  // no width: skipped
           R"([{"label":"motion","x":01,"y":0.2,"w":0.1,"h":0.4,"score":0.5}])",
           R"([{"label":"motion","x":.5,"y":0.2,"w":0.1,"h":0.4,"score":0.5}])",
           R"([ {"label":"motion","x":0.1,"y":0.2,"w":0.3,"h":0.4,"score":0.5}])",
           R"([{"x":0.1,"y":0.2,"w":0.3,"h":0.4}])",
           "[" + one + "]x",
           "[" + one,
       }) {
    const auto read = motionRegionsFromText(text);
    EXPECT_EQ(read, byLibrary(text)) << text;
    EXPECT_EQ(motionRegionsText(read), motionRegionsJson(read).dump()) << text;
    // What the hub writes reads back as the library reads it.
    EXPECT_EQ(motionRegionsFromText(motionRegionsText(read)), byLibrary(motionRegionsText(read))) << text;
  }
  // Numbers no text brings: what is not finite is written as the library writes it.
  MotionRegion odd;
  // The library dumps NaN and infinity as null. The other values are the edges of what a double
  // holds: very large, the smallest above zero, and a zero whose sign must not get lost.
  odd.x = std::nan("");
  odd.y = std::numeric_limits<double>::infinity();
  odd.w = 1e300;
  odd.h = 5e-324;
  odd.score = -0.0;
  EXPECT_EQ(motionRegionsText({odd}), motionRegionsJson({odd}).dump());
}

// A JPEG header: SOI, an APP0 segment, a restart-free fill byte, then SOF0 with the size.
std::string jpegHeader(int width, int height, unsigned char sof = 0xC0) {
  std::string b = "\xFF\xD8";
  // The length is passed because the segment holds zero bytes, at which a plain literal would end.
  // Its length field of 4 counts its own two bytes and the two data bytes after them.
  b += std::string("\xFF\xE0\x00\x04\x00\x00", 6);
  b += "\xFF";  // fill
  b += std::string("\xFF") + static_cast<char>(sof);
  // Frame header length 17, then 8 bits per sample. The length covers itself (2), this byte,
  // height and width (4), and the ten bytes of component data that are left zero at the end.
  b += std::string("\x00\x11\x08", 3);
  // Height comes before width, high byte first: 360 is 01 68 and 640 is 02 80.
  b += static_cast<char>(height >> 8);
  b += static_cast<char>(height & 0xFF);
  b += static_cast<char>(width >> 8);
  b += static_cast<char>(width & 0xFF);
  b += std::string(10, '\0');
  return b;
}

TEST(JpegSize, ReadsTheFrameHeader) {
  EXPECT_EQ(jpegSize(jpegHeader(640, 360)), (JpegSize{640, 360}));
  EXPECT_EQ(jpegSize(jpegHeader(1280, 720, 0xC2)), (JpegSize{1280, 720}));
  EXPECT_FALSE(jpegSize(jpegHeader(0, 360)));
  EXPECT_FALSE(jpegSize("\x89PNG\r\n\x1a\n0000"));
  // Eleven bytes lead up to the end of the SOF marker, so twelve leave just the first byte of the
  // frame header's length.
  EXPECT_FALSE(jpegSize(jpegHeader(640, 360).substr(0, 12)));                  // cut inside the frame header
  EXPECT_FALSE(jpegSize(std::string("\xFF\xD8\xFF\xDA\x00\x04\x00\x00", 8)));  // scan before any frame
  // A segment's length includes its own two bytes, so 1 cannot be right and gives no size.
  EXPECT_FALSE(jpegSize(std::string("\xFF\xD8\xFF\xE0\x00\x01\x00\x00", 8)));  // length below 2
}

TEST(AgeText, SecondsThenMinutes) {
  using std::chrono::seconds;
  // Both units round down: 119 s is the last age in seconds, 179 s is still 2 min, and 5900 ms is
  // 5 s.
  EXPECT_EQ(ageText(seconds(119)), "119 s");
  EXPECT_EQ(ageText(seconds(120)), "2 min");
  EXPECT_EQ(ageText(seconds(179)), "2 min");
  EXPECT_EQ(ageText(std::chrono::milliseconds(5900)), "5 s");
}

// Stills are a JPEG header of the given size and a last letter: "R" the scene at rest, "M" a block moved.
class MotionBoxesPairing : public ::testing::Test {
 protected:
  // The letter must stay the last byte, since the grid function below looks only at that; the
  // width is what the size comparison reads from the header.
  static std::string still(char what, int width = 640) { return jpegHeader(width, 360) + what; }
  // Gives regions when a usable rest frame was there to compare with, and nothing when the event
  // has to wait. Times are seconds after t0.
  std::optional<std::vector<MotionRegion>> begin(int at, std::string id, std::string s) {
    return test::runOn(io, boxes.begin(t0 + std::chrono::seconds(at), "cam", "Cam", std::move(id), std::move(s)));
  }
  // Hands in a rest still of the normal width and gives back only the id of the event that was
  // waiting for it, or nothing if none was.
  std::optional<std::string> end(int at) {
    auto got = test::runOn(io, boxes.end(t0 + std::chrono::seconds(at), "cam", "Cam", still('R')));
    if (!got) return std::nullopt;
    return got->first;
  }
  boost::asio::io_context io;
  UtcTime t0 = UtcTime(std::chrono::sys_days(std::chrono::year{2025} / 3 / 1).time_since_epoch());
  // Stands in for the real reduction to a grid, so no ffmpeg is started. The moved block has 36
  // cells, well above the 6 a region needs.
  MotionBoxes boxes{[](std::string jpeg) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return jpeg.back() == 'M' ? changed(block(4, 4, 6, 6)) : grid();
  }};
};

TEST_F(MotionBoxesPairing, TheSceneAtRestServesForTenMinutesThenTheMotionsOwnEnd) {
  for (const int age : {600, 601}) {
    SCOPED_TRACE(age);
    // Drops what the previous round left, which would otherwise pair with this round's stills.
    boxes.forget("cam");
    end(0);  // the scene at rest
    const bool compared = begin(age, "ev", still('M')).has_value();
    EXPECT_EQ(compared, age == 600);
    // At 600 s the event was compared at its beginning, so nothing waits for the end. At 601 s the
    // rest frame is too old, the event waits, and the end still brings its id.
    EXPECT_EQ(end(age + 10), age == 600 ? std::nullopt : std::optional<std::string>("ev"));
  }
}

TEST_F(MotionBoxesPairing, AMotionEndingAfterTwoMinutesGivesNone) {
  for (const int length : {120, 121}) {
    SCOPED_TRACE(length);
    boxes.forget("cam");
    EXPECT_FALSE(begin(0, "ev", still('M')));  // no rest frame yet: it waits
    // The limit is inclusive: an end at 120 s is still paired, one at 121 s is not.
    EXPECT_EQ(end(length), length == 120 ? std::optional<std::string>("ev") : std::nullopt);
  }
}

TEST_F(MotionBoxesPairing, ANewerEventTakesThePlaceOfTheWaitingOne) {
  EXPECT_FALSE(begin(0, "ev1", still('M')));
  EXPECT_FALSE(begin(5, "ev2", still('M')));
  EXPECT_EQ(end(10), std::optional<std::string>("ev2"));
  // The first end used up the waiting event, so a second one finds nothing, and ev1 does not come
  // back.
  EXPECT_EQ(end(20), std::nullopt);
}

TEST_F(MotionBoxesPairing, AStreamThatChangedSizeIsNotCompared) {
  end(0);
  EXPECT_FALSE(begin(10, "ev", still('M', 1280)));
  // The 1280 wide still did not displace the 640 wide rest frame, so the next still of the old
  // size is compared with it.
  EXPECT_TRUE(begin(20, "ev2", still('M')));
}

// On a machine busy with other work ffmpeg can take seconds just to start; a still is still reduced to its grid.
TEST(FfmpegGrayGridTest, AStillIsReducedOnAHostTooBusyToStartFfmpegAtOnce) {
  testing::ScratchDir dir;
  const std::string still = (dir.path() / "still.jpg").string();
  const ProcessResult made = runProcessSync("ffmpeg",
                                            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "testsrc=size=320x180", "-frames:v", "1", "-y", still},
                                            RunOptions{std::chrono::seconds(60)});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::ifstream in(still, std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The ffmpeg stand-in waits while the hold file exists, as a host too busy to start it does.
  const std::string standin = nv::testing::sourceDir() + "/tools/host_standins/ffmpeg";
  const std::string hold = dir.write("hold", "");
  ::setenv("NV_FFMPEG_HOLD", hold.c_str(), 1);
  std::thread busy([hold] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::remove(hold.c_str());
  });
  boost::asio::io_context io;
  const std::optional<std::string> gridBytes = test::runOn(io, FfmpegGrayGrid(standin).call(jpeg));
  // Join comes before the assertion below: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  busy.join();
  ::unsetenv("NV_FFMPEG_HOLD");
  ASSERT_TRUE(gridBytes.has_value());
  EXPECT_EQ(gridBytes->size(), static_cast<std::size_t>(kGridCells));
}

}  // namespace
}  // namespace kep
