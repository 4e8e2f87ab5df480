#pragma once
// Away from home one paired device plays at most 16 live streams at once, to save data: a relayed request for
// a further live HLS stream is refused while 16 others were fetched within the last 5 s. Requests at home are
// never counted.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_types.h"

namespace kep {

// The stream name of a relayed-style live HLS request (GET or HEAD of /api/v1/live/<stream>/hls...), or none.
std::optional<std::string> relayedLiveStream(const Request& req);

class RelayStreamCap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kLimit = 16;

  explicit RelayStreamCap(Clock clock = {});

  Handler middleware(Handler inner);
  // Whether the device may fetch the stream now; stamps it when so.
  bool admit(const std::string& deviceId, const std::string& stream);
  // The device's streams fetched within the last 15 s, in the order they were first added.
  std::vector<std::string> playing(const std::string& deviceId) const;

 private:
  using Streams = std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>;
  Clock clock_;
  std::map<std::string, Streams, std::less<>> byDevice_;
};

}  // namespace kep
