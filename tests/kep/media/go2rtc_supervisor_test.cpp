// The supervisor against the stand-in engine (tools/engine) on free loopback ports.

#include "media/go2rtc_supervisor.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "fake_engine.h"
#include "nv_core/logging.h"
#include "tests/source_dir.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<MediaStream> cameraStreams(const std::string& id, const std::string& url) {
  nv::Camera c;
  c.ip = "127.0.0.1";
  c.cameraId = nv::CameraId{id, nv::CameraIdSource::mac};
  c.streams = {nv::CameraStream{.url = url + "/main"}, nv::CameraStream{.url = url + "/sub"}};
  c.transport = nv::StreamTransport::tcp;
  return cameraMediaStreams(c);
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv-supervisor-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("NVENGINE_CONTROL", (dir_ / "control.json").c_str(), 1);
    ::setenv("NVENGINE_REQUEST_LOG", (dir_ / "requests.log").c_str(), 1);
    nv::setCoreLog([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    supervisor_.reset();
    nv::setCoreLog({});
    ::unsetenv("NVENGINE_CONTROL");
    ::unsetenv("NVENGINE_REQUEST_LOG");
    fs::remove_all(dir_);
  }

  Go2rtcSupervisorOptions options() {
    Go2rtcSupervisorOptions o;
    o.executable = nv::testing::sourceDir() + "/tools/engine/engine.py";
    o.configPath = dir_ / "state" / "go2rtc.yaml";
    o.ports.api = freePort();
    o.ports.rtsp = freePort();
    o.ports.srtp = freePort();
    o.ports.webrtc = freePort();
    o.credentials = {"viewer", "secret-one"};
    o.backoff = {.first = 200ms, .cap = 1s, .stableAfter = 60s};
    o.stopGrace = 1s;
    o.pollWhileAnswering = 500ms;
    o.pollUntilAnswered = 100ms;
    return o;
  }

  Go2rtcSupervisor& make(Go2rtcSupervisorOptions o) {
    supervisor_ = std::make_unique<Go2rtcSupervisor>(io_.get_executor(), std::move(o));
    supervisor_->onState = [this](MediaState s) { states_.push_back(s); };
    return *supervisor_;
  }

  void control(const std::string& json) { std::ofstream(dir_ / "control.json") << json; }

  // Runs the loop until the condition holds; false when it did not within the time.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(20ms);
    }
    return true;
  }

  bool logged(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // API requests other than the polls.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    std::istringstream in(readText(dir_ / "requests.log"));
    // The request lines ("PUT /api/..."), not the engine's decoded "PUT name=... src=..." lines beside them.
    for (std::string l; std::getline(in, l);)
      if (!l.starts_with("GET ") && l.find(" /") == l.find(' ')) out.push_back(l);
    return out;
  }

  void apply(std::vector<MediaStream> s) { test::runOn(io_, supervisor_->apply(std::move(s))); }

  boost::asio::io_context io_;
  fs::path dir_;
  std::vector<std::string> lines_;
  std::vector<MediaState> states_;
  std::unique_ptr<Go2rtcSupervisor> supervisor_;
};

