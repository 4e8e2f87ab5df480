// The engine's playlists are rewritten before they reach a player, and a client's path and query choose which
// engine file is fetched. The input is the client's request target, a line feed, then the engine's playlist.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "routes/live_routes.h"
#include "engine_socket_fuzz.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> ask(asio::io_context& io, const kep::Handler& handler, kep::Request& req) {
  try {
    (void)co_await handler(req);
  } catch (const std::exception&) {
    // A playlist that is not UTF-8 fails the request, as the server's generic handling expects.
  }
  io.stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lf = input.find('\n');
  const std::string_view target = input.substr(0, lf);
  const std::string_view playlist = lf == std::string_view::npos ? std::string_view{} : input.substr(lf + 1);

  // Rewriting keeps every line: the player's numbering of segments depends on it.
  const std::string out = kep::rewritePlaylist(playlist, "/api/v1/live/front_main/hls/", "hls/", "t&k=n");
  if (std::count(out.begin(), out.end(), '\n') != std::count(playlist.begin(), playlist.end(), '\n')) __builtin_trap();

  asio::io_context io;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
                             std::to_string(playlist.size()) + "\r\nConnection: close\r\n\r\n" + std::string(playlist);
  kep::fuzz::EngineSocket engine(io, answer);
  const kep::Handler handler = kep::hlsProxy({.apiPort = engine.port,
                                              .hasLiveStream = [](std::string_view) { return true; },
                                              .timeLimit = std::chrono::seconds(2),
                                              .maxBytes = 1 << 20});
  kep::Request req;
  req.method = "GET";
  const auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  req.peerAddress = "127.0.0.1";
  req.viaConnection = true;
  asio::co_spawn(io, ask(io, handler, req), asio::detached);
  io.run_for(std::chrono::seconds(4));
  return 0;
}
