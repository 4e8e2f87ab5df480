// Whatever answers on the engine's API port (a crashed engine, another program, a future version) reaches the
// hub's client: any bytes as the HTTP answer of each call, and any text as the stream list's JSON and the
// engine's output lines.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine_socket_fuzz.h"
#include "media/engine_http.h"
#include "media/go2rtc_client.h"
#include "media/go2rtc_supervisor.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> everyCall(asio::io_context& io, int port) {
  kep::Go2rtcClient client(io.get_executor(), port, [](const std::string&) {});
  (void)co_await kep::readGo2rtcApi(io.get_executor(), port, "/api");
  (void)co_await client.frameJpeg("front_main");
  (void)co_await client.streamConsumers({"10.0.0.2"});
  (void)co_await client.webrtcAnswer("front_main", "v=0\r\n");
  (void)co_await client.addStream("front_main", "rtsp://127.0.0.1/x#y&z");
  io.stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)kep::readStreamConsumers(input, {"10.0.0.2", "::1"});
  (void)kep::parseConsumerAddress(input);
  (void)kep::engineModuleTag(input);
  (void)kep::engineStreamParameter(input);
  const std::string text = kep::utf8Replaced(input);
  if (kep::utf8Replaced(text) != text) __builtin_trap();  // replacing leaves valid UTF-8

  asio::io_context io;
  kep::fuzz::EngineSocket engine(io, std::string(input));
  asio::co_spawn(io, everyCall(io, engine.port), asio::detached);
  io.run_for(std::chrono::seconds(4));
  return 0;
}
