/*
 * Runs BrowserPin on a file in a fresh directory, with lock times read from an instant the test
 * sets while the wall clock stays real. The coroutines check() and store() are driven to their end
 * on the fixture's io_context. The tests follow the count of wrong tries into locks that grow,
 * build a second BrowserPin on the same file to stand for a restart, and damage the file to see
 * how it is judged. To get past a lock, a test sets now_ to the lock's end instead of waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <vector>

#include "nv_core/pair/base64.h"
#include "pair/browser_pin.h"
#include "tests/kep/run_on.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kep::BrowserPin;
using kep::PinCheck;
using kep::PinCheckResult;
using kep::test::runOn;

class BrowserPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("browser-pin-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call makes a new object on the same file and the same now_, so whatever a second one
  // knows of earlier tries came from the file.
  std::unique_ptr<BrowserPin> make(std::chrono::steady_clock::duration unit = 15min) {
    return std::make_unique<BrowserPin>(dir_ / "browser-pin.json", unit, kep::dbNow, [this] { return now_; });
  }
  PinCheckResult check(BrowserPin& pin, std::string text) { return runOn(io_, pin.check(std::move(text))); }
  void store(BrowserPin& pin, std::string text) {
    // The coroutine refers to pin and text by reference, which holds because runOn finishes it
    // before this function returns.
    runOn(io_, [&]() -> asio::awaitable<bool> {
      co_await pin.store(text);
      co_return true;
    }());
  }

  asio::io_context io_;
  std::filesystem::path dir_;
  kep::PairInstant now_{std::chrono::hours(1000)};
};

TEST_F(BrowserPinTest, DerivesPbkdf2Sha256) {
  // Computed with Python's hashlib.pbkdf2_hmac("sha256", b"123456", b"0123456789abcdef", 60000).
  const std::string key = BrowserPin::derive("123456", "0123456789abcdef");
  EXPECT_EQ(nv::encodeBase64(key), "ri1d0mCu1RGqZU2lpHqsBynrDaLq1UaDBjg5JckSU6s=");
}

TEST_F(BrowserPinTest, LocksDoubleUpToADayAndARightPinResetsThem) {
  auto pin = make(1s);  // the lock unit shortened: 1 s stands for 15 minutes
  store(*pin, "123456");
  std::vector<long> schedule;
  // Each round is five wrong tries: four are answered with 4, 3, 2 and 1 left, and the fifth
  // locks.
  for (int lock = 0; lock < 8; ++lock) {
    for (int left = 4; left >= 1; --left) {
      auto r = check(*pin, "x");  // malformed: a wrong try without a derivation
      ASSERT_EQ(r.result, PinCheck::wrong);
      EXPECT_EQ(r.triesLeft, left);
    }
    auto r = check(*pin, "x");
    ASSERT_EQ(r.result, PinCheck::locked);
    ASSERT_TRUE(r.lockedUntil);
    schedule.push_back(std::chrono::duration_cast<std::chrono::seconds>(*r.lockedUntil - now_).count());
    // During the lock even the right PIN is refused, and nothing is counted.
    EXPECT_EQ(check(*pin, "123456").result, PinCheck::locked);
    // The lock is over at the very instant it names. The next round starts again at 4 left, yet
    // its lock is longer: the tries begin anew while the number of locks is kept.
    now_ = *r.lockedUntil;
  }
  // The eighth lock would be 128 units by doubling but stops at 96, which at 15 minutes a unit is
  // 24 hours.
  EXPECT_EQ(schedule, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 96}));
  // Forty doublings must end at the same limit and not overflow.
  EXPECT_EQ(pin->lockLength(40), 96s);

  EXPECT_EQ(check(*pin, "123456").result, PinCheck::right);
  // With the right PIN given just before, these five wrong tries end in a lock of one unit again,
  // not 96.
  for (int i = 0; i < 4; ++i) check(*pin, "000000");
  auto r = check(*pin, "000000");
  ASSERT_EQ(r.result, PinCheck::locked);
  EXPECT_EQ(*r.lockedUntil - now_, 1s);
  EXPECT_EQ(pin->lockLength(0), 1s);
  EXPECT_EQ(make()->lockLength(0), 15min);
  // The argument is the number of locks that came before: after 7, 128 times 15 minutes would be
  // 32 hours, cut to 24.
  EXPECT_EQ(make()->lockLength(7), 24h);
}

TEST_F(BrowserPinTest, MalformedPinsAreWrongTries) {
  auto pin = make();
  EXPECT_EQ(check(*pin, "123456").result, PinCheck::notSet);
  store(*pin, "123456");
  // The four malformed PINs use up the answers 4 to 1, so the right PIN below comes just before
  // the try that would lock.
  int left = 4;
  // Too short, too long, a letter among digits, and a text without a single ASCII digit.
  for (const char* bad : {"12345", "1234567", "12a456", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6"}) {
    auto r = check(*pin, bad);
    EXPECT_EQ(r.result, PinCheck::wrong) << bad;
    EXPECT_EQ(r.triesLeft, left--);
  }
  EXPECT_EQ(check(*pin, "123456").result, PinCheck::right);
  EXPECT_THROW(store(*pin, "12345"), std::invalid_argument);
}

TEST_F(BrowserPinTest, ARestartKeepsTheCountAndTheLock) {
  auto pin = make();
  store(*pin, "123456");
  for (int i = 0; i < 3; ++i) check(*pin, "000000");
  pin = make();  // the hub started again
  // The fourth wrong try in all: 1 is left. Had the restart lost the count, it would be 4.
  EXPECT_EQ(check(*pin, "000000").triesLeft, 1);
  const auto locked = check(*pin, "000000");
  ASSERT_EQ(locked.result, PinCheck::locked);
  now_ += 1min;
  pin = make();
  auto r = check(*pin, "123456");
  ASSERT_EQ(r.result, PinCheck::locked);
  // The lock's end came back through the wall clock: as far off as it was, give or take the time the test took.
  const auto shift = *r.lockedUntil - (*locked.lockedUntil + 1min);
  EXPECT_LT(std::chrono::abs(shift), 2s);
  // The lock count came back too: after this lock, the next one lasts twice as long.
  now_ = *r.lockedUntil;
  for (int i = 0; i < 4; ++i) check(*pin, "000000");
  r = check(*pin, "000000");
  ASSERT_EQ(r.result, PinCheck::locked);
  EXPECT_EQ(*r.lockedUntil - now_, 30min);
  // A right PIN clears what the file keeps.
  now_ = *r.lockedUntil;
  EXPECT_EQ(check(*pin, "123456").result, PinCheck::right);
  pin = make();
  // A new object reads the file again, so 4 left shows that the count was cleared there and not
  // just in memory.
  EXPECT_EQ(check(*pin, "000000").triesLeft, 4);
}

TEST_F(BrowserPinTest, StoreAndRemoveClearALock) {
  auto pin = make();
  store(*pin, "123456");
  for (int i = 0; i < 5; ++i) check(*pin, "000000");
  ASSERT_TRUE(pin->lockedUntil());
  // Storing a new PIN lifts the lock at once, without now_ moving.
  store(*pin, "222222");
  EXPECT_FALSE(pin->lockedUntil());
  EXPECT_EQ(check(*pin, "222222").result, PinCheck::right);
  for (int i = 0; i < 5; ++i) check(*pin, "000000");
  ASSERT_TRUE(pin->lockedUntil());
  pin->remove();
  EXPECT_FALSE(pin->lockedUntil());
  EXPECT_FALSE(pin->isSet());
  pin->remove();  // no file: the same answer
}

TEST_F(BrowserPinTest, TheFileIsOwnerOnlyAndInItsOrder) {
  auto pin = make();
  store(*pin, "123456");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "browser-pin.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "browser-pin.json.tmp"));
  auto j = pin->read();
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The keys come in the order written. Sorted by name, hash would stand before salt. Right after
  // a store there are no entries for tries or locks.
  EXPECT_EQ(keys, (std::vector<std::string>{"salt", "hash", "iterations", "setAt"}));
  EXPECT_EQ((*j)["iterations"], 60000);
  EXPECT_TRUE(pin->setAt());

  // The iterations written are for information: another number still checks with 60,000.
  (*j)["iterations"] = 1;
  // The same object sees this change, so check() reads the file anew rather than keeping what
  // store() wrote.
  std::ofstream(dir_ / "browser-pin.json") << j->dump();
  EXPECT_EQ(check(*pin, "123456").result, PinCheck::right);

  // A salt that is not base64 of 16 bytes is no PIN, and counts no try.
  for (const char* salt : {"%%%", "AAAA"}) {
    (*j)["salt"] = salt;
    std::ofstream(dir_ / "browser-pin.json") << j->dump();
    EXPECT_EQ(check(*pin, "123456").result, PinCheck::notSet);
    // isSet() does not judge the salt, so it can be true where check() answers notSet.
    EXPECT_TRUE(pin->isSet());
  }
  std::ofstream(dir_ / "browser-pin.json") << "not json";
  EXPECT_EQ(check(*pin, "123456").result, PinCheck::notSet);
  EXPECT_FALSE(pin->setAt());
}

TEST_F(BrowserPinTest, TriesSentTogetherJudgeNoMoreThanALockAllows) {
  auto pin = make();
  store(*pin, "123456");
  std::vector<PinCheckResult> results;
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    // All twenty are spawned before the loop runs, so they are under way together. A count that
    // was read before a derivation and written after it would let more than five through.
    asio::co_spawn(io_, pin->check("00000" + std::to_string(i % 10)), [&](std::exception_ptr e, PinCheckResult r) {
      ASSERT_FALSE(e);
      results.push_back(r);
      if (++done == 20) io_.stop();
    });
  }
  // Storing the PIN ran this context before, and a stopped one would return from run() at once.
  io_.restart();
  io_.run();
  ASSERT_EQ(results.size(), 20u);
  int wrong = 0, locked = 0;
  // Anything that is not wrong lands in the second counter. Of the twenty, four are wrong, the
  // fifth sets the lock and fifteen are refused by it, which makes 16.
  for (const auto& r : results) (r.result == PinCheck::wrong ? wrong : locked)++;
  EXPECT_EQ(wrong, 4);
  EXPECT_EQ(locked, 16);
}

}  // namespace
