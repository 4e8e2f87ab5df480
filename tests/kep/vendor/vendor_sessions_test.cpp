// The held maker clients and the rests after a refused sign-in, on a clock the test moves.

#include <gtest/gtest.h>

#include "fake_http.h"
#include "vendor/vendor_sessions.h"

namespace kep {
namespace {

using namespace std::chrono_literals;
using test::runOn;

// A client whose every read fails with what the test put in `failure`, and that counts its closes.
class ScriptedClient : public VendorControlClient {
 public:
  ScriptedClient() : VendorControlClient("127.0.0.9") {}
  std::exception_ptr failure;
  int closes = 0;
  int reads = 0;
  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() override {
    ++reads;
    if (failure) std::rethrow_exception(failure);
    co_return SpotlightState{true, {}, {}};
  }
  boost::asio::awaitable<void> setSpotlight(bool) override { co_return; }
  boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() override { co_return std::nullopt; }
  boost::asio::awaitable<void> setMicrophone(bool) override { co_return; }
  void close() override { ++closes; }
};

nv::Camera camera(std::string password = "pw") {
  nv::Camera c;
  c.ip = "127.0.0.9";
  c.name = "Porch";
  nv::CameraStream s;
  s.name = "Main";
  s.url = "rtsp://admin:" + password + "@127.0.0.9:554/main";
  c.streams.push_back(s);
  c.manufacturer = "Acme";
  return c;
}

class Sessions : public ::testing::Test {
 protected:
  Sessions() : sessions(io.get_executor()) {
    sessions.clock = [this] { return now; };
    sessions.makeClient = [this](const nv::Camera&, const std::string&, const std::string&) -> VendorClientPtr {
      if (noInterface) return nullptr;
      made.push_back(std::make_shared<ScriptedClient>());
      return made.back();
    };
  }
  VendorAccount account(const nv::Camera& c) { return *onvifCredentialsFor(c); }

  boost::asio::io_context io;
  VendorSessions sessions;
  VendorSessions::TimePoint now = VendorSessions::TimePoint(1000s);
  std::vector<std::shared_ptr<ScriptedClient>> made;
  bool noInterface = false;
};

TEST_F(Sessions, OneClientIsLentUntilItTurnsSixHundredSecondsOld) {
  const auto c = camera();
  const auto first = sessions.clientFor(c, account(c));
  now += 10s;
  EXPECT_EQ(sessions.clientFor(c, account(c)), first);
  now += 589s;
  EXPECT_EQ(sessions.clientFor(c, account(c)), first);  // in steady use, still 599 s old
  now += 1s;
  const auto second = sessions.clientFor(c, account(c));
  EXPECT_NE(second, first);
  EXPECT_EQ(made[0]->closes, 1);
}

TEST_F(Sessions, ANewPasswordMakesANewClientAndEndsTheRest) {
  const auto c = camera();
  const auto client = sessions.clientFor(c, account(c));
  VendorRefusalDetails d;
  d.code = 401;
  EXPECT_TRUE(sessions.onFailure(c, account(c), client,
                                 std::make_exception_ptr(VendorControlRefused("Login", "login failed", d))));
  EXPECT_TRUE(sessions.restingFor(c, account(c)));
  EXPECT_EQ(made[0]->closes, 1);
  const auto changed = camera("new-pw");
  EXPECT_FALSE(sessions.restingFor(changed, account(changed)));
  EXPECT_FALSE(sessions.restingFor(c, account(c)));  // the entry went with the change
}

TEST_F(Sessions, TheCamerasOwnLockTimeWinsAndARestNamesWholeSeconds) {
  const auto c = camera();
  const auto client = sessions.clientFor(c, account(c));
  VendorRefusalDetails d;
  d.code = 401;
  d.signInRefused = true;
  d.lockedFor = 120s;
  sessions.onFailure(c, account(c), client, std::make_exception_ptr(VendorControlRefused("Lighting_V2", "locked", d)));
  now += 119s + 600ms;
  const auto left = sessions.restingFor(c, account(c));
  ASSERT_TRUE(left);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*left).count(), 0);
  now += 400ms;
  EXPECT_FALSE(sessions.restingFor(c, account(c)));
}

