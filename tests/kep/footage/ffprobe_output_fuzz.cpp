// Any bytes as ffprobe's standard output, through the duration probe's reading of it: a damaged or hostile
// footage file decides what ffprobe prints. Nothing may crash, and a duration read is a whole number.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "footage/duration_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string out(reinterpret_cast<const char*>(data), size);
  kep::DurationProbeOptions options;
  options.run = [&out](std::string, std::vector<std::string>,
                       std::chrono::milliseconds) -> boost::asio::awaitable<kep::ProcessResult> {
    kep::ProcessResult r;
    r.exitCode = 0;
    r.out = out;
    co_return r;
  };
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { (void)co_await kep::probeDurationMs("segment.mkv", options); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);  // the probe promises never to throw for its output
      });
  io.run();
  return 0;
}
