/*
 * Checks and stores a PIN as a salted hash in a JSON file and limits guessing through counters
 * held in memory and mirrored in that file. check and store first take a turn, so only one of them
 * at a time reads, derives and writes; remove takes none and instead raises a generation number
 * that check compares after its derivation. The derivation itself goes to a file worker. Each
 * judged try ends in saveGuard, and the constructor reads the guard back through loadGuard.
 */
#include "pair/browser_pin.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "footage/file_workers.h"
#include "media/media_streams.h"
#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/pair/base64.h"

namespace kep {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A derivation takes tens of milliseconds; this only bounds a worker pool that is stuck on a dead disk.
constexpr std::chrono::milliseconds kDeriveLimit{30000};

// Every byte is compared even after a difference, so the time taken does not tell how much
// matched. Empty input never matches, and check relies on that for text that is not a PIN.
bool bytesEqual(std::string_view a, std::string_view b) noexcept {
  if (a.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// The exact size is required so that a shortened value reads as absent and check reports notSet
// instead of comparing with it.
std::optional<std::string> decodedField(const nlohmann::ordered_json& j, const char* key, std::size_t bytes) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto raw = nv::decodeBase64(it->get<std::string>());
  if (!raw || raw->size() != bytes) return std::nullopt;
  return raw;
}

}  // namespace

std::string toString(PinCheck c) {
  switch (c) {
    case PinCheck::right: return "PinCheck.right";
    case PinCheck::wrong: return "PinCheck.wrong";
    case PinCheck::locked: return "PinCheck.locked";
    case PinCheck::notSet: return "PinCheck.notSet";
  }
  return "PinCheck.notSet";
}

bool isPin(std::string_view text) noexcept {
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A place in the line for a turn. The timer never expires; handOn sets granted and cancels it, so
// the flag tells a turn given from a wait cancelled elsewhere.
struct BrowserPin::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

BrowserPin::BrowserPin(std::filesystem::path file, std::chrono::steady_clock::duration lockUnit, Clock wallNow,
                       std::function<PairInstant()> monoNow)
    : file_(std::move(file)), lockUnit_(lockUnit), wallNow_(std::move(wallNow)), monoNow_(std::move(monoNow)) {
  loadGuard();
}

// The guard is kept in the PIN file, so that a restart grants no fresh guesses. The lock's end is kept as wall
// time and turned back into the monotonic clock when read.
void BrowserPin::loadGuard() {
  const auto j = read();
  if (!j) return;
  const auto g = j->find("guard");
  if (g == j->end() || !g->is_object()) return;
  // A missing or non-integer count reads as 0, and others are forced into range: -10 becomes 0,
  // since a negative count would buy extra tries, and 9 wrong tries become 4, which leaves one
  // before the next lock.
  const auto count = [&](const char* key, int most) {
    const auto it = g->find(key);
    if (it == g->end() || !it->is_number_integer()) return 0;
    return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, most));
  };
  wrongTries_ = count("wrongTries", kTriesPerLock - 1);
  lockCount_ = count("lockCount", 64);
  const auto until = g->find("lockedUntil");
  if (until == g->end() || !until->is_string()) return;
  const auto stamp = nv::IsoStamp::parse(until->get<std::string>());
  if (!stamp) return;
  const auto left = stamp->instant() - wallNow_();
  if (left <= UtcTime::duration::zero()) return;
  // Never longer than the longest lock, whatever the file or the wall clock says.
  lockEnd_ = monoNow_() + std::min<std::chrono::steady_clock::duration>(left, lockLength(7));
}

