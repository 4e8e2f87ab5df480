#include "media/media_streams.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "nv_core/logging.h"

namespace kep {
namespace {

namespace fs = std::filesystem;

nv::CameraStream stream(std::string url, std::optional<std::string> token = std::nullopt, std::string name = "") {
  nv::CameraStream s;
  s.url = std::move(url);
  s.sourceToken = std::move(token);
  s.name = std::move(name);
  return s;
}

nv::Camera camera(std::string ip, std::vector<nv::CameraStream> streams, std::optional<std::string> id = std::nullopt,
                  std::optional<nv::StreamTransport> transport = nv::StreamTransport::tcp) {
  nv::Camera c;
  c.ip = std::move(ip);
  if (id) c.cameraId = nv::CameraId{*id, nv::CameraIdSource::endpointReference};
  c.streams = std::move(streams);
  c.transport = transport;
  return c;
}

std::vector<std::string> roles(const std::vector<MediaStream>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(mediaStreamName(m));
  return out;
}

struct LogCapture {
  LogCapture() {
    nv::setCoreLog([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { nv::setCoreLog({}); }
  std::vector<std::string> lines;
};

fs::path scratch(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("nv-media-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

TEST(MediaStreams, RolesFollowTheSourceTokens) {
  const auto aab = camera("10.0.0.1", {stream("rtsp://a/1", "A"), stream("rtsp://a/2", "A"), stream("rtsp://a/3", "B")},
                          "urn:uuid:5f1c");
  EXPECT_EQ(roles(cameraMediaStreams(aab)),
            (std::vector<std::string>{"urn-uuid-5f1c_main", "urn-uuid-5f1c_sub", "urn-uuid-5f1c_s3"}));
  const auto abb =
      camera("10.0.0.1", {stream("rtsp://a/1", "A"), stream("rtsp://a/2", "B"), stream("rtsp://a/3", "B")});
  EXPECT_EQ(roles(cameraMediaStreams(abb)), (std::vector<std::string>{"10.0.0.1_main", "10.0.0.1_s2", "10.0.0.1_sub"}));
  const auto none = camera("10.0.0.1", {stream("rtsp://a/1"), stream("rtsp://a/2"), stream("rtsp://a/3")});
  EXPECT_EQ(cameraMediaStreams(none)[2].role, StreamRole::sub);
  EXPECT_EQ(roles(cameraMediaStreams(camera("10.0.0.1", {stream("rtsp://a/1", "A")}))),
            (std::vector<std::string>{"10.0.0.1_main"}));
  EXPECT_TRUE(cameraMediaStreams(camera("10.0.0.1", {})).empty());
}

TEST(MediaStreams, Slugs) {
  EXPECT_EQ(streamSlug("192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(streamSlug("urn:uuid:5f1c"), "urn-uuid-5f1c");
  EXPECT_EQ(streamSlug("AA:BB:CC:00:00:01"), "AA-BB-CC-00-00-01");
  EXPECT_EQ(streamSlug("Front-Door"), "Front-Door");
  // What the replacements take apart keeps its start and gets a hash of the whole id.
  for (const auto& [id, start] :
       std::vector<std::pair<std::string, std::string>>{{"::", "camera"},
                                                        {"Front Door", "Front-Door"},
                                                        {"--x--", "x"},
                                                        {"a//b", "a--b"},
                                                        {"AA-BB-CC-00-00-01", "AA-BB-CC-00-00-01"}}) {
    const std::string slug = streamSlug(id);
    EXPECT_EQ(slug.substr(0, start.size() + 2), start + "_h") << id;
    EXPECT_EQ(slug.size(), start.size() + 14) << id;
  }
}

TEST(MediaStreams, TwoCamerasNeverShareAStreamAndTheFileStaysReadable) {
  // Two MAC spellings once made one stream name, and a 1,100-character MAC a key YAML cannot read (1024 at most).
  auto a = cameraMediaStreams(camera("10.0.0.1", {stream("rtsp://10.0.0.1/a")}, "AA:BB:CC:00:00:01"));
  auto b = cameraMediaStreams(camera("10.0.0.2", {stream("rtsp://10.0.0.2/b")}, "AA-BB-CC-00-00-01"));
  auto c = cameraMediaStreams(camera("10.0.0.3", {stream("rtsp://10.0.0.3/c")}, std::string(1100, 'A')));
  EXPECT_NE(mediaStreamName(a[0]), mediaStreamName(b[0]));
  EXPECT_LE(mediaStreamName(c[0]).size(), 64u);
  std::vector<MediaStream> all{a[0], b[0], c[0]};
  EXPECT_EQ(go2rtcSources(all).size(), 3u);
  const std::string yaml = go2rtcYaml(all, std::nullopt, Go2rtcPorts{}, {"viewer", "pw"});
  for (const auto& m : all) EXPECT_NE(yaml.find("  " + mediaStreamName(m) + ":\n"), std::string::npos);
  for (std::size_t at = 0, end; (end = yaml.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LT(end - at, 200u);
}

TEST(MediaStreams, AStreamNameIsWrittenOnceEvenWhenTwoStreamsBearIt) {
  LogCapture log;
  auto a = cameraMediaStreams(camera("10.0.0.1", {stream("rtsp://10.0.0.1/first")}, "cam"));
  auto b = cameraMediaStreams(camera("10.0.0.2", {stream("rtsp://10.0.0.2/second")}, "cam"));
  const std::vector<MediaStream> both{a[0], b[0]};
  const std::string yaml = go2rtcYaml(both, std::nullopt, Go2rtcPorts{}, {"viewer", "pw"});
  EXPECT_EQ(yaml.find("cam_main:"), yaml.rfind("cam_main:"));
  EXPECT_NE(yaml.find("rtsp://10.0.0.1/first"), std::string::npos);
  EXPECT_EQ(yaml.find("rtsp://10.0.0.2/second"), std::string::npos);
  EXPECT_EQ(go2rtcSources(both).at("cam_main"), "rtsp://10.0.0.1/first");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "go2rtc: not writing cam_main twice: another stream already has that name");
}

TEST(MediaStreams, LoopbackUrlEncodesTheAccount) {
  MediaStream m{"cam", StreamRole::sub, std::nullopt, "", "rtsp://x/", std::nullopt};
  EXPECT_EQ(loopbackRestreamUrl(m, {"vi ew", "p@ss:/"}, 8554), "rtsp://vi%20ew:p%40ss%3A%2F@127.0.0.1:8554/cam_sub");
}

TEST(MediaStreams, TheConfigurationOfTheExampleLineByLine) {
  std::vector<MediaStream> streams;
  auto a = cameraMediaStreams(
      camera("192.168.1.21", {stream("rtsp://192.168.1.21:554/live")}, std::nullopt, nv::StreamTransport::udp));
  auto b = cameraMediaStreams(camera("192.168.1.20", {stream("rtsp://192.168.1.20:554/stream1")}));
  streams.insert(streams.end(), a.begin(), a.end());
  streams.insert(streams.end(), b.begin(), b.end());
  const std::string yaml =
      go2rtcYaml(streams, "/usr/bin/ffmpeg", Go2rtcPorts{}, {"viewer", "abcdefghijklmnopqrstuvwx"});
  EXPECT_EQ(
      yaml,
      "# Generated by nvhub. Hand edits are lost on the next camera\n"
      "# change; the escape hatch is the hub, not this file.\n"
      "api:\n  listen: \"127.0.0.1:1984\"\n"
      "rtsp:\n  listen: \":8554\"\n  username: \"viewer\"\n  password: \"abcdefghijklmnopqrstuvwx\"\n"
      "srtp:\n  listen: \"127.0.0.1:8445\"\n"
      "webrtc:\n  listen: \":8555\"\n"
      "log:\n  level: info\n"
      "ffmpeg:\n  bin: \"/usr/bin/ffmpeg\"\n"
      "streams:\n"
      "  192.168.1.20_main:\n    - \"rtsp://192.168.1.20:554/stream1\"\n"
      "  192.168.1.21_main:\n    - \"ffmpeg:rtsp://192.168.1.21:554/live#input=rtsp/udp#video=copy#audio=copy\"\n");
  Go2rtcPorts local;
  local.rtspOnLan = false;
  const std::string empty = go2rtcYaml({}, std::nullopt, local, {"viewer", "x"});
  EXPECT_NE(empty.find("rtsp:\n  listen: \"127.0.0.1:8554\"\n"), std::string::npos);
  EXPECT_EQ(empty.find("ffmpeg:"), std::string::npos);
  EXPECT_TRUE(empty.ends_with("streams:\n  # no cameras yet\n"));
}

TEST(MediaStreams, OnlyPlainRtspUrlsReachTheEngine) {
  LogCapture log;
  struct Case {
    std::string url;
    bool written;
  };
  const std::vector<Case> cases = {
      {"RTSP://10.0.0.5/a", true},          {"rtsps://10.0.0.5/a", true},
      {"http://10.0.0.5/a", false},         {"10.0.0.5/a", false},
      {"rtsp://10.0.0.5/a#input=x", false}, {"rtsp://10.0.0.5/a b", false},
      {"rtsp://10.0.0.5/a\"b", false},      {"rtsp://10.0.0.5/a\x01", false},
      {"rtsp://10.0.0.5/a\nexec:x", false}, {"rtsp://10.0.0.5/a\xc2\x85x", false},
      {"rtsp://10.0.0.5/a'b", false},
  };
  for (const auto& c : cases) {
    log.lines.clear();
    const auto ms = cameraMediaStreams(camera("10.0.0.5", {stream(c.url)}));
    const auto yaml = go2rtcYaml(ms, std::nullopt, Go2rtcPorts{}, {"viewer", "x"});
    EXPECT_EQ(go2rtcSources(ms).size(), c.written ? 1u : 0u) << c.url;
    EXPECT_EQ(yaml.find("10.0.0.5/a") != std::string::npos, c.written) << c.url;
    EXPECT_EQ(log.lines.size(), c.written ? 0u : 1u) << c.url;
  }
  log.lines.clear();
  go2rtcYaml(cameraMediaStreams(camera("10.0.0.5", {stream("http://10.0.0.5/a")})), std::nullopt, {}, {"v", "x"});
  EXPECT_EQ(
      log.lines,
      (std::vector<std::string>{"go2rtc: not writing 10.0.0.5_main: its URL has scheme \"http\", not rtsp or rtsps"}));
  // A password stored before the hub encoded its quote and parentheses still reaches the engine, encoded.
  log.lines.clear();
  const auto stored = cameraMediaStreams(camera("10.0.0.5", {stream("rtsp://u:it's(x)!*@10.0.0.5/a'b")}));
  EXPECT_TRUE(go2rtcSources(stored).empty());  // the quote of the path is no password's: still refused
  const auto older = cameraMediaStreams(camera("10.0.0.5", {stream("rtsp://u:it's(x)!*@10.0.0.5/a")}));
  EXPECT_EQ(go2rtcSources(older).at("10.0.0.5_main"), "rtsp://u:it%27s%28x%29%21%2A@10.0.0.5/a");
  EXPECT_NE(go2rtcYaml(older, std::nullopt, {}, {"v", "x"}).find("\"rtsp://u:it%27s%28x%29%21%2A@10.0.0.5/a\""),
            std::string::npos);
  EXPECT_EQ(older[0].url, "rtsp://u:it's(x)!*@10.0.0.5/a");  // the stored URL (and the sign-in watch's reach) stay
  log.lines.clear();
  go2rtcYaml(cameraMediaStreams(camera("10.0.0.5", {stream("no-scheme")})), std::nullopt, {}, {"v", "x"});
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("scheme \"none\""), std::string::npos);
}

TEST(MediaStreams, UdpWrapsRtspsToo) {
  const auto s =
      go2rtcSources(cameraMediaStreams(camera("h", {stream("rtsps://h/a")}, std::nullopt, nv::StreamTransport::udp)));
  EXPECT_EQ(s.at("h_main"), "ffmpeg:rtsps://h/a#input=rtsp/udp#video=copy#audio=copy");
}

TEST(MediaStreams, YamlQuoteEscapesEveryControlCharacter) {
  EXPECT_EQ(yamlQuote("a\\b\"c\nd"), "\"a\\\\b\\\"c\\nd\"");
  EXPECT_EQ(yamlQuote("\t\r\x01\x7f"), "\"\\t\\r\\x01\\x7F\"");
  EXPECT_EQ(yamlQuote("\xc2\x85"), "\"\\x85\"");
  EXPECT_EQ(yamlQuote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(MediaStreams, TheRestreamAccountIsKeptOwnerOnlyAndRotated) {
  const auto dir = scratch("keys");
  const auto keys = dir / "state" / "keys";
  const mode_t old = ::umask(022);  // the files must not depend on the hub's umask
  const auto first = loadRestreamCredentials(keys);
  ::umask(old);
  EXPECT_EQ(first.username, "viewer");
  EXPECT_EQ(first.password.size(), 24u);
  EXPECT_EQ(first.password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((keys / "restream").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadRestreamCredentials(keys), first);
  const auto second = rotateRestreamCredentials(keys);
  EXPECT_NE(second.password, first.password);
  EXPECT_EQ(loadRestreamCredentials(keys), second);

  for (const std::string text : {"viewer:abc", "viewer:abc\n"}) {
    std::ofstream(keys / "restream") << text;
    EXPECT_EQ(loadRestreamCredentials(keys), (RestreamCredentials{"viewer", "abc"}));
  }
  std::ofstream(keys / "restream") << "a:b:c\n";
  const auto fresh = loadRestreamCredentials(keys);
  EXPECT_EQ(fresh.username, "viewer");
  EXPECT_EQ(fresh.password.size(), 24u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kep
