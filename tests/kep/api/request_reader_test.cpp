#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/http_wire.h"

namespace kep {
namespace {

namespace http = boost::beast::http;

// What one parser made of the bytes, in the terms both can give.
struct Reading {
  bool done = false;
  std::string error;
  std::string method, target, body;
  unsigned version = 0;
  bool keepAlive = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string host, connection;

  bool operator==(const Reading&) const = default;
};

// Feeds the bytes in pieces of `step`, as a connection's reads may split them.
template <class Parser>
std::size_t feed(Parser& parser, std::string_view bytes, std::size_t step, boost::system::error_code& ec) {
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  std::string held;
  std::size_t at = 0;
  while (!parser.is_done()) {
    if (at < bytes.size()) {
      const std::size_t take = std::min(step, bytes.size() - at);
      held.append(bytes.substr(at, take));
      at += take;
    }
    const std::size_t used = parser.put(boost::asio::buffer(held.data(), held.size()), ec);
    // A body's reading takes nothing from no bytes, without saying it needs more.
    if (ec == http::error::need_more || (!ec && used == 0)) {
      if (at == bytes.size()) break;
      ec = {};
    } else if (ec) {
      break;
    }
    held.erase(0, used);
  }
  return at - held.size();
}

Reading beastReading(std::string_view bytes, std::size_t step) {
  http::request_parser<http::string_body> parser;
  boost::system::error_code ec;
  feed(parser, bytes, step, ec);
  Reading r;
  r.error = ec.message();
  r.done = parser.is_done();
  if (!r.done) return r;
  const auto& m = parser.get();
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.version = m.version();
  r.keepAlive = m.keep_alive();
  for (const auto& f : m) r.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.host = std::string(m[http::field::host]);
  r.connection = std::string(m[http::field::connection]);
  r.body = m.body();
  return r;
}

Reading readerReading(std::string_view bytes, std::size_t step) {
  // The views must hold while the reading is copied out, so the bytes are given whole once the header is in: as
  // the server keeps them in its buffer.
  std::vector<RequestReader::Field> fields;
  std::string body;
  RequestReader parser(fields, body);
  boost::system::error_code ec;
  const std::string kept(bytes);
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  parser.eager(true);
  std::size_t at = 0;
  std::size_t offered = std::min(step, kept.size());
  while (!parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(kept.data() + at, offered - at), ec);
    at += used;
    if (ec == http::error::need_more || (!ec && used == 0)) {
      if (offered == kept.size()) break;
      offered = std::min(offered + step, kept.size());
      ec = {};
    } else if (ec) {
      break;
    }
  }
  Reading r;
  r.error = ec.message();
  r.done = parser.is_done();
  if (!r.done) return r;
  r.method = std::string(parser.methodText());
  r.target = std::string(parser.target());
  r.version = parser.version();
  r.keepAlive = parser.keepsAlive();
  for (const auto& f : parser.fields()) r.fields.emplace_back(std::string(f.nameText), std::string(f.value));
  r.host = std::string(parser[http::field::host]);
  r.connection = std::string(parser[http::field::connection]);
  r.body = body;
  return r;
}

std::vector<std::string> requests() {
  std::vector<std::string> all = {
      "GET / HTTP/1.1\r\nHost: hub.local\r\n\r\n",
      "GET /favicon.svg HTTP/1.0\r\nHost: hub.local\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade, close\r\n\r\n",
      // Two Connection fields: only the first is read, by both.
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: a\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
      "GET /api/cameras?token=abc&x=%20 HTTP/1.1\r\nhost: a\r\nAUTHORIZATION: Bearer t\r\nX-Odd:  spaced  \r\n\r\n",
      "POST /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Type: application/json\r\n\r\nhello",
      "POST /api/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n"
      "Trailer-Field: v\r\n\r\n",
      "PATCH /api/x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
      "BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-Empty:\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(20000, 'x') + ": y\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab"
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const auto& entry : std::filesystem::directory_iterator(NV_HTTP_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    all.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST(RequestReader, ReadsEveryRequestAsBeastsMessageParserDoes) {
  const auto all = requests();
  ASSERT_GT(all.size(), 20u);
  std::size_t read = 0, refused = 0;
  for (const std::string& bytes : all) {
    for (std::size_t step : {bytes.size(), std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(bytes.substr(0, 200) + " in pieces of " + std::to_string(step));
      const Reading beast = beastReading(bytes, step);
      const Reading ours = readerReading(bytes, step);
      EXPECT_EQ(ours.done, beast.done);
      EXPECT_EQ(ours.error, beast.error);
      EXPECT_EQ(ours.method, beast.method);
      EXPECT_EQ(ours.target, beast.target);
      EXPECT_EQ(ours.version, beast.version);
      EXPECT_EQ(ours.keepAlive, beast.keepAlive);
      EXPECT_EQ(ours.fields, beast.fields);
      EXPECT_EQ(ours.host, beast.host);
      EXPECT_EQ(ours.connection, beast.connection);
      EXPECT_EQ(ours.body, beast.body);
      ++(beast.done ? read : refused);
    }
  }
  // Both kinds were met, so the comparison said something of each.
  EXPECT_GT(read, 40u);
  EXPECT_GT(refused, 5u);
}

TEST(RequestReader, FillsTheRequestAsItsFieldsSay) {
  std::vector<RequestReader::Field> fields;
  std::string body;
  RequestReader parser(fields, body);
  const std::string bytes = "GET /api/cameras?token=abc HTTP/1.1\r\nHost: Hub.Local\r\nX-A: 1\r\nx-a: 2\r\n\r\n";
  boost::system::error_code ec;
  parser.eager(true);
  parser.put(boost::asio::buffer(bytes), ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(parser.is_done());
  Request req;
  // A request reused from an earlier one keeps none of it.
  req.query = "old";
  req.headers.add("cookie", "old");
  req.headers.add("x-b", "old");
  fillRequest(req, parser, "192.168.1.20", true);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/api/cameras");
  EXPECT_EQ(req.query, "token=abc");
  EXPECT_EQ(req.peerAddress, "192.168.1.20");
  EXPECT_TRUE(req.https);
  ASSERT_EQ(req.headers.all().size(), 3u);
  EXPECT_EQ(req.headers.all()[0], (Headers::Header{"host", "Hub.Local"}));
  EXPECT_EQ(req.headers.all()[1], (Headers::Header{"x-a", "1"}));
  EXPECT_EQ(req.headers.all()[2], (Headers::Header{"x-a", "2"}));
  EXPECT_FALSE(req.headers.has("cookie"));

  RequestReader again(fields, body);
  const std::string plain = "GET /favicon.svg HTTP/1.1\r\nHost: a\r\n\r\n";
  again.eager(true);
  again.put(boost::asio::buffer(plain), ec);
  ASSERT_TRUE(again.is_done());
  fillRequest(req, again, "127.0.0.1", false);
  EXPECT_EQ(req.path, "/favicon.svg");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.headers.all().size(), 1u);
  EXPECT_EQ(req.headers.get("x-a"), std::nullopt);
}

}  // namespace
}  // namespace kep
