#include <gtest/gtest.h>

#include "http/capped_body.h"
#include "http/kep_error.h"
#include "nv_core/errors/kep_error_code.h"
#include "run_handler.h"

namespace kep {
namespace {

TEST(Replies, OkPutsOkLastOrInPlaceAndEndsWithNewline) {
  Json m = Json::object();
  m["a"] = 1;
  Response r = okResponse(m);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":1,\"ok\":true}\n");
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json; charset=utf-8");

  Json withOk = Json::object();
  withOk["ok"] = false;
  withOk["b"] = 2;
  EXPECT_EQ(okResponse(withOk, 201).body, "{\"ok\":true,\"b\":2}\n");
}

TEST(Replies, ErrorBeginsWithOkAndErrorAndHidesCredentials) {
  Json extra = Json::object();
  extra["code"] = "NV-KEP-008";
  extra["url"] = "rtsp://admin:hunter2@10.0.0.5/stream";
  extra["n"] = 3;
  Response r = errorResponse("could not open rtsp://admin:hunter2@10.0.0.5/stream", 502, extra);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
  Json j = Json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "code", "url", "n"}));
  EXPECT_EQ(j["code"], "NV-KEP-008");
  EXPECT_EQ(j["n"], 3);
}

TEST(Replies, JsonReplyIsUnchangedAndKepCodesHaveJson) {
  Json v = Json::object();
  v["url"] = "rtsp://u:p@h/";
  EXPECT_EQ(jsonReply(v).body, "{\"url\":\"rtsp://u:p@h/\"}\n");
  EXPECT_EQ(nv::KepErrorCode::mediaEngineDown.toJson().dump(),
            "{\"code\":\"NV-KEP-007\",\"summary\":\"media engine (go2rtc) down\"}");
  EXPECT_EQ(tooLargeResponse(BodyTooLarge(4096)).body,
            "{\"ok\":false,\"error\":\"the request body is longer than the 4096 bytes this accepts\"}\n");
}

TEST(CappedReader, LimitAndDrainMark) {
  // Exactly the limit is kept.
  CappedReader ok(4096, 65536);
  ok.feed(std::string(4096, 'x'));
  EXPECT_EQ(ok.finish().size(), 4096u);

  // Over the limit but within the drain mark: read to the end, refused at the end.
  CappedReader over(4096, 65536);
  EXPECT_NO_THROW(over.feed(std::string(4097, 'x')));
  EXPECT_NO_THROW(over.feed(std::string(60000, 'x')));
  EXPECT_THROW(over.finish(), BodyTooLarge);

  // Past the drain mark: refused as soon as it passes.
  CappedReader runaway(4096, 65536);
  for (int i = 0; i < 16; ++i) runaway.feed(std::string(4096, 'x'));  // 65,536 bytes
  EXPECT_THROW(runaway.feed("y"), BodyTooLarge);
}

TEST(CappedBody, DeclaredLengthAndUtf8) {
  Request r = test::request("POST", "/api/v1/pair/claim");
  r.headers.set("content-length", "70000");
  try {
    readCappedBody(r);
    FAIL() << "a declared 70,000-byte body must be refused";
  } catch (const BodyTooLarge& e) {
    EXPECT_EQ(e.limit(), 4096u);
  }
  Request bad = test::request("POST", "/api/v1/pair/claim");
  bad.body = "{\"a\":\"\xc3\x28\"}";
  EXPECT_THROW(readCappedBody(bad), std::invalid_argument);
  Request good = test::request("POST", "/api/v1/pair/claim");
  good.body = "{\"name\":\"caf\xc3\xa9\"}";
  EXPECT_EQ(readCappedBody(good), good.body);
}

TEST(CappedBody, BodyCapAnswers413) {
  Handler group = [](Request& req) -> boost::asio::awaitable<Response> {
    co_return okResponse(Json{{"len", readCappedBody(req).size()}});
  };
  Handler capped = bodyCap(group);
  Request small = test::request("POST", "/x");
  small.body = std::string(4096, 'a');
  EXPECT_EQ(test::run(capped, small).status, 200);
  Request big = test::request("POST", "/x");
  big.body = std::string(4097, 'a');
  Response r = test::run(capped, big);
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("longer than the 4096 bytes"), std::string::npos);
}

}  // namespace
}  // namespace kep

#include "http/redact.h"

namespace kep {
namespace {

TEST(LoggedTargets, TokensAndCredentialsAreHidden) {
  const std::string logged = loggableTarget("/api/v1/ws?a=1&token=s3cret&TOKEN=again&b=rtsp://u:pw@h/\x01x");
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("again"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pw@"), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\x01'), std::string::npos) << logged;
  EXPECT_EQ(logged.rfind("/api/v1/ws?a=1&token=<redacted>", 0), 0u) << logged;
}

}  // namespace
}  // namespace kep
