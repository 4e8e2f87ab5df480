// The memo of keyframe lookups, and the working files: made exclusively, swept at start.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "playback/clip_stream.h"
#include "playback/export_plan.h"
#include "playback/file_facts.h"
#include "tests/kep/run_on.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using Answer = KeyframeMemo::Answer;

// The memo's clock lambda captures this by reference, so a test ages the held answers by moving
// now and never has to wait a minute for real.
struct FakeClock {
  steady_clock::time_point now = steady_clock::time_point(hours(1));
};

// An ask that counts its runs and answers after a short wait, so that lookups overlap.
KeyframeMemo::Ask counted(int& runs, Answer answer) {
  // The lambda keeps a reference to runs and its own copy of answer, so the counter must outlive
  // the ask. The lambda is itself a coroutine: its captures live in the closure object and not in
  // the coroutine frame, so the closure has to stay alive until the ask has finished.
  return [&runs, answer]() -> asio::awaitable<Answer> {
    // Counted before the first suspension, so an ask shows up in runs as soon as it starts, even
    // while its answer is still 5 ms away.
    ++runs;
    asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    co_return answer;
  };
}

// Walks one key through its states in order: in flight with two callers, held, and past its 60 s.
// A second key then shows the failure case. The expected run counts build on each other, so moving
// a step changes the numbers after it.
TEST(KeyframeMemo, ConcurrentLookupsOfOneKeyShareOneAskAndAFailureIsAskedAgain) {
  asio::io_context io;
  FakeClock clock;
  KeyframeMemo memo(seconds(60), 32, [&] { return clock.now; });
  int runs = 0;
  auto both = [&]() -> asio::awaitable<std::pair<Answer, Answer>> {
    auto ex = co_await asio::this_coro::executor;
    Answer second;
    // Started on the same executor as the lookup below, so both are under way within the 5 ms the
    // ask takes. Which of them starts the ask does not matter here: both give the same answer, and
    // only the count of runs is checked.
    asio::co_spawn(ex, memo.lookup("/r/a.mkv", seconds(37), counted(runs, seconds(30))),
                   [&](std::exception_ptr, Answer a) { second = a; });
    const Answer first = co_await memo.lookup("/r/a.mkv", seconds(37), counted(runs, seconds(30)));
    // The completion handler above writes to second, a local of this coroutine. The 20 ms let it
    // run before second is read and the frame goes away; returning at once could miss its answer.
    asio::steady_timer t(ex, milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::pair{first, second};
  };
  const auto [first, second] = test::runOn(io, both());
  EXPECT_EQ(first, seconds(30));
  EXPECT_EQ(second, seconds(30));
  EXPECT_EQ(runs, 1);
  // This ask would answer 1 s, so getting 30 s back proves that the held answer was used and the
  // new ask was never run.
  EXPECT_EQ(test::runOn(io, memo.lookup("/r/a.mkv", seconds(37), counted(runs, seconds(1)))), seconds(30));
  EXPECT_EQ(runs, 1);
  clock.now += seconds(61);  // past its time
  EXPECT_EQ(test::runOn(io, memo.lookup("/r/a.mkv", seconds(37), counted(runs, seconds(31)))), seconds(31));
  EXPECT_EQ(runs, 2);

  // An empty answer is a failure and is not kept, so the next lookup of the same key asks again:
  // runs goes from 2 to 3, then to 4. Zero seconds is a real answer and differs from an empty one,
  // which is why the second line compares with seconds(0) and does not test for truth.
  EXPECT_FALSE(test::runOn(io, memo.lookup("/r/b.mkv", seconds(5), counted(runs, std::nullopt))));
  EXPECT_EQ(test::runOn(io, memo.lookup("/r/b.mkv", seconds(5), counted(runs, seconds(0)))), seconds(0));
  EXPECT_EQ(runs, 4);
}

TEST(KeyframeMemo, TheThirtyThirdKeyPushesOutTheOldest) {
  asio::io_context io;
  KeyframeMemo memo;
  int runs = 0;
  // One path with the times 1 s to 33 s makes 33 different keys, so the time is part of the key.
  // Each lookup finishes before the next begins, which makes 1 s the oldest; storing 33 s pushes
  // it out and leaves 32.
  for (int i = 0; i < 33; ++i) test::runOn(io, memo.lookup("/r/a.mkv", seconds(i + 1), counted(runs, seconds(i))));
  EXPECT_EQ(memo.size(), 32u);
  test::runOn(io, memo.lookup("/r/a.mkv", seconds(33), counted(runs, seconds(0))));
  EXPECT_EQ(runs, 33);  // the newest is still held
  test::runOn(io, memo.lookup("/r/a.mkv", seconds(1), counted(runs, seconds(0))));
  EXPECT_EQ(runs, 34);  // the oldest was not
}

// Gives each test a directory tree of its own. The process id and the test's name are both in the
// path, so test processes running side by side do not sweep each other's files.
class WorkingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("nv-playback-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and process ids come round again, so leftovers
    // under the same name are cleared before the tree is built.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "work");
    std::filesystem::create_directories(dir / "rec" / "clips");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }
  std::filesystem::path dir;
};

