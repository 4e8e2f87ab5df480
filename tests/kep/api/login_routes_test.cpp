#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/auth.h"
#include "routes/login_routes.h"
#include "pair/browser_pin.h"
#include "tests/kep/run_on.h"

namespace {

namespace asio = boost::asio;
using kep::test::runOn;

kep::Request pinTry(std::string pin, bool relayed) {
  kep::Request req;
  req.method = "POST";
  req.path = "/pin/signin";
  req.headers.set("content-type", "application/json");
  req.body = nlohmann::json{{"pin", pin}, {"name", "Laptop"}}.dump();
  if (relayed) {
    req.context[std::string(kep::kRemoteKey)] = true;  // replayed from the relay: no connection of its own
  } else {
    req.viaConnection = true;
    req.peerAddress = "192.168.1.20";
  }
  return req;
}

TEST(LoginApi, PinSignInThroughTheRelayIsRefusedBeforeThePinIsLookedAt) {
  const auto dir = std::filesystem::temp_directory_path() / ("login-api-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  asio::io_context io;
  kep::BrowserPin pin(dir / "browser-pin.json");
  runOn(io, [&]() -> asio::awaitable<bool> {
    co_await pin.store("123456");
    co_return true;
  }());
  kep::LoginApiDeps deps;
  deps.pin = &pin;
  auto group = kep::loginRouter(deps);

  // More relayed tries than a lock allows, the right PIN among them: none signs in, none is counted.
  for (const char* candidate : {"000000", "000001", "000002", "000003", "000004", "000005", "123456"}) {
    auto req = pinTry(candidate, true);
    auto r = runOn(io, group(req));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(nlohmann::json::parse(r->body)["error"], "a PIN signs a browser in on the Hub's own network only");
  }
  EXPECT_FALSE(pin.lockedUntil());
  auto req = pinTry("000000", false);
  auto r = runOn(io, group(req));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(nlohmann::json::parse(r->body)["triesLeft"], 4);
  std::filesystem::remove_all(dir);
}

TEST(LoginApi, SignInNamesAreTrimmedAndCutOnCharacters) {
  EXPECT_EQ(kep::signInName("   "), "Browser");
  EXPECT_EQ(kep::signInName(" Kitchen tablet\t"), "Kitchen tablet");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xe2\x82\xac";  // the euro sign, three bytes
  const std::string cut = kep::signInName(wide);
  EXPECT_EQ(cut.size(), 80u * 3);
  EXPECT_EQ(cut, wide.substr(0, 240));
  EXPECT_EQ(kep::signInName(std::string(100, 'a')), std::string(80, 'a'));
}

}  // namespace
