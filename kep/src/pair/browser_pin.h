#pragma once

// The six-digit PIN with which a browser on the hub's own network signs in without a phone at hand: a salted
// PBKDF2 hash in one owner-only file, guarded by a lock that doubles with every series of five wrong tries. The
// guard (wrong tries, locks, the lock's end) is kept in the same file, so a restart grants no fresh guesses.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pair/pairing_session.h"
#include "state/db_time.h"

namespace kep {

enum class PinCheck { right, wrong, locked, notSet };
std::string toString(PinCheck c);  // "PinCheck.right"

struct PinCheckResult {
  std::optional<PairInstant> lockedUntil;
  PinCheck result = PinCheck::notSet;
  int triesLeft = 0;
};

// Exactly six ASCII digits.
bool isPin(std::string_view text) noexcept;

// Too many tries are already waiting for their turn; nothing was looked at or counted.
class PinBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BrowserPin {
 public:
  static constexpr int kIterations = 60000;
  static constexpr int kTriesPerLock = 5;
  static constexpr std::size_t kSaltBytes = 16;
  static constexpr std::size_t kKeyBytes = 32;
  // The longest lock, in lock units: 24 hours of 15 minutes.
  static constexpr long kMaxLockUnits = 96;
  static constexpr std::size_t kMaxWaiting = 64;

  // `lockUnit` is the first lock's length; tests shorten it.
  explicit BrowserPin(
      std::filesystem::path file, std::chrono::steady_clock::duration lockUnit = std::chrono::minutes(15),
      Clock wallNow = dbNow, std::function<PairInstant()> monoNow = [] { return PairClock::now(); });
  ~BrowserPin();
  BrowserPin(const BrowserPin&) = delete;
  BrowserPin& operator=(const BrowserPin&) = delete;

  bool isSet() const;
  std::optional<nlohmann::ordered_json> read() const;
  std::optional<UtcTime> setAt() const;
  // The end of a lock still in force.
  std::optional<PairInstant> lockedUntil() const;

  // One try. Tries take their turn one after another, so tries sent together cannot judge more wrong PINs than a
  // lock allows; the derivation runs off the event loop. Throws PinBusy when too many are waiting.
  boost::asio::awaitable<PinCheckResult> check(std::string pin);
  // Throws std::invalid_argument("a PIN is six digits") for anything else; a file that cannot be written
  // owner-only fails the store and keeps the old PIN.
  boost::asio::awaitable<void> store(std::string pin);
  void remove();

  // PBKDF2-HMAC-SHA256, 60,000 iterations, 32 bytes.
  static std::string derive(std::string_view pin, std::string_view salt);
  // The length of the lock that follows `locksBefore` earlier locks.
  std::chrono::steady_clock::duration lockLength(int locksBefore) const;
  // A monotonic instant as wall time in UTC.
  UtcTime wallTime(PairInstant at) const;

 private:
  struct Waiter;
  // Waits until every earlier try or store has finished; handOn gives the turn to the next in line.
  boost::asio::awaitable<void> takeTurn();
  void handOn();
  void resetGuard();
  void loadGuard();
  void saveGuard();
  static boost::asio::awaitable<std::string> deriveOffLoop(std::string pin, std::string salt);

  std::filesystem::path file_;
  std::chrono::steady_clock::duration lockUnit_;
  Clock wallNow_;
  std::function<PairInstant()> monoNow_;
  int wrongTries_ = 0;
  int lockCount_ = 0;
  std::optional<PairInstant> lockEnd_;
  // Bumped by every store and removal: a try that began before judges nothing against the new state.
  unsigned long generation_ = 0;
  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace kep
