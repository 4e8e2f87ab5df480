#pragma once
// Request bodies are taken only up to a hard limit.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace kep {

inline constexpr std::size_t kSmallBodyLimit = 4096;
inline constexpr std::size_t kSmallBodyDrain = 65536;
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;

// Collects a body chunk by chunk. Over `limit` the bytes are counted but dropped; past `drainTo` the read
// stops at once. `finish` throws BodyTooLarge when anything was dropped.
class CappedReader {
 public:
  CappedReader(std::size_t limit, std::size_t drainTo = 0) : limit_(limit), drainTo_(drainTo) {}
  // Throws BodyTooLarge when the total has passed both the limit and drainTo.
  void feed(std::string_view chunk);
  std::string finish();
  std::size_t total() const { return total_; }

 private:
  std::size_t limit_;
  std::size_t drainTo_;
  std::size_t total_ = 0;
  bool overflow_ = false;
  std::string data_;
};

// How much body the server reads for a path before handing the request on: the small cap's drain mark for
// the pairing and sign-in groups, the general cap otherwise.
std::size_t bodyReadLimitFor(std::string_view path);

// The request body of a capped group: at most 4,096 bytes of UTF-8; throws BodyTooLarge(4096), or
// std::invalid_argument("body must be JSON") for malformed UTF-8.
std::string readCappedBody(const Request& req);

// A stage around a route group: BodyTooLarge from the group is answered 413.
Handler bodyCap(Handler inner);

bool isValidUtf8(std::string_view s);

}  // namespace kep
