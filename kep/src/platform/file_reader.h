#pragma once
// How a file body is read while it is sent: off the event loop, because the disk or share holding it may block
// instead of failing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kep {

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Opens `path` for reading; none once it is open, else why not (an operating-system message, or that the
  // storage is not answering).
  virtual boost::asio::awaitable<std::optional<std::string>> open(std::string path) = 0;
  // Up to `length` bytes from `offset` of the open file (fewer at its end, empty past it); none when the storage
  // did not answer or the read failed.
  virtual boost::asio::awaitable<std::optional<std::string>> read(std::uint64_t offset, std::size_t length) = 0;
};

}  // namespace kep
