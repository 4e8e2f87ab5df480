/*
 * Runs FootageIo on a real temporary folder whose storage can be made to stall. The fixture's
 * options name a switch file: while it exists operations block, so a test creates it, lets a call
 * run into the one second limit, and removes it before going on. Two clocks are in play: the limit
 * passes in real time, while the hold after a stall is measured on the fixture's own clock, which
 * moves only when a test adds to it. Coroutines are driven to their end by runOn, and results,
 * files on disk and captured log lines are then compared.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "footage/footage_io.h"
#include "footage_test_support.h"
#include "state/state_test_support.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::runOn;

// The fixed end of a stall's log line. Its two minutes are the hold that the tests step through as
// 119 s plus 1 s.
constexpr std::string_view kStallTail =
    ". Not asking again for 2 minute(s). A share whose server has gone blocks rather than failing, so this is a "
    "pause, not a verdict.";

class FootageIoTest : public ::testing::Test {
 protected:
  // The lambda reads the fixture's clock at each call, so a test can move time for a FootageIo it
  // has already built. It holds the fixture's address, so the FootageIo must not be used after the
  // fixture is gone.
  FootageIoOptions options() {
    FootageIoOptions o;
    o.limit = seconds(1);
    o.now = [this] { return clock; };
    o.hangSwitch = (dir.path() / "hang").string();
    return o;
  }
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }
  // The parent folders come first, since a file cannot be created in a folder that is missing.
  void touch(const std::string& rel, const std::string& bytes = "x") {
    fs::create_directories(fs::path(path(rel)).parent_path());
    test::writeBytes(path(rel), bytes);
  }
  void hang() { touch("hang"); }
  // Removing a path that does not exist returns false and does not throw, so TearDown may repeat a
  // release the test already made.
  void release() { fs::remove(path("hang")); }
  void TearDown() override { release(); }  // never leave a worker blocked for the next test

  test::TempDir dir;
  test::LogCapture log;
  boost::asio::io_context io;
  steady_clock::time_point clock{};
};

TEST_F(FootageIoTest, AStallHoldsEveryCallUntilTheHoldEndsThenLogsTheRecoveryOnce) {
  FootageIo footage(options());
  const std::string root = path("rec");
  touch("rec/a.mkv");
  hang();
  const auto asked = steady_clock::now();
  EXPECT_EQ(runOn(io, footage.listSegments(root)), std::nullopt);
  // The lower bound shows that the call waited for its limit and did not fail at once; it leaves
  // 100 ms of slack under the one second.
  EXPECT_GE(steady_clock::now() - asked, milliseconds(900));
  ASSERT_EQ(log.lines.size(), 1u) << log.all();
  EXPECT_EQ(log.lines[0], "storage stalled: listing " + root + " did not answer in 1s" + std::string(kStallTail));
  EXPECT_TRUE(footage.isStalled());
  EXPECT_EQ(footage.lastError(), "listing " + root + " did not answer in 1s");
  release();

  // Within the hold nothing reaches the storage, though it would answer now.
  auto ran = std::make_shared<std::atomic<int>>(0);
  // The counter is shared by value, so it stays alive for as long as any copy of the function
  // does. It returns the new count, so a first run gives 1.
  std::function<int()> count = [ran] { return ++*ran; };
  clock += seconds(119);
  EXPECT_EQ(runOn(io, footage.guard(count, "counting")), std::nullopt);
  EXPECT_FALSE(runOn(io, footage.createDirectory(path("rec/new"))));
  // A refused removal is failed, not absent: nothing was learned about the file, and the listing
  // after the hold still finds a.mkv.
  EXPECT_EQ(runOn(io, footage.remove(path("rec/a.mkv"))), Removal::failed);
  // The methods that report an error as text repeat the stall's reason here; the others give their
  // plain failure value.
  EXPECT_EQ(runOn(io, footage.writeAtomically(path("rec/s.jpg"), "jpeg")), "listing " + root + " did not answer in 1s");
  EXPECT_EQ(runOn(io, footage.probeWrite(root)).error, "listing " + root + " did not answer in 1s");
  EXPECT_EQ(*ran, 0);
  EXPECT_FALSE(fs::exists(path("rec/new")));
  EXPECT_EQ(log.lines.size(), 1u) << log.all();

  // At 120 s the next call runs, and its success logs the recovery once.
  clock += seconds(1);
  // The hold ends by the clock alone, before any call has succeeded: 119 s is still inside it, 120
  // s is not.
  EXPECT_FALSE(footage.isStalled());
  // A result of 1 also proves that the call refused at 119 s was dropped and not queued for later.
  EXPECT_EQ(runOn(io, footage.guard(count, "counting")), 1);
  EXPECT_EQ(runOn(io, footage.listSegments(root)), (std::vector<std::string>{"a.mkv"}));
  // Two calls have succeeded by now but only one line was added, so the recovery belongs to the
  // first success.
  ASSERT_EQ(log.lines.size(), 2u) << log.all();
  EXPECT_EQ(log.lines[1], "storage answering again (was: listing " + root + " did not answer in 1s)");
  EXPECT_EQ(footage.lastError(), std::nullopt);
}

TEST_F(FootageIoTest, TheEnvironmentsHangSwitchBlocksOperationsWhileItsFileExists) {
  ::setenv("NVHUB_TEST_FOOTAGE_HANG", path("hang").c_str(), 1);
  FootageIoOptions o = options();
  // With the option empty, the path can come only from the environment. The variable is unset
  // again before the first call, so this also shows that it is read when the FootageIo is built.
  o.hangSwitch.reset();
  FootageIo footage(o);
  ::unsetenv("NVHUB_TEST_FOOTAGE_HANG");
  hang();
  EXPECT_FALSE(runOn(io, footage.createDirectory(path("rec"))));
  EXPECT_TRUE(log.has("storage stalled: creating " + path("rec") + " did not answer in 1s")) << log.all();
  release();
  clock += seconds(120);
  EXPECT_TRUE(runOn(io, footage.createDirectory(path("rec"))));
  EXPECT_TRUE(log.has("storage answering again (was: creating " + path("rec") + " did not answer in 1s)"));
}

TEST_F(FootageIoTest, FileSystemErrorsAreLoggedAndStartNoHold) {
  FootageIo footage(options());
  // A quick error is still an answer from the storage, so it must not start the hold that silence
  // does.
  EXPECT_EQ(runOn(io, footage.listSegments(path("missing"))), std::nullopt);
  EXPECT_EQ(runOn(io, footage.stat(path("missing.mkv"))), std::nullopt);
  EXPECT_EQ(runOn(io, footage.size(path("missing.mkv"))), std::nullopt);
  EXPECT_EQ(runOn(io, footage.fileLength(path("missing.mkv"), "sizing it")), std::nullopt);
  // Three calls ask about missing.mkv but only two lines name it, so at least one of them returns
  // nullopt without logging.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"listing " + path("missing") + ": No such file or directory",
                                                 "reading " + path("missing.mkv") + ": no longer there",
                                                 "sizing " + path("missing.mkv") + ": No such file or directory"}));
  EXPECT_FALSE(footage.isStalled());
  // Failures other than those of the file system pass to the caller.
  std::function<int()> broken = []() -> int { throw std::logic_error("a bug"); };
  EXPECT_THROW(runOn(io, footage.guard(broken, "breaking")), std::logic_error);
  // The guard goes on working after an exception has passed through it.
  touch("ok.mkv", "12345");
  EXPECT_EQ(runOn(io, footage.fileLength(path("ok.mkv"), "sizing it")), 5);
}

TEST_F(FootageIoTest, ListingsKeepRegularMatroskaFilesOnly) {
  touch("rec/cam/b.mkv");
  touch("rec/cam/a.mkv");
  touch("rec/cam/notes.txt");
  touch("rec/cam/a.mkv.part");
  // A folder with a segment's name: the segment listing must drop it by its type, as the extension
  // alone would let it in.
  fs::create_directories(path("rec/cam/folder.mkv"));
  touch("rec/cam/main/c.mkv");
  fs::create_symlink(path("rec/cam/a.mkv"), path("rec/cam/link.mkv"));
  fs::create_directory_symlink(path("rec/cam"), path("rec/loop"));
  FootageIo footage(options());
  // The files were created b first, so the expected order is by name and not by creation.
  EXPECT_EQ(runOn(io, footage.listSegments(path("rec/cam"))), (std::vector<std::string>{"a.mkv", "b.mkv"}));
  // The walk also returns folders, marked by a trailing slash so that a caller can tell them from
  // files. The symbolic link appears in neither listing.
  EXPECT_EQ(runOn(io, footage.listFolderForWalk(path("rec/cam"), false)),
            (std::vector<std::string>{"a.mkv", "b.mkv", "folder.mkv/", "main/"}));
}

TEST_F(FootageIoTest, StatExistsAndDeletions) {
  FootageIo footage(options());
  touch("rec/a.mkv", "abc");
  auto st = runOn(io, footage.stat(path("rec/a.mkv")));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 3);
  // The system clock may tick finer than microseconds, so the time is floored before it becomes a
  // UtcTime.
  EXPECT_LT(abs(st->modified - UtcTime(floor<microseconds>(system_clock::now()))), seconds(60));
  EXPECT_EQ(runOn(io, footage.modifiedAt(path("rec/a.mkv"))), st->modified);
  EXPECT_EQ(runOn(io, footage.exists(path("rec/a.mkv"))), true);
  EXPECT_EQ(runOn(io, footage.exists(path("rec/b.mkv"))), false);
  EXPECT_EQ(runOn(io, footage.remove(path("rec/b.mkv"))), Removal::absent);
  // A path that runs through a regular file counts as a plain no, not as the nullopt of an
  // unanswered question.
  EXPECT_EQ(runOn(io, footage.exists(path("rec/a.mkv/b.mkv"))), false);
  EXPECT_EQ(runOn(io, footage.remove(path("rec/a.mkv"))), Removal::deleted);
  EXPECT_FALSE(fs::exists(path("rec/a.mkv")));
  // Deleting what is already gone is a success here, as it is for deleteTree below; remove is the
  // call that tells absent from deleted.
  EXPECT_TRUE(runOn(io, footage.deleteFile(path("rec/a.mkv"))));
  EXPECT_TRUE(runOn(io, footage.createDirectory(path("rec/x/y/z"))));
  touch("rec/x/y/z/s.mkv");
  EXPECT_TRUE(runOn(io, footage.deleteTree(path("rec/x"))));
  EXPECT_FALSE(fs::exists(path("rec/x")));
  EXPECT_TRUE(runOn(io, footage.deleteTree(path("rec/x"))));
  EXPECT_TRUE(log.lines.empty()) << log.all();
}

// Links the next probe files of this process to /dev/full, where every write fails with "no space".
void fillDisk(const std::string& folder) {
  fs::create_directories(folder);
  // The number the next probe will take is not known here, so a long run of names is laid out from
  // 1. The process id in the name ties the links to this process.
  for (int k = 1; k <= 2000; ++k)
    fs::create_symlink("/dev/full",
                       folder + "/.nvhub-writable-" + std::to_string(::getpid()) + "-" + std::to_string(k));
}

TEST_F(FootageIoTest, WritesLandWholeOrNotAtAll) {
  FootageIo footage(options());
  // None of the folders on this path exist yet, so the write has to create them.
  EXPECT_EQ(runOn(io, footage.writeAtomically(path("rec/cam/events/s.jpg"), "jpeg")), std::nullopt);
  EXPECT_EQ(test::readBytes(path("rec/cam/events/s.jpg")), "jpeg");
  EXPECT_FALSE(fs::exists(path("rec/cam/events/s.jpg.part")));
  EXPECT_EQ(runOn(io, footage.writeAtomically(path("rec/cam/events/s.jpg"), "newer")), std::nullopt);
  EXPECT_EQ(test::readBytes(path("rec/cam/events/s.jpg")), "newer");

  // A full disk under the final name's ".part": the old file stays as it was.
  fs::create_symlink("/dev/full", path("rec/cam/events/t.jpg.part"));
  // The caller gets a general text, while the system's own reason goes to the log.
  EXPECT_EQ(runOn(io, footage.writeAtomically(path("rec/cam/events/t.jpg"), "jpeg")), "the write did not land");
  EXPECT_FALSE(fs::exists(path("rec/cam/events/t.jpg")));
  EXPECT_TRUE(log.has("writing " + path("rec/cam/events/t.jpg") + ": No space left on device")) << log.all();
  // A parent that is a file.
  EXPECT_EQ(runOn(io, footage.writeAtomically(path("rec/cam/events/s.jpg/u.jpg"), "x")), "the write did not land");
}

TEST_F(FootageIoTest, TheWriteProbeTellsAFullDiskFromOtherFailures) {
  FootageIo footage(options());
  EXPECT_EQ(runOn(io, footage.probeWritable(path("rec/new"))), std::nullopt);
  // is_empty throws for a missing path, so this also proves that the probe created the folder.
  EXPECT_TRUE(fs::is_empty(path("rec/new")));  // the probe file is gone again

  fillDisk(path("full"));
  const auto full = runOn(io, footage.probeWrite(path("full")));
  EXPECT_EQ(full.error, "No space left on device");
  EXPECT_TRUE(full.noSpace);

  touch("plain");
  const auto notAFolder = runOn(io, footage.probeWrite(path("plain")));
  ASSERT_TRUE(notAFolder.error);
  EXPECT_FALSE(notAFolder.noSpace);
  EXPECT_TRUE(log.has("writing to " + path("plain") + ": ")) << log.all();
  EXPECT_FALSE(footage.isStalled());
}

TEST_F(FootageIoTest, FileHealthTellsReadableEmptyGoneAndStalled) {
  touch("a.mkv", "abc");
  touch("empty.mkv", "");
  auto health = [&](const std::string& p, milliseconds limit = seconds(5)) {
    // The checks compare the position in the result's variant: 0 readable, 1 empty, 2 no answer in
    // time, 3 gone. Reordering the alternatives would break them.
    return runOn(io, fileHealth(p, limit)).index();
  };
  EXPECT_EQ(health(path("a.mkv")), 0u);
  EXPECT_EQ(health(path("empty.mkv")), 1u);
  EXPECT_EQ(health(path("gone.mkv")), 3u);
  touch("file");
  // The parent is a regular file, which is reported as unreadable with a reason and not as gone.
  const auto unreadable = runOn(io, fileHealth(path("file/x.mkv")));
  ASSERT_TRUE(std::holds_alternative<FileUnreadable>(unreadable));
  EXPECT_EQ(std::get<FileUnreadable>(unreadable).reason, "Not a directory");

  // Every file worker stuck on a dead share: the question finds none free in time.
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  // Each job owns a share of the flag, so a worker that wakes after the test has returned still
  // reads live memory.
  for (int i = 0; i < 4; ++i)
    postToFileWorker([stuck] {
      while (*stuck) std::this_thread::sleep_for(milliseconds(10));
    });
  // The file itself is fine, as the next question shows; the 300 ms run out while the question
  // waits for a worker.
  EXPECT_EQ(health(path("a.mkv"), milliseconds(300)), 2u);
  *stuck = false;
  EXPECT_EQ(health(path("a.mkv")), 0u);
}

TEST_F(FootageIoTest, AFileBodyIsReadThroughTheGuardAndRefusedWhileItHolds) {
  auto footage = std::make_shared<FootageIo>(options());
  touch("body.mkv", "0123456789");
  auto reader = footageReader(footage);
  EXPECT_EQ(runOn(io, reader->open(path("body.mkv"))), std::nullopt);
  EXPECT_EQ(runOn(io, reader->read(2, 4)), std::optional<std::string>("2345"));
  // Ten bytes read from offset 8 leave two. At offset 10 the result is an empty string, which
  // means the end, while nullopt means a failed read.
  EXPECT_EQ(runOn(io, reader->read(8, 4)), std::optional<std::string>("89"));
  EXPECT_EQ(runOn(io, reader->read(10, 4)), std::optional<std::string>(""));
  // A share that hangs mid-body: the read gives up at the limit and the hold starts.
  hang();
  EXPECT_EQ(runOn(io, reader->read(0, 4)), std::nullopt);
  EXPECT_TRUE(footage->isStalled());
  EXPECT_NE(log.all().find("storage stalled: reading " + path("body.mkv")), std::string::npos) << log.all();
  release();
  // During the hold nothing is asked: a new body is refused at once.
  auto later = footageReader(footage);
  EXPECT_EQ(runOn(io, later->open(path("body.mkv"))),
            std::optional<std::string>("the disk holding this file is not answering"));
  // 121 s is past the hold, so the reader that was refused reaches the storage now and reports the
  // file's own error.
  clock += seconds(121);
  EXPECT_EQ(runOn(io, later->open(path("missing.mkv"))), std::optional<std::string>("No such file or directory"));
  // A working file goes as soon as it is open; what is open stays readable.
  touch("work.mp4", "abc");
  auto once = footageReader(footage, true);
  EXPECT_EQ(runOn(io, once->open(path("work.mp4"))), std::nullopt);
  EXPECT_FALSE(fs::exists(path("work.mp4")));
  // On POSIX, removing a name leaves the data to whoever has the file open, so the read still
  // finds all three bytes.
  EXPECT_EQ(runOn(io, once->read(0, 8)), std::optional<std::string>("abc"));
}

}  // namespace
}  // namespace kep
