// TZif bytes and POSIX rules (cameras report their zone as one) from outside: the readers must refuse or read
// them without crashing, hanging or reading past the end. Half the inputs are laid over a real zone file so
// that the fuzzer starts from a well-formed structure.
#include "nv_core/clock/tzif_zone.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const std::string& seedFile() {
  static const std::string bytes = [] {
    std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size < 256) {
    // The system clock counts nanoseconds, so its time points reach only about 292 years either side of 1970;
    // 2^33 s (272 years) is as far as a time point can go without overflowing the conversion.
    for (const std::int64_t t : {std::int64_t{-1} << 33, std::int64_t{1767225600}, std::int64_t{1} << 33}) {
      (void)nv::posixOffsetAt(bytes, nv::SysClock::time_point(std::chrono::seconds(t)));
    }
  }
  if (size > 2 && (data[0] & 1) != 0 && !seedFile().empty()) {
    // Overlay the input at a chosen offset of the real file.
    std::string laid = seedFile();
    const std::size_t at = (std::size_t{data[1]} * 7) % laid.size();
    laid.replace(at, std::min(size - 2, laid.size() - at), bytes.substr(2));
    if (data[0] & 2) laid.resize(laid.size() - std::min<std::size_t>(laid.size(), data[1]));
    bytes = std::move(laid);
  }
  if (const auto zone = nv::TzifZone::parse(bytes)) {
    for (const std::int64_t t :
         {std::int64_t{-1} << 40, std::int64_t{0}, std::int64_t{1767225600}, std::int64_t{1} << 40}) {
      (void)zone->offsetAtSeconds(t);
    }
  }
  return 0;
}
