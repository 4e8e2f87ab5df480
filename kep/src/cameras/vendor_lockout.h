#pragma once

// The process-wide memory of refused maker sign-ins. Many cameras lock the account after a few refused attempts,
// so once a host refused, every maker exchange with it waits until its lock ends, whatever the port.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kep {

// The host of an address or URL text ("192.168.1.20:8000" -> "192.168.1.20"); a text that does not parse as a
// URL comes back unchanged.
std::string lockoutHostKey(std::string_view text);

class VendorLockout {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kDefaultLock{30'000};

  // Starts or lengthens the host's lock; a lock is never shortened.
  static void lock(std::string_view address, std::optional<std::chrono::milliseconds> duration = std::nullopt);
  // Time left of the host's lock; an ended lock is dropped and answers none.
  static std::optional<std::chrono::milliseconds> remaining(std::string_view address);
  // True when a lock was still running.
  static bool clear(std::string_view address);

  static std::string keyFor(std::string_view address);

  // Tests replace the clock; an empty function restores the monotonic clock.
  static void setClock(std::function<TimePoint()> now);
  static void reset();

 private:
  static TimePoint now();
  static std::map<std::string, TimePoint, std::less<>>& table();
  static std::function<TimePoint()>& clock();
};

}  // namespace kep
