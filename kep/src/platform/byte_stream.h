#pragma once
// A body produced while it is sent (a live encode): the reader asks for the next piece only after it has passed
// on the previous one, so a slow reader slows the producer instead of filling memory.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kep {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next piece of the body; empty once it has ended. Throws on a read failure.
  virtual boost::asio::awaitable<std::string> next() = 0;
  // The reader has gone or stops early: the producer stops. Safe to call any number of times.
  virtual void cancel() noexcept = 0;
  // Set by the reader: run when the producer ends the stream by itself (a cap, an idle limit), so that a reader
  // blocked on a client that takes nothing gives up too.
  std::function<void()> onAbandon;
};

}  // namespace kep
