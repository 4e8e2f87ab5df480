// The choice between Avahi and the built-in responder, the Avahi publisher against a stand-in program, which
// records answer which questions, and the own-subnet test. Nothing here binds port 5353 or sends multicast:
// the responder itself is tested in a network namespace of its own.
#include "platform/mdns_advertiser.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/hub_identity.h"
#include "nv_core/logging.h"
#include "scratch_dir.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The host name "Box" has a capital, so the expectations below can tell the advert's own spelling
// from the one used in a question. The first address is the preferred one.
ServiceAdvert advert(std::vector<std::string> addresses = {"192.168.1.20", "10.8.0.2"}) {
  HubIdentity id;
  id.hubId = "hub-1";
  id.fingerprint = "ab:cd";
  return hubServiceAdvert(addresses, id, 8443, "Box");
}

// Reduces records to name and type but keeps their order, so comparisons with the result also
// check the order of the answers.
std::vector<std::pair<std::string, std::uint16_t>> kinds(const std::vector<DnsRecord>& records) {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  for (const auto& r : records) out.emplace_back(r.name, r.type);
  return out;
}

using Kind = std::pair<std::string, std::uint16_t>;
const std::string kFull = "Norvalight Hub._norvalight-hub._tcp.local";

TEST(MdnsAnswers, WhichRecordsAnswerWhichQuestions) {
  const auto a = advert();
  // A question is name, type and the top bit of its class. The types are the DNS numbers: 1 A, 12
  // PTR, 16 TXT, 28 AAAA, 33 SRV, 255 any. A question for the service type also brings SRV, TXT
  // and A, which spares the asker further queries.
  struct Case {
    const char* what;
    std::vector<DnsQuestion> questions;
    std::vector<Kind> want;
  } cases[] = {
      {"the service type, PTR",
       {{"_norvalight-hub._tcp.local", 12, false}},
       {{"_norvalight-hub._tcp.local", 12}, {kFull, 33}, {kFull, 16}, {"Box.local", 1}}},
      {"the service type in another case, any type",
       {{"_NORVALIGHT-HUB._TCP.LOCAL", 255, false}},
       {{"_norvalight-hub._tcp.local", 12}, {kFull, 33}, {kFull, 16}, {"Box.local", 1}}},
      {"the host in another case, A", {{"box.LOCAL", 1, false}}, {{"Box.local", 1}}},
      {"the host, AAAA", {{"box.local", 28, false}}, {}},
      {"the instance, any type", {{kFull, 255, false}}, {{kFull, 33}, {kFull, 16}}},
      {"the instance, TXT", {{kFull, 16, true}}, {{kFull, 16}}},
      {"someone else's name", {{"printer.local", 255, false}}, {}},
      {"repeated questions give each record once",
       {{"box.local", 1, false}, {kFull, 33, false}, {"_norvalight-hub._tcp.local", 12, false}},
       {{"Box.local", 1}, {kFull, 33}, {"_norvalight-hub._tcp.local", 12}, {kFull, 16}}},
  };
  // Order follows first use. In the last case the A and SRV questions add their records first; the
  // PTR question would bring all four, so only PTR and TXT are new and go to the end.
  for (const auto& c : cases) EXPECT_EQ(kinds(MdnsResponder::answers(c.questions, a)), c.want) << c.what;
  // The one A record of an answer is the best address.
  EXPECT_EQ(MdnsResponder::answers({{"box.local", 1, false}}, a)[0].rdata, (DnsBytes{192, 168, 1, 20}));
}