// Rereads the file and changes only the guard, so salt and hash survive. Without a readable file
// nothing is written, so a removed PIN's file is not made again.
void BrowserPin::saveGuard() {
  auto j = read();
  if (!j) return;
  const bool clear = wrongTries_ == 0 && lockCount_ == 0 && !lockEnd_;
  if (clear && !j->contains("guard")) return;
  if (clear) {
    j->erase("guard");
  } else {
    nlohmann::ordered_json g = nlohmann::ordered_json::object();
    g["wrongTries"] = wrongTries_;
    g["lockCount"] = lockCount_;
    if (lockEnd_) g["lockedUntil"] = nv::IsoStamp::utc(wallTime(*lockEnd_)).toText();
    (*j)["guard"] = std::move(g);
  }
  try {
    writeOwnerOnlyFile(file_, j->dump() + "\n");
  } catch (const std::exception& e) {
    nv::coreLog("browser PIN: could not keep the count of wrong tries: " + std::string(e.what()));
  }
}

BrowserPin::~BrowserPin() = default;

bool BrowserPin::isSet() const {
  std::error_code ec;
  return std::filesystem::exists(file_, ec);
}

// Parsing is told not to throw, so malformed JSON gives none, just as a missing file does. isSet
// asks only whether the file exists and can be true while this gives none.
std::optional<nlohmann::ordered_json> BrowserPin::read() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto j = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<UtcTime> BrowserPin::setAt() const {
  auto j = read();
  if (!j) return std::nullopt;
  auto it = j->find("setAt");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  auto stamp = nv::IsoStamp::parse(it->get<std::string>());
  if (!stamp) return std::nullopt;
  return stamp->instant();
}

std::optional<PairInstant> BrowserPin::lockedUntil() const {
  if (lockEnd_ && *lockEnd_ > monoNow_()) return lockEnd_;
  return std::nullopt;
}

UtcTime BrowserPin::wallTime(PairInstant at) const {
  return wallNow_() + std::chrono::duration_cast<std::chrono::microseconds>(at - monoNow_());
}

// Doubles per earlier lock: 0 gives 1 unit, 3 gives 8, 6 gives 64, and from 7 on the cap of 96
// holds instead of 128. With 15-minute units that is 15 minutes, 2 hours, 16 hours and 24 hours.
std::chrono::steady_clock::duration BrowserPin::lockLength(int locksBefore) const {
  const long units = locksBefore >= 7 ? kMaxLockUnits : std::min(kMaxLockUnits, 1L << locksBefore);
  return lockUnit_ * units;
}

// The iteration count is the constant, not the file's "iterations" field, so changing kIterations
// makes stored PINs stop matching until they are set again.
std::string BrowserPin::derive(std::string_view pin, std::string_view salt) {
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kIterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("the PIN's key could not be derived");
  return key;
}

awaitable<std::string> BrowserPin::deriveOffLoop(std::string pin, std::string salt) {
  // The job owns its inputs and its result, so a job that overran touches nothing of the loop. The job is a named
  // local, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  struct Work {
    std::string pin, salt, key;
    bool failed = false;
  };
  auto work = std::make_shared<Work>();
  work->pin = std::move(pin);
  work->salt = std::move(salt);
  std::function<void()> job = [work] {
    try {
      work->key = derive(work->pin, work->salt);
    } catch (...) {
      work->failed = true;
    }
  };
  const bool ran = co_await runOnFileWorker(std::move(job), kDeriveLimit);
  if (!ran || work->failed) throw std::runtime_error("no worker finished the key derivation in time");
  co_return work->key;
}

// Returning normally means holding the turn, which the caller must give up through handOn.
awaitable<void> BrowserPin::takeTurn() {
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  if (waiting_.size() >= kMaxWaiting) throw PinBusy("too many PIN tries are waiting");
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiting_.push_back(waiter);
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!waiter->granted) {
    // Cancelled from outside: leave the line without taking a turn.
    std::erase(waiting_, waiter);
    throw boost::system::system_error(ec ? ec : boost::asio::error::operation_aborted);
  }
}