TEST_F(SupervisorTest, AddsLiveRestartsForSourceAndSettingsAndKeepsWatchedStreams) {
  auto& s = make(options());
  const auto a = cameraStreams("aa", "rtsp://127.0.0.1:9/a");
  const auto b = cameraStreams("bb", "rtsp://127.0.0.1:9/b");
  apply(a);
  struct stat st {};
  ASSERT_EQ(::stat(options().configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(until([&] { return s.state() == MediaState::running; }));
  EXPECT_EQ(states_.front(), MediaState::starting);
  EXPECT_EQ(s.starts(), 1);
  EXPECT_TRUE(logged("go2rtc API is answering"));

  auto both = a;
  both.insert(both.end(), b.begin(), b.end());
  apply(both);
  EXPECT_EQ(changes(),
            (std::vector<std::string>{"PUT /api/streams?name=bb_main&src=rtsp%3A%2F%2F127.0.0.1%3A9%2Fb%2Fmain",
                                      "PUT /api/streams?name=bb_sub&src=rtsp%3A%2F%2F127.0.0.1%3A9%2Fb%2Fsub"}));
  EXPECT_TRUE(logged("go2rtc: updated live, no restart (2 added, 0 removed: bb_main, bb_sub)"));
  EXPECT_NE(readText(options().configPath).find("bb_sub:"), std::string::npos);
  // The engine patched the file for its own additions; it stays owner-only.
  ASSERT_EQ(::stat(options().configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.toJson()["liveUpdates"], 1);

  // The same cameras again: nothing is written, asked or restarted.
  const auto before = fs::last_write_time(options().configPath);
  apply(both);
  EXPECT_EQ(changes().size(), 2u);
  EXPECT_EQ(fs::last_write_time(options().configPath), before);

  // A removed stream that someone still watches makes a restart rather than cutting the viewer off.
  control(R"({"consumers": {"bb_main": ["192.168.1.7:5000"]}})");
  apply(a);
  EXPECT_TRUE(logged("go2rtc: restarting rather than updating live: bb_main still has viewers"));
  EXPECT_EQ(s.starts(), 2);
  EXPECT_EQ(s.toJson()["reloads"], 1);
  control("{}");

  ASSERT_TRUE(until([&] { return s.state() == MediaState::running; }));
  apply(cameraStreams("aa", "rtsp://127.0.0.1:9/moved"));
  EXPECT_TRUE(logged("go2rtc: restarting rather than updating live: the source of aa_main, aa_sub changed"));
  EXPECT_EQ(s.starts(), 3);

  ASSERT_TRUE(until([&] { return s.state() == MediaState::running; }));
  s.setCredentials({"viewer", "secret-two"});
  apply(cameraStreams("aa", "rtsp://127.0.0.1:9/moved"));
  EXPECT_TRUE(logged("go2rtc: restarting rather than updating live: its settings changed"));
  EXPECT_EQ(s.starts(), 4);
  EXPECT_NE(readText(options().configPath).find("password: \"secret-two\""), std::string::npos);
}

TEST_F(SupervisorTest, ACrashRestartsAfterTheBackoffAndAStopKillsAnEngineThatIgnoresSigterm) {
  control(R"({"ignoreTerm": true, "version": "1.9.13", "listenError": true})");
  auto& s = make(options());
  apply(cameraStreams("aa", "rtsp://127.0.0.1:9/a"));
  ASSERT_TRUE(until([&] { return s.state() == MediaState::running; }));
  auto json = s.toJson();
  EXPECT_EQ(json["runningVersion"], "1.9.13");
  EXPECT_EQ(json["versionMismatch"], true);
  EXPECT_NE(json["listenErrors"]["rtsp"].get<std::string>().find("listen error"), std::string::npos);

  const int first = *s.pid();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(until([&] { return s.state() == MediaState::degraded; }));
  // How long it ran before the kill depends on the machine's load.
  EXPECT_TRUE(logged("NV-KEP-007: go2rtc exited with -9 after "));
  EXPECT_TRUE(logged("(attempt 1)"));
  EXPECT_EQ(s.toJson()["lastExitCode"], -9);
  ASSERT_TRUE(until([&] { return s.state() == MediaState::running && s.starts() == 2; }));
  EXPECT_EQ(s.toJson()["restarts"], 1);

  const int second = *s.pid();
  const auto began = std::chrono::steady_clock::now();
  test::runOn(io_, s.stop());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 900ms);  // the grace of 1 s, then SIGKILL
  EXPECT_LT(took, 4s);
  EXPECT_EQ(s.state(), MediaState::stopped);
  EXPECT_TRUE(logged("go2rtc stopped"));
  EXPECT_NE(::kill(second, 0), 0);
  EXPECT_EQ(s.toJson()["error"]["code"], "NV-KEP-007");

  // Nothing starts after the final stop.
  apply(cameraStreams("aa", "rtsp://127.0.0.1:9/a"));
  EXPECT_FALSE(s.pid());
}

TEST_F(SupervisorTest, AProgramThatCannotStartIsRetriedWithGrowingDelays) {
  auto o = options();
  o.executable = (dir_ / "missing-engine").string();
  auto& s = make(o);
  apply({});
  EXPECT_EQ(s.state(), MediaState::degraded);
  ASSERT_TRUE(until([&] { return s.toJson()["restarts"] == 3; }, 5s));
  std::vector<std::string> retries;
  for (const auto& l : lines_)
    if (l.starts_with("NV-KEP-007: could not start go2rtc: ")) retries.push_back(l.substr(l.rfind("; ")));
  ASSERT_GE(retries.size(), 3u);
  EXPECT_EQ(retries[0], "; retrying in 0s");  // 200 ms, 400 ms, 800 ms in whole seconds
  EXPECT_TRUE(s.toJson().contains("lastError"));
}

// Another program on the API port answers like an engine; it must never be taken for ours.
struct Impostor {
  Impostor(boost::asio::io_context& io, int port)
      : acceptor(io, {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}) {
    accept();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 4096>>();
      sock->async_read_some(boost::asio::buffer(*buf), [sock, buf](boost::system::error_code, std::size_t) {
        static const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
            "{\"version\": \"1.9.14\"}\n";
        boost::asio::async_write(*sock, boost::asio::buffer(answer), [sock](boost::system::error_code, std::size_t) {});
      });
      ++asked;
      accept();
    });
  }
  boost::asio::ip::tcp::acceptor acceptor;
  int asked = 0;
};

