// Raw bytes through the whole request path in memory, as a connection would carry them: Beast's parser with the
// server's limits, the framing rules, the browser guard, token authentication against a real (in-memory)
// device table and the route table. Nothing may crash, leak, hang or answer outside the statuses HTTP knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http_wire.h"
#include "api/push_route.h"
#include "api/router.h"
#include "push/push_hub.h"
#include "state/device_repository.h"
#include "state/hub_database.h"

namespace {

namespace http = boost::beast::http;

struct Hub {
  std::unique_ptr<kep::HubDatabase> db = kep::HubDatabase::openFile(":memory:");
  kep::DeviceRepository devices{*db};
  kep::PushHub push;
  kep::Handler handler;

  Hub() {
    // One paired phone whose token the inputs can name: "Authorization: Bearer fuzz" or "?token=fuzz".
    db->run(
        "INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, expires_at, "
        "revoked) VALUES ('phone', 'Phone', 'admin', 'ios', ?, '2026-01-01T00:00:00.000Z', "
        "'2026-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 0)",
        kep::tokenHash("fuzz"));
    kep::TokenAuthOptions auth;
    auth.lookup = [this](std::string_view token) -> std::optional<kep::CallerDevice> {
      const auto* d = devices.findByToken(token);
      if (!d) return std::nullopt;
      return kep::CallerDevice{d->id, d->name, d->platform.value_or("")};
    };
    auth.ownHosts = [] { return std::vector<std::string>{"hub.local"}; };
    kep::Router routes;
    kep::addPushRoute(routes, push);
    kep::addWebFileRoutes(routes);
    handler = kep::buildRouter(std::move(auth), std::move(routes));
  }
};

Hub& hub() {
  static Hub* h = new Hub();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // As the server does: a folded header line is refused before Beast reads the header.
  if (const std::size_t end = kep::headerEnd(input); end && kep::foldedHeader(input.substr(0, end))) return 0;
  // The server's own reader: Beast's parser, the fields kept as views into the input.
  std::vector<kep::RequestReader::Field> fields;
  std::string body;
  kep::RequestReader parser(fields, body);
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::system::error_code ec;
  std::string_view rest = input;
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more) break;
    if (ec || used == 0) return 0;
    rest.remove_prefix(used);
  }
  if (!parser.is_done() || !kep::framedSoundly(parser.fields(), parser.version())) return 0;
  // The peer alternates between the hub's own machine and another one, so both sides of authentication run.
  const bool local = size % 2 == 0;
  kep::Request req;
  kep::fillRequest(req, parser, local ? "127.0.0.1" : "192.168.1.20", size % 3 != 0);
  req.body = std::move(body);

  boost::asio::io_context io;
  std::optional<kep::Response> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await hub().handler(req); },
      [&](std::exception_ptr e) {
        // An error that escapes is answered 500 by the server; only errors of the hub's own making are expected.
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception&) {
          }
        }
      });
  io.run();
  if (out && (out->status < 100 || out->status > 599)) std::abort();
  return 0;
}
