#pragma once

// The one restart-delay policy of the hub: each supervised child owns an instance and asks it how long to
// wait after the child ended. A run that lasted long enough ends the failure sequence.

#include <chrono>

namespace kep {

class RestartBackoff {
 public:
  using Duration = std::chrono::microseconds;

  struct Options {
    Duration first = std::chrono::seconds(1);
    Duration cap = std::chrono::seconds(30);
    Duration stableAfter = std::chrono::seconds(60);
  };

  RestartBackoff() : RestartBackoff(Options{}) {}
  explicit RestartBackoff(Options options) : options_(options) {}

  // The delay before the next start of a process that ran for `ranFor`; counts the attempt.
  Duration next(Duration ranFor);
  // The delay of a given attempt, without changing anything.
  Duration delayFor(long long attempt) const;
  void reset() noexcept { attempts_ = 0; }
  int attempts() const noexcept { return attempts_; }

  Duration first() const noexcept { return options_.first; }
  Duration cap() const noexcept { return options_.cap; }
  Duration stableAfter() const noexcept { return options_.stableAfter; }

 private:
  Options options_;
  int attempts_ = 0;
};

}  // namespace kep
