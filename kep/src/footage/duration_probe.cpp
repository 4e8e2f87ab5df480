#include "footage/duration_probe.h"

namespace kep {

boost::asio::awaitable<std::optional<std::int64_t>> probeDurationMs(std::string, DurationProbeOptions) {
  co_return std::nullopt;
}

}  // namespace kep
