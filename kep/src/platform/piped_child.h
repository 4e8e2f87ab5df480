#pragma once
// A program whose standard output is read as raw bytes, piece by piece, only as fast as the caller asks (a live
// encode whose pipe fills when its reader is slow); its standard error goes to a handler as it comes. The same
// rules as every run: no shell, a process group of its own, signalled by the kernel when the hub dies.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kep {

class PipedChild {
 public:
  using TextHandler = std::function<void(std::string_view chunk)>;

  // Throws ProcessStartError.
  PipedChild(boost::asio::any_io_executor executor, const std::string& program, const std::vector<std::string>& args,
             TextHandler onError = {});
  ~PipedChild();  // the group is killed at once; the loop reaps the child when it has ended
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Up to `max` bytes of standard output; empty at its end. Throws boost::system::system_error on a read failure.
  boost::asio::awaitable<std::string> read(std::size_t max);
  void kill() noexcept;
  bool running() const noexcept;
  // Runs once when the child has ended (from the loop, never from within kill).
  void onExit(std::function<void()> hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kep
