#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "http/kep_error.h"
#include "api/router.h"
#include "run_handler.h"

namespace kep {
namespace {

Handler says(std::string what) {
  return [what](Request& req) -> boost::asio::awaitable<Response> {
    Json j = Json::object();
    j["by"] = what;
    j["path"] = req.path;
    for (const auto& [k, v] : req.params) j[k] = v;
    co_return jsonReply(j);
  };
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<Json> dispatch(const Router& r, std::string method, std::string target) {
  Request req = test::request(std::move(method), std::move(target));
  Handler h = [&r](Request& q) -> boost::asio::awaitable<Response> {
    auto res = co_await r.dispatch(q);
    co_return res ? *res : noSuchEndpoint(q);
  };
  Response res = test::run(h, req);
  if (res.status == 404) return std::nullopt;
  return Json::parse(res.body);
}

TEST(Router, OrderPatternsAndGroups) {
  auto live = std::make_shared<Router>();
  live->add("GET", "/<stream>", says("live group"));
  Router r;
  r.add("GET", "/api/v1/live/<stream>/hls", says("hls"));
  r.add("GET", "/api/v1/live/<stream>/hls/<rest|.*>", says("hls"));
  r.mount("/api/v1/live", live->asGroup());
  r.add("GET", "/api/v1/live/<stream>", says("after group"));
  r.add("PUT", "/api/v1/thing", says("put"));

  auto j = dispatch(r, "GET", "/api/v1/live/cam1/hls/a/b.m3u8");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["by"], "hls");
  EXPECT_EQ((*j)["rest"], "a/b.m3u8");
  EXPECT_EQ((*j)["stream"], "cam1");

  j = dispatch(r, "GET", "/api/v1/live/cam1");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["by"], "live group");
  EXPECT_EQ((*j)["path"], "/cam1");  // the group sees the rest of the path

  // The group declines a deeper path; the table goes on and nothing else matches.
  EXPECT_FALSE(dispatch(r, "GET", "/api/v1/live/a/b/c"));
  // A method the table does not have for the path.
  EXPECT_FALSE(dispatch(r, "GET", "/api/v1/thing"));
  // HEAD is answered by the GET route.
  j = dispatch(r, "HEAD", "/api/v1/live/cam2/hls");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["by"], "hls");
  // Path parameters are percent-decoded; "+" stays itself in a path.
  j = dispatch(r, "GET", "/api/v1/live/a+b%20c/hls");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["stream"], "a+b c");
  // A segment parameter takes no empty segment and no "/".
  EXPECT_FALSE(dispatch(r, "GET", "/api/v1/live//hls"));
}

TEST(Router, GroupPrefixItselfReachesTheGroupAsSlash) {
  auto pair = std::make_shared<Router>();
  pair->add("GET", "/", says("pair root"));
  Router r;
  r.mount("/api/v1/pair", pair->asGroup());
  for (const char* t : {"/api/v1/pair", "/api/v1/pair/"}) {
    auto j = dispatch(r, "GET", t);
    ASSERT_TRUE(j) << t;
    EXPECT_EQ((*j)["by"], "pair root");
  }
  EXPECT_FALSE(dispatch(r, "GET", "/api/v1/pairing"));
}

std::string answeredBy(const Router& r, const std::string& target) {
  const auto j = dispatch(r, "GET", target);
  return j ? (*j)["by"].get<std::string>() : "none";
}

// Entries whose patterns begin with different numbers of literal segments (none, one, two, four) still meet in
// table order: the first that matches answers, whichever comes first in the table.
TEST(Router, TheFirstMatchInTableOrderAnswersHoweverItsPatternBegins) {
  auto declining = std::make_shared<Router>();
  declining->add("GET", "/only", says("group"));
  auto tableOf = [&](bool paramFirst) {
    Router r;
    if (paramFirst) r.add("GET", "/<any>/b/<rest|.*>", says("param first"));
    r.add("GET", "/a/b/c/d", says("four literals"));
    r.mount("/a/b/c", declining->asGroup());
    r.add("GET", "/a/<p>/c/<q>", says("one literal"));
    r.add("GET", "/a/b/<p>/<q>", says("two literals"));
    if (!paramFirst) r.add("GET", "/<any>/b/<rest|.*>", says("param first"));
    r.add("GET", "/", says("root"));
    r.add("GET", "/a/", says("a slash"));
    return r;
  };
  const Router later = tableOf(false);
  EXPECT_EQ(answeredBy(later, "/a/b/c/d"), "four literals");
  EXPECT_EQ(answeredBy(later, "/a/b/c/only"), "group");
  EXPECT_EQ(answeredBy(later, "/a/b/c/e"), "one literal");  // the group declined
  EXPECT_EQ(answeredBy(later, "/a/b/x/e"), "two literals");
  EXPECT_EQ(answeredBy(later, "/a/b/x/e/f"), "param first");
  EXPECT_EQ(answeredBy(later, "/z/b/"), "param first");
  EXPECT_EQ(answeredBy(later, "/"), "root");
  EXPECT_EQ(answeredBy(later, "/a/"), "a slash");
  for (const char* t : {"/a", "/z/b", "/z/c/", "a/b/c/d", ""}) EXPECT_EQ(answeredBy(later, t), "none") << t;

  const Router first = tableOf(true);
  for (const char* t : {"/a/b/c/d", "/a/b/c/only", "/a/b/c/e", "/a/b/x/e", "/z/b/"})
    EXPECT_EQ(answeredBy(first, t), "param first") << t;
  EXPECT_EQ(answeredBy(first, "/a/x/c/e"), "one literal");

  // The plain route of the outer table is found without a coroutine, up to the first group met.
  Request req = test::request("GET", "/a/b/x/e");
  bool grouped = true;
  ASSERT_NE(later.plainRoute(req, grouped), nullptr);
  EXPECT_FALSE(grouped);
  EXPECT_EQ(req.params.at("q"), "e");
  req = test::request("GET", "/a/b/c/e");
  EXPECT_EQ(later.plainRoute(req, grouped), nullptr);
  EXPECT_TRUE(grouped);
}