TEST_F(WorkingFiles, AreCreatedOwnerOnlyUnderANewNameEveryTime) {
  // The last argument is the content to write: the three bytes of "abc" are the size checked
  // below. Left out, as in the next call, the file is still made.
  const auto a = createExclusiveFile((dir / "rec").string(), ".export-cam1_", ".mkv", "abc");
  const auto b = createExclusiveFile((dir / "rec").string(), ".export-cam1_", ".mkv");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits: read and write
  // for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3);
  // A folder that does not exist is not created on the way; the call comes back empty.
  EXPECT_FALSE(createExclusiveFile((dir / "missing").string(), "x-", ".list"));
}

TEST_F(WorkingFiles, TheStartSweepsWhatAKilledRunLeftAndNothingElse) {
  touch(dir / "work" / "list-1.list");
  touch(dir / "work" / "list-2.list");
  touch(dir / "rec" / ".export-cam1_2025-x.mkv");
  touch(dir / "rec" / "clips" / ".play-1.mp4");
  touch(dir / "rec" / "clips" / ".cut-1.mkv");
  touch(dir / "rec" / "clips" / "cam1_2025-03-01T08-00-00.mkv");
  touch(dir / "rec" / "clips" / "cam1_2025-03-01T08-00-00.mkv.jpg");
  touch(dir / "rec" / "note.txt");
  // The five are the two lists in work and the hidden .export-, .play- and .cut- files, of which
  // the last two lie one level down in clips. A finished clip, its picture and a foreign file
  // stay.
  EXPECT_EQ(clearStaleClipLists((dir / "work").string(), (dir / "rec").string()), 5);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) left.push_back(std::filesystem::relative(e.path(), dir).string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"rec/clips/cam1_2025-03-01T08-00-00.mkv",
                                            "rec/clips/cam1_2025-03-01T08-00-00.mkv.jpg", "rec/note.txt"}));
}

TEST(FileFacts, KnowsWhatAReadCoveredUntilTheFileChanges) {
  FileFacts facts(2);
  const FileStat now{UtcTime{seconds(1000)}, 5000};
  const std::string file = "/rec/cam/a.mkv";
  EXPECT_EQ(facts.audio(file, now), std::nullopt);
  facts.rememberAudio(file, now, AudioPresence::unknown);  // no answer is no fact
  EXPECT_EQ(facts.audio(file, now), std::nullopt);
  facts.rememberAudio(file, now, AudioPresence::silent);
  EXPECT_EQ(facts.audio(file, now), AudioPresence::silent);

  // A read from 17 s to 37 s that saw keyframes at 20 s and 30 s.
  facts.rememberPackets(file, now, seconds(17), seconds(37), {seconds(30), seconds(20)});
  EXPECT_EQ(facts.keyframeBefore(file, now, seconds(37)), seconds(30));
  EXPECT_EQ(facts.keyframeBefore(file, now, seconds(29)), seconds(20));
  EXPECT_EQ(facts.keyframeBefore(file, now, seconds(30)), seconds(30));   // a keyframe at the time counts
  EXPECT_EQ(facts.keyframeBefore(file, now, seconds(18)), std::nullopt);  // what lies before 17 s was not read
  EXPECT_EQ(facts.keyframeBefore(file, now, seconds(38)), std::nullopt);  // nor what lies after 37 s

  // The same file grown or rewritten is another file: nothing of it is known.
  const FileStat grown{UtcTime{seconds(1000)}, 6000};
  const FileStat touched{UtcTime{seconds(1001)}, 5000};
  EXPECT_EQ(facts.keyframeBefore(file, grown, seconds(37)), std::nullopt);
  EXPECT_EQ(facts.audio(file, touched), std::nullopt);
  facts.rememberAudio(file, touched, AudioPresence::delivers);
  // Storing the audio fact under the new stat did not bring the old packets along: facts learned
  // from the earlier content are not carried over.
  EXPECT_EQ(facts.keyframeBefore(file, touched, seconds(37)), std::nullopt);

  // Bounded: the file used longest ago gives way.
  facts.rememberAudio("/rec/b.mkv", now, AudioPresence::none);
  // More than a check: this read also marks the file as just used. Without it, b.mkv would be the
  // newer of the two, and c.mkv would push out this file instead.
  EXPECT_EQ(facts.audio(file, touched), AudioPresence::delivers);
  facts.rememberAudio("/rec/c.mkv", now, AudioPresence::none);
  EXPECT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts.audio("/rec/b.mkv", now), std::nullopt);
  EXPECT_EQ(facts.audio(file, touched), AudioPresence::delivers);
}

}  // namespace
}  // namespace kep
