// rtsp_probe_cli URL [TIMEOUT_MS]: runs the RTSP probe once and prints its verdict ("confirmed", "ambiguous"
// or "absent"). A test tool: it prints nothing else, so the URL's password never reaches the output.
#include "nv_core/rtsp/rtsp_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: rtsp_probe_cli URL [TIMEOUT_MS]\n");
    return 64;
  }
  std::chrono::milliseconds timeout = nv::kRtspProbeTimeout;
  if (argc == 3) {
    const std::string_view text = argv[2];
    long ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) {
      std::fprintf(stderr, "rtsp_probe_cli: the time limit must be a positive number of milliseconds\n");
      return 64;
    }
    timeout = std::chrono::milliseconds(ms);
  }
  boost::asio::io_context io;
  nv::RtspProbeVerdict verdict = nv::RtspProbeVerdict::absent;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { verdict = co_await nv::probeRtspPath(argv[1], timeout); },
      boost::asio::detached);
  io.run();
  std::printf("%s\n", std::string(nv::verdictName(verdict)).c_str());
  return 0;
}