TEST_F(SupervisorTest, AnApiPortTakenBeforeTheStartIsAFailedStartAndNobodyThereIsPolled) {
  auto o = options();
  auto impostor = std::make_unique<Impostor>(io_, o.ports.api);
  auto& s = make(o);
  apply({});
  EXPECT_EQ(s.state(), MediaState::degraded);
  EXPECT_FALSE(s.pid());
  const std::string taken = "its API port " + std::to_string(o.ports.api) + " on 127.0.0.1 is already taken";
  EXPECT_TRUE(logged("NV-KEP-007: could not start go2rtc: " + taken));
  EXPECT_NE(s.toJson()["lastError"].get<std::string>().find(taken), std::string::npos);
  ASSERT_TRUE(until([&] { return s.toJson()["restarts"] == 2; }, 5s));
  EXPECT_EQ(impostor->asked, 0);
  EXPECT_NE(s.state(), MediaState::running);
  // Once the port is free, the next retry starts the engine.
  impostor.reset();
  ASSERT_TRUE(until([&] { return s.state() == MediaState::running; }));
  EXPECT_EQ(s.starts(), 1);
  EXPECT_FALSE(s.toJson().contains("lastError"));
}

TEST_F(SupervisorTest, AnEngineThatCannotListenOnItsApiPortIsStoppedAndRetried) {
  control(R"({"apiListenError": true})");
  auto o = options();
  auto& s = make(o);
  apply({});
  ASSERT_TRUE(s.pid());
  const int first = *s.pid();
  // What answers on the port from now on is not the engine.
  Impostor impostor(io_, o.ports.api);
  ASSERT_TRUE(until([&] { return logged("go2rtc could not listen on its API port " + std::to_string(o.ports.api)); }));
  ASSERT_TRUE(until([&] { return ::kill(first, 0) != 0 || !s.pid() || *s.pid() != first; }));
  ASSERT_TRUE(until([&] { return logged("restarting in"); }));
  EXPECT_TRUE(logged("(attempt 1)"));
  EXPECT_EQ(s.state(), MediaState::degraded);
  EXPECT_NE(s.toJson()["lastError"].get<std::string>().find("listen error"), std::string::npos);
  // The retry finds the port taken and starts nothing.
  ASSERT_TRUE(until([&] { return logged("NV-KEP-007: could not start go2rtc: its API port"); }, 5s));
  EXPECT_EQ(s.starts(), 1);
  EXPECT_NE(s.state(), MediaState::running);
}

TEST_F(SupervisorTest, WithoutAnEngineTheConfigurationIsStillWritten) {
  auto o = options();
  o.executable.reset();
  auto& s = make(o);
  apply(cameraStreams("aa", "rtsp://127.0.0.1:9/a"));
  EXPECT_EQ(s.state(), MediaState::notConfigured);
  EXPECT_NE(readText(o.configPath).find("aa_main:"), std::string::npos);
  EXPECT_EQ(s.toJson(),
            (nlohmann::ordered_json{
                {"state", "notConfigured"}, {"expectedVersion", "v1.9.14"}, {"streams", 2}, {"restarts", 0}}));
}

TEST(EngineOutput, ModuleTagsAndStreamNames) {
  EXPECT_EQ(engineModuleTag("12:00 ERR [rtsp] listen error=x"), "rtsp");
  EXPECT_EQ(engineModuleTag("[] [a b] listen error"), std::nullopt);
  EXPECT_EQ(engineModuleTag("x [api_2] y"), "api_2");
  EXPECT_EQ(engineStreamParameter(R"(WRN error="wrong user/pass" stream=front_main)"), "front_main");
  EXPECT_EQ(engineStreamParameter(R"(wrong user/pass url="rtsp://x" stream=a_sub" more)"), "a_sub");
  EXPECT_EQ(engineStreamParameter("wrong user/pass upstream=x"), std::nullopt);
  EXPECT_EQ(engineStreamParameter("wrong user/pass"), std::nullopt);
}

TEST(EngineStreamChange, AddedRemovedAndChanged) {
  const auto c = engineStreamChange({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "x"}, {"d", "4"}});
  EXPECT_EQ(c.added, (EngineSources{{"d", "4"}}));
  EXPECT_EQ(c.removed, (std::set<std::string>{"c"}));
  EXPECT_EQ(c.changed, (std::set<std::string>{"b"}));
}

}  // namespace
}  // namespace kep
