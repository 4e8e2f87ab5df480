#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nv {

// Display strings for streams and lenses. The core has no wording of its own beyond these; a program extends
// the class with its own wording and hands one constant instance to the code that names streams.
class CoreStrings {
 public:
  virtual ~CoreStrings() = default;
  virtual std::string streamLabel(int streamNumber) const;                           // "Stream 3"
  virtual std::string lensLabel(int lensNumber, std::string_view streamName) const;  // "Lens 2 Main"
};

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> absDuration(std::chrono::duration<Rep, Period> d) {
  return d >= d.zero() ? d : -d;
}

}  // namespace nv
