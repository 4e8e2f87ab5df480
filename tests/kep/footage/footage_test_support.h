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

namespace kep::test {

template <typename T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out = std::move(v);
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// A stored time text as a time; fails the test on a typo.
inline UtcTime at(std::string_view text) {
  auto t = parseDbTime(text);
  if (!t) throw std::invalid_argument(std::string(text));
  return *t;
}

}  // namespace kep::test
