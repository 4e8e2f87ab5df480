#include "media/restart_backoff.h"

#include <algorithm>

namespace kep {

RestartBackoff::Duration RestartBackoff::next(Duration ranFor) {
  if (ranFor >= options_.stableAfter) attempts_ = 0;
  ++attempts_;
  return delayFor(attempts_);
}

RestartBackoff::Duration RestartBackoff::delayFor(long long attempt) const {
  if (attempt <= 1) return options_.first;
  const long long exponent = std::clamp(attempt - 1, 0LL, 20LL);
  // At most 2^20 times the first delay: far from overflow for any delay a supervisor uses.
  const Duration product = options_.first * (1LL << exponent);
  return std::min(product, options_.cap);
}

}  // namespace kep