TEST(Request, QueryParametersAreFormDecoded) {
  Request req = test::request("GET", "/x?a=1&token=ab%2Bc+d&flag&token=second");
  EXPECT_EQ(req.queryParam("token"), "ab+c d");
  EXPECT_EQ(req.queryParam("flag"), "");
  EXPECT_EQ(req.queryParam("missing"), std::nullopt);
}

TEST(Router, BadTableEntriesAreRefused) {
  Router r;
  EXPECT_THROW(r.add("FETCH", "/x", says("x")), std::invalid_argument);
  EXPECT_THROW(r.add("GET", "x", says("x")), std::invalid_argument);
  EXPECT_THROW(r.add("GET", "/<n|[0-9]+>", says("x")), std::invalid_argument);
  EXPECT_THROW(r.mount("/x/", {}), std::invalid_argument);
}

TEST(BuildRouter, NotFoundAndFilesAndWrongJsonShape) {
  Router routes;
  addWebFileRoutes(routes);
  Handler h = buildRouter({}, std::move(routes));

  Request unknown = test::request("GET", "/api/v1/walls/a/b/c");
  Response r = test::run(h, unknown);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"no such endpoint\",\"path\":\"/api/v1/walls/a/b/c\"}\n");

  Request icon = test::request("GET", "/favicon.svg");
  r = test::run(h, icon);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "image/svg+xml");
  EXPECT_EQ(r.headers.get("cache-control").value_or(""), "public, max-age=86400");
  // Built into the program: answered from memory, never from a folder that an installed hub may not have.
  EXPECT_FALSE(r.file);
  EXPECT_EQ(r.body, slurp(std::string(NV_SOURCE_WEB_DIR) + "/favicon.svg"));

  for (const auto& [path, file] : {std::pair{"/brand/logo-1x.f9f77250.png", "logo-1x.png"},
                                   std::pair{"/brand/logo-2x.aa702648.png", "logo-2x.png"},
                                   std::pair{"/brand/logo-3x.98a480b8.png", "logo-3x.png"}}) {
    Request logo = test::request("GET", path);
    r = test::run(h, logo);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "image/png") << path;
    EXPECT_EQ(r.headers.get("cache-control").value_or(""), "public, max-age=31536000, immutable") << path;
    EXPECT_EQ(r.body, slurp(std::string(NV_SOURCE_WEB_DIR) + "/" + file)) << path;
  }

  Request page = test::request("GET", "/");
  r = test::run(h, page);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-security-policy").has_value(), true);
}

TEST(BuildRouter, AnApiErrorIsAnsweredWithTheStatusOfItsKind) {
  Router routes;
  routes.mount("/api/v1/walls", [](Request& req) -> boost::asio::awaitable<std::optional<Response>> {
    if (req.path.ends_with("/gone")) throw nv::ApiError(nv::ApiErrorKind::notFound, "no wall named gone");
    throw nv::ApiError(nv::ApiErrorKind::conflict, "the wall is being shown; stop it first");
  });
  Handler h = buildRouter({}, std::move(routes));
  Request gone = test::request("GET", "/api/v1/walls/gone");
  Response r = test::run(h, gone);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"no wall named gone\"}\n");
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json; charset=utf-8");
  Request busy = test::request("GET", "/api/v1/walls/w1");
  r = test::run(h, busy);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorResponse("the wall is being shown; stop it first", 409).body);
}

}  // namespace
}  // namespace kep
