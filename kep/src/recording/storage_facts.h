#pragma once

// The disk facts recording needs of a path: its device and sizes as df reports them, and whether it lies on
// the device the machine boots from.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kep {

struct StorageInfo {
  std::string path;
  std::string device;
  std::int64_t totalBytes = 0;
  std::int64_t freeBytes = 0;
  std::int64_t usedBytes = 0;
  bool isBootDevice = false;
};

// The device and sizes of the second line of "df -k" output, or none when it does not parse.
std::optional<StorageInfo> parseDfOutput(std::string_view out);

// "df -k <path>", then "df -k /"; none when df cannot start, fails, prints nothing that parses or does not
// answer within the limit (it is then killed).
boost::asio::awaitable<std::optional<StorageInfo>> readStorageAsync(std::string path,
                                                                    std::chrono::milliseconds timeout =
                                                                        std::chrono::seconds(5));

}  // namespace kep