TEST(MdnsSubnets, OnlyTheHubsOwnSubnetsCount) {
  const std::vector<HubInterface> own{{"eth0", "192.168.1.20", 24}, {"wg0", "10.8.0.2", 32}, {"lo", "127.0.0.1", 8}};
  struct Case {
    const char* source;
    bool on;
  } cases[] = {{"192.168.1.77", true}, {"192.168.1.255", true}, {"192.168.2.1", false}, {"10.8.0.2", true},
               {"10.8.0.3", false},    {"127.4.5.6", true},     {"8.8.8.8", false}};
  for (const auto& c : cases) EXPECT_EQ(onOwnSubnet(asio::ip::make_address_v4(c.source), own), c.on) << c.source;
  EXPECT_FALSE(onOwnSubnet(asio::ip::make_address_v4("192.168.1.77"), {}));
  // An interface whose address can't be parsed is passed over; it neither matches nor throws.
  EXPECT_FALSE(onOwnSubnet(asio::ip::make_address_v4("192.168.1.77"), {{"x", "not an address", 24}}));
  // This machine's own listing knows its loopback.
  EXPECT_TRUE(onOwnSubnet(asio::ip::make_address_v4("127.0.0.1"), ownSubnetsNow()));
}

class MdnsAdvertiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nv::setCoreLog([this](std::string_view l) { logged.emplace_back(l); });
  }
  void TearDown() override { nv::setCoreLog({}); }

  // Drives the loop until this one task is done, not until the loop runs dry: a publisher that is
  // still alive may keep work pending, and a plain run() could then block for good.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    // A loop that ran out of work stays stopped and would run nothing more until it is restarted.
    io.restart();
    while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
    return f.get();
  }
  // Lets the loop run for a while (the child's exit to be seen, say).
  void settle(std::chrono::milliseconds d, std::function<bool()> until = {}) {
    // The time is an upper limit: the condition is tested before each slice of at most 50 ms, so a
    // quick machine moves on early. Running out of time is no failure in itself; the assertions
    // after the call decide.
    const auto end = std::chrono::steady_clock::now() + d;
    io.restart();
    while (std::chrono::steady_clock::now() < end && !(until && until())) io.run_one_for(50ms);
  }
  // A file that doesn't exist reads as an empty string, so tests can poll for output that a script
  // has yet to write.
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool logHas(std::string_view text) const {
    for (const auto& l : logged)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // An advertiser that sees Avahi running and publishes with `program`; a responder must never be made.
  std::unique_ptr<HubAdvertiser> avahiHub(std::string program) {
    auto hub = std::make_unique<HubAdvertiser>(io.get_executor(), [] { return true; });
    // The program name is captured by value because the factory runs later, in start(), when the
    // parameter of avahiHub is gone.
    hub->setFactories(
        [this, program](const ServiceAdvert& a) {
          return std::make_unique<AvahiAdvertiser>(
              io.get_executor(), a, [] { return true; }, program);
        },
        [this](const ServiceAdvert&) -> std::unique_ptr<MdnsResponder> {
          // Only notes the call and returns nothing, so that a test can assert that no responder
          // was asked for and port 5353 stays untouched.
          responderMade = true;
          return nullptr;
        });
    return hub;
  }

  asio::io_context io;
  testing::ScratchDir dir;
  std::vector<std::string> logged;
  bool responderMade = false;
  // Declared last and so destroyed first: the advertisers hold an executor of `io` and must be
  // gone before it.
  std::vector<std::unique_ptr<HubAdvertiser>> held;
};

TEST_F(MdnsAdvertiserTest, AvahiIsSeenByItsSocketUnderEitherRoot) {
  const auto a = dir.path() / "a", b = dir.path() / "b";
  EXPECT_FALSE(avahiIsRunning({a, b}));
  std::filesystem::create_directories(b / "avahi-daemon" / "socket");
  EXPECT_FALSE(avahiIsRunning({a, b})) << "a folder is no socket";
  // An ordinary empty file is enough, since the probe looks for an entry that isn't a folder.
  dir.write("a/avahi-daemon/socket", "");
  EXPECT_TRUE(avahiIsRunning({a, b}));
  // With b first, its folder of that name is a miss, and the search must go on to a.
  EXPECT_TRUE(avahiIsRunning({b, a}));
}