TEST_F(Sessions, WhichFailuresLetTheHeldClientGo) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool dropped;
    bool rest;
  };
  VendorRefusalDetails plain;
  plain.code = 400;
  VendorRefusalDetails ended;
  ended.code = -6;
  ended.sessionEnded = true;
  const std::vector<Case> cases = {
      {"command refused with a code", std::make_exception_ptr(VendorControlRefused("SetEnc", "bad", plain)), false,
       false},
      {"refusal without a code", std::make_exception_ptr(VendorControlRefused("x", "unreadable answer")), true, false},
      {"time-out", std::make_exception_ptr(VendorTransportError("no answer within 8 s", true)), true, false},
      {"ended session", std::make_exception_ptr(VendorControlRefused("GetEnc", "please login first", ended)), true,
       false},
  };
  for (const auto& k : cases) {
    sessions.closeAll();
    made.clear();
    const auto c = camera();
    const auto client = sessions.clientFor(c, account(c));
    EXPECT_FALSE(sessions.onFailure(c, account(c), client, k.failure)) << k.name;
    EXPECT_EQ(made[0]->closes, k.dropped ? 1 : 0) << k.name;
    EXPECT_EQ(sessions.heldCount(), k.dropped ? 0u : 1u) << k.name;
    EXPECT_FALSE(sessions.restingFor(c, account(c))) << k.name;
  }
}

TEST_F(Sessions, BorrowedClientsBookFailuresAndLeaveTheHeldClientOpen) {
  const auto c = camera();
  auto borrowed = sessions.borrow(c, "admin", "pw");
  ASSERT_TRUE(borrowed);
  borrowed->close();
  EXPECT_EQ(made[0]->closes, 0);
  EXPECT_TRUE(runOn(io, borrowed->readSpotlight()));

  VendorRefusalDetails d;
  d.signInRefused = true;
  made[0]->failure = std::make_exception_ptr(VendorControlRefused("Login", "login failed", d));
  EXPECT_THROW(runOn(io, borrowed->readSpotlight()), VendorControlRefused);
  // Resting now: the stand-in refuses at once, and no client is made or asked.
  auto resting = sessions.borrow(c, "admin", "pw");
  try {
    runOn(io, resting->readSpotlight());
    ADD_FAILURE() << "a resting camera was asked";
  } catch (const VendorControlRefused& r) {
    EXPECT_EQ(r.refusedWhat(), "resting");
    EXPECT_FALSE(r.signInRefused());
  }
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->reads, 2);
}

TEST_F(Sessions, NoInterfaceNoClientAndForgetAndCloseAll) {
  noInterface = true;
  const auto c = camera();
  EXPECT_EQ(sessions.clientFor(c, account(c)), nullptr);
  EXPECT_EQ(sessions.borrow(c, "admin", "pw"), nullptr);
  EXPECT_EQ(sessions.heldCount(), 0u);
  noInterface = false;
  sessions.clientFor(c, account(c));
  sessions.forget(c.id());
  EXPECT_EQ(made[0]->closes, 1);
  sessions.clientFor(c, account(c));
  sessions.closeAll();
  EXPECT_EQ(made[1]->closes, 1);
  EXPECT_EQ(sessions.heldCount(), 0u);
}

TEST(VendorAccountOf, FromTheFirstStreamOnly) {
  nv::Camera c = camera("p%40ss");
  c.onvifPort = 8899;
  const auto a = onvifCredentialsFor(c);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (VendorAccount{"127.0.0.9:8899", "p@ss", "admin"}));
  c.streams.front().url = "rtsp://127.0.0.9/main";
  EXPECT_FALSE(onvifCredentialsFor(c));
  c.streams.clear();
  EXPECT_FALSE(onvifCredentialsFor(c));
}

TEST(VendorWords, PasswordAndSecretsNeverReachTheText) {
  const std::string words =
      vendorErrorWords("the camera refused rtsp://admin:hunter2@h/x: bad hunter2 \nsecond line", "hunter2");
  EXPECT_EQ(words.find("hunter2"), std::string::npos) << words;
  EXPECT_TRUE(words.ends_with(": bad ***")) << words;
  EXPECT_EQ(vendorErrorWords("  one line\r\ntwo", ""), "one line");
}

}  // namespace
}  // namespace kep
