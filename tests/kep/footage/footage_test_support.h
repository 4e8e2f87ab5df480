#pragma once

// Running one of the footage library's coroutines to its end in a test.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "footage/segment_files.h"
#include "state/db_time.h"

#include "tests/kep/run_on.h"

namespace kep::test {

// A stored time text as a time; fails the test on a typo.
inline UtcTime at(std::string_view text) {
  auto t = parseDbTime(text);
  if (!t) throw std::invalid_argument(std::string(text));
  return *t;
}

}  // namespace kep::test