TEST_F(MdnsAdvertiserTest, PublishesThroughAvahiAndTerminatesThePublisherAtTheStop) {
  const std::string args = (dir.path() / "args").string();
  // The script writes its arguments one per line, then idles until TERM, which it records before
  // leaving. A shell runs a trap only after its current command ends, so the short sleep keeps the
  // reaction to the signal quick.
  const auto program = dir.script("avahi-publish-service", "trap 'echo term >> " + args +
                                                               "; exit 0' TERM\n"
                                                               "for a in \"$@\"; do echo \"$a\" >> " +
                                                               args +
                                                               "; done\n"
                                                               "while :; do sleep 0.05; done");
  auto& hub = *held.emplace_back(avahiHub(program));
  run(hub.start(advert()));
  EXPECT_EQ(hub.mode(), "avahi");
  EXPECT_FALSE(responderMade);
  EXPECT_TRUE(logHas("mDNS: published " + kFull + " through Avahi"));
  // start() can finish before the script has written anything. The fingerprint is its last
  // argument, so once that shows up the list is complete.
  settle(5s, [&] { return read(args).find("fp=ab:cd") != std::string::npos; });
  EXPECT_EQ(read(args), "-s\nNorvalight Hub\n_norvalight-hub._tcp\n8443\nhubId=hub-1\nver=0.12.6\nfp=ab:cd\n");
  run(hub.stop());
  EXPECT_EQ(hub.mode(), "none");
  // Read straight after stop() with no settling in between, so stop() has to wait until the child
  // has dealt with the signal.
  EXPECT_THAT(read(args), ::testing::EndsWith("term\n"));
  EXPECT_FALSE(logHas("exited with")) << "a stopped publisher is not reported as gone";
}

TEST_F(MdnsAdvertiserTest, APublisherThatExitsIsLoggedNotRestartedAndNotSignalledAtTheStop) {
  const std::string marks = (dir.path() / "marks").string();
  // The script ends at once with status 3. The trap would leave a mark if a signal reached it
  // while it still ran.
  const auto program = dir.script("avahi-publish-service", "trap 'echo term >> " + marks + "' TERM\nexit 3");
  auto& hub = *held.emplace_back(avahiHub(program));
  run(hub.start(advert()));
  EXPECT_EQ(hub.mode(), "avahi");
  settle(5s, [&] { return logHas("exited with"); });
  EXPECT_TRUE(logHas("mDNS: avahi-publish-service exited with 3"));
  // The mode tells which way was chosen at the start; the child's exit doesn't change it, only
  // stop() does.
  EXPECT_EQ(hub.mode(), "avahi");
  run(hub.stop());
  // No signal means no mark: the file was never created and reads as empty.
  EXPECT_EQ(read(marks), "");
  EXPECT_EQ(hub.mode(), "none");
}

TEST_F(MdnsAdvertiserTest, AvahiRunningWithoutItsToolMeansNoAdvertisingAndNoResponder) {
  // Avahi is reported as running but its tool can't be started. Falling back to the built-in
  // responder would mean two programs on port 5353, so the hub goes without advertising.
  auto& hub = *held.emplace_back(avahiHub((dir.path() / "no-such-program").string()));
  run(hub.start(advert()));
  EXPECT_EQ(hub.mode(), "none");
  EXPECT_FALSE(responderMade);
  // The count also rules out a "published" line. The reason comes first, then the decision drawn
  // from it.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], HasSubstr("mDNS: avahi-publish-service unavailable ("));
  EXPECT_EQ(logged[1], "mDNS: Avahi is running but would not publish; not competing for port 5353");
  // Stopping must also complete when nothing was ever started.
  run(hub.stop());
}

TEST_F(MdnsAdvertiserTest, APublisherDoesNotStartWhenAvahiIsGone) {
  // /bin/true could be started, so a refusal can come only from the Avahi probe.
  AvahiAdvertiser avahi(
      io.get_executor(), advert(), [] { return false; }, "/bin/true");
  EXPECT_FALSE(run(avahi.publish()));
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace kep