// busy_ stays true when the turn passes to a waiter, so a newcomer arriving before that waiter
// resumes must queue. granted is set before the cancel because the waiter reads it on waking.
void BrowserPin::handOn() {
  if (waiting_.empty()) {
    busy_ = false;
    return;
  }
  auto next = waiting_.front();
  waiting_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

void BrowserPin::resetGuard() {
  wrongTries_ = 0;
  lockCount_ = 0;
  lockEnd_.reset();
  ++generation_;
}

awaitable<PinCheckResult> BrowserPin::check(std::string pin) {
  co_await takeTurn();
  // Declared only after takeTurn returned, so a PinBusy or a cancelled wait hands on no turn it
  // never held. From here on every way out, exceptions included, passes the turn on.
  struct Release {
    BrowserPin* self;
    ~Release() { self->handOn(); }
  } release{this};

  auto j = read();
  if (!j) {
    if (isSet())
      nv::coreLog("browser PIN: " + file_.filename().string() + " does not read as JSON; PIN sign-in is off");
    co_return PinCheckResult{std::nullopt, PinCheck::notSet, 0};
  }
  // Turned away before any derivation and not counted, so trying during a lock does not lengthen
  // it.
  if (auto end = lockedUntil()) co_return PinCheckResult{end, PinCheck::locked, 0};
  const auto salt = decodedField(*j, "salt", kSaltBytes);
  const auto hash = decodedField(*j, "hash", kKeyBytes);
  if (!salt || !hash) {
    nv::coreLog("browser PIN: " + file_.filename().string() +
                " holds no base64 salt of 16 bytes and hash of 32; PIN sign-in is off until a PIN is set again");
    co_return PinCheckResult{std::nullopt, PinCheck::notSet, 0};
  }
  const unsigned long generation = generation_;
  std::string candidate;
  // Text that is not six digits skips the costly derivation and leaves candidate empty, which
  // counts as a wrong try below.
  if (isPin(pin)) candidate = co_await deriveOffLoop(std::move(pin), *salt);
  // A store or removal while the key was derived: this try judged the PIN that is gone.
  if (generation != generation_) co_return PinCheckResult{std::nullopt, PinCheck::notSet, 0};

  if (bytesEqual(candidate, *hash)) {
    wrongTries_ = 0;
    lockCount_ = 0;
    lockEnd_.reset();
    saveGuard();
    co_return PinCheckResult{std::nullopt, PinCheck::right, kTriesPerLock};
  }
  ++wrongTries_;
  if (wrongTries_ < kTriesPerLock) {
    saveGuard();
    co_return PinCheckResult{std::nullopt, PinCheck::wrong, kTriesPerLock - wrongTries_};
  }
  // Reached on the fifth wrong try. lockLength gets the number of earlier locks, so the first lock
  // lasts one unit, and the count goes up afterwards. Wrong tries start again from 0, but
  // lockCount_ stays until a right PIN, a store or a removal, so the next series brings a longer
  // lock.
  lockEnd_ = monoNow_() + lockLength(lockCount_);
  ++lockCount_;
  wrongTries_ = 0;
  saveGuard();
  co_return PinCheckResult{lockEnd_, PinCheck::locked, 0};
}

awaitable<void> BrowserPin::store(std::string pin) {
  if (!isPin(pin)) throw std::invalid_argument("a PIN is six digits");
  co_await takeTurn();
  struct Release {
    BrowserPin* self;
    ~Release() { self->handOn(); }
  } release{this};

  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("no random bytes for the PIN's salt");
  const std::string key = co_await deriveOffLoop(pin, salt);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["salt"] = nv::encodeBase64(salt);
  j["hash"] = nv::encodeBase64(key);
  j["iterations"] = kIterations;
  j["setAt"] = nv::IsoStamp::utc(wallNow_()).toText();
  // Six digits are cheap to guess from their hash: the file is owner-only from its first byte.
  writeOwnerOnlyFile(file_, j.dump() + "\n");
  // Only after the write succeeded: a failed one throws and leaves the old PIN's counts and lock
  // in force. The new file holds no guard, so file and memory agree.
  resetGuard();
}

// Takes no turn, so it can run while a check awaits its derivation. A file already gone is no
// error: filesystem::remove then leaves ec clear.
void BrowserPin::remove() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) throw std::system_error(ec, "cannot remove " + file_.string());
  resetGuard();
}

}  // namespace kep
