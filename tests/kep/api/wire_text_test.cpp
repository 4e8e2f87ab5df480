#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "http/http_wire.h"
#include "http/json_text.h"
#include "http/kep_error.h"

namespace kep {
namespace {

namespace http = boost::beast::http;

// The header block as Beast wrote it before the server wrote its own: every answer must keep its bytes.
std::string beastHead(unsigned version, int status, const Headers& headers, std::optional<std::uint64_t> length,
                      bool chunked, bool keep) {
  http::response<http::empty_body> head;
  head.version(version);
  head.result(static_cast<unsigned>(status));
  for (const auto& [k, v] : headers.all())
    if (k != "content-length" && k != "connection" && k != "transfer-encoding") head.insert(k, v);
  if (length) head.set(http::field::content_length, std::to_string(*length));
  if (chunked) head.set(http::field::transfer_encoding, "chunked");
  head.keep_alive(keep);
  std::ostringstream text;
  text << head.base();
  return text.str();
}

TEST(WireText, ResponseHeadIsBeastsToTheByte) {
  Headers plain;
  plain.set("content-type", "application/json; charset=utf-8");
  Headers mixed;  // repeats apart, framing headers a route set, an empty value
  mixed.add("Set-Cookie", "a=1");
  mixed.add("x-content-type-options", "nosniff");
  mixed.add("set-cookie", "b=2");
  mixed.add("Content-Length", "999");
  mixed.add("connection", "keep-alive");
  mixed.add("transfer-encoding", "gzip");
  mixed.add("x-empty", "");
  mixed.add("vary", "origin");
  mixed.add("Set-Cookie", "c=3");
  mixed.add("vary", "accept");
  const Headers none;
  for (const Headers* h : std::vector<const Headers*>{&none, &plain, &mixed})
    for (unsigned version : {10u, 11u})
      for (int status : {101, 200, 204, 206, 304, 400, 401, 404, 413, 418, 431, 500, 503, 599})
        for (bool keep : {false, true})
          for (const auto& [length, chunked] : std::vector<std::pair<std::optional<std::uint64_t>, bool>>{
                   {std::nullopt, false}, {0, false}, {1234567890123ull, false}, {std::nullopt, true}}) {
            std::string mine = "kept:";
            appendResponseHead(mine, version, status, *h, length, chunked, keep);
            EXPECT_EQ(mine, "kept:" + beastHead(version, status, *h, length, chunked, keep))
                << version << " " << status << " keep " << keep;
          }
}

std::vector<std::string> hostileTexts() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  return {"",
          "plain",
          "quote\" back\\slash /slash",
          controls,
          std::string("nul\0inside", 10),
          "\x7f del",
          "\xc3\xa9 \xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa5",  // valid UTF-8
          "\xe2\x80\xa8 line separator",
          "bad \xff\xfe end",
          "cut \xc3",
          "surrogate \xed\xa0\x80",
          "overlong \xc0\xaf",
          "too high \xf4\x90\x80\x80",
          "</script><script>alert(1)</script>",
          "tab\tnew\nline\rfeed\fback\b"};
}

TEST(WireText, JsonStringIsTheLibrarysDump) {
  for (const std::string& text : hostileTexts()) {
    std::string mine = "[";
    writeJsonString(mine, text);
    EXPECT_EQ(mine, "[" + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace))
        << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

TEST(WireText, IntegersAndValues) {
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1000000}, INT64_MAX, INT64_MIN}) {
    std::string mine;
    writeJsonInteger(mine, n);
    EXPECT_EQ(mine, Json(n).dump());
  }
  const Json value = {{"b", 1.5}, {"a", "x\xff"}};
  std::string mine;
  writeJsonValue(mine, value);
  EXPECT_EQ(mine, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(WireText, TreeIsTheLibrarysDump) {
  Json hostile = Json::array();
  for (const std::string& text : hostileTexts()) hostile.push_back(text);
  Json keys = Json::object();
  for (const std::string& text : hostileTexts()) keys[text] = text;
  const std::vector<Json> trees = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json{{"a", true}, {"b", false}, {"c", nullptr}, {"d", Json::object()}, {"e", Json::array()}},
      Json{{"n", -1},
           {"u", std::uint64_t{18446744073709551615ULL}},
           {"i", INT64_MIN},
           {"f", 0.1},
           {"g", 1e300},
           {"h", -0.0},
           {"w", 2.0}},
      Json{{"list", Json::array({1, "two", Json::array({3.5, Json::object({{"x", "y"}})})})}},
      hostile,
      keys,
      Json::binary({1, 2, 3}),
  };
  for (const Json& tree : trees) {
    std::string mine = "<";
    writeJsonTree(mine, tree);
    EXPECT_EQ(mine, "<" + tree.dump(-1, ' ', false, Json::error_handler_t::replace))
        << tree.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

TEST(WireText, KeptTextFollowsEveryChangeOfItsValue) {
  // Each value in turn, as a source read afresh would give it: equal values that are written apart (1 and 1.0,
  // 0.0 and -0.0, members in another order) must each get their own text.
  const std::vector<Json> reads = {
      Json{{"a", 1}, {"b", "x"}},
      Json{{"a", 1}, {"b", "x"}},
      Json{{"a", 1.0}, {"b", "x"}},
      Json{{"a", std::uint64_t{1}}, {"b", "x"}},
      Json{{"b", "x"}, {"a", 1}},
      Json{{"a", 0.0}},
      Json{{"a", -0.0}},
      Json{{"a", std::nan("")}},
      Json{{"a", std::nan("")}},
      Json{{"a", Json::array({1, 2})}},
      Json{{"a", Json::array({1, 2, 3})}},
      Json{{"a", "x\xff"}},
      Json(nullptr),
  };
  KeptJsonText kept;
  for (const Json& read : reads) {
    std::string mine = "<";
    kept.append(mine, read);
    EXPECT_EQ(mine, "<" + read.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace kep
