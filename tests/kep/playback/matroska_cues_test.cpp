// The keyframes a Matroska file lists in its own index, against ffprobe's reading of the same files, and the
// files that must give none so that ffprobe is asked instead.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playback/clip_cut.h"
#include "playback/export_plan.h"
#include "playback/matroska_cues.h"
#include "state/state_test_support.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// What ffprobe calls keyframes in the first video stream, read as the keyframe search reads it.
std::vector<microseconds> probedKeyframes(const fs::path& file) {
  const auto packets =
      parsePackets(run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags "
                       "-of csv=p=0 '" +
                       file.string() + "'"));
  std::vector<microseconds> keys;
  for (const auto& p : packets)
    if (p.key) keys.push_back(p.at);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The folder as one word of a shell command, whatever the temporary folder's name holds.
std::string shellQuoted(const fs::path& dir) {
  std::string out = "'";
  for (char c : dir.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void ffmpeg(const std::string& args) {
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y " + args).c_str()), 0) << args;
}

TEST(MatroskaCues, AClosedFileListsEveryKeyframeFfprobeSees) {
  test::TempDir dir;
  const std::string d = shellQuoted(dir.path());
  const std::string video = "-f lavfi -i testsrc=size=160x90:rate=25 -f lavfi -i sine=sample_rate=8000 -t 12 ";
  // As the recorders write (segment muxer, clusters of a second, packets flushed), with a keyframe every half
  // second and with B-frames; a plain file with a keyframe every 10 s; one whose first track is the audio.
  ffmpeg(video +
         "-c:v libx264 -g 12 -c:a aac -f segment -segment_time 60 -segment_format matroska "
         "-segment_format_options flush_packets=1:cluster_time_limit=1000 -reset_timestamps 1 " +
         d + "/seg%02d.mkv");
  ffmpeg("-f lavfi -i testsrc=size=160x90:rate=10 -t 35 -c:v libx264 -g 100 -keyint_min 100 -sc_threshold 0 " + d +
         "/long.mkv");
  ffmpeg(
      "-f lavfi -i sine=sample_rate=8000 -f lavfi -i testsrc=size=160x90:rate=10 -t 6 -map 0:a -map 1:v -c:v "
      "mpeg4 -g 7 -c:a aac " +
      d + "/audio-first.mkv");
  for (const char* name : {"seg00.mkv", "long.mkv", "audio-first.mkv"}) {
    const fs::path file = dir.path() / name;
    const auto probed = probedKeyframes(file);
    ASSERT_GT(probed.size(), 1u) << name;
    EXPECT_EQ(matroskaFileKeyframes(file.string()), probed) << name;
  }
}

TEST(MatroskaCues, FilesWithoutAWholeIndexForTheirVideoGiveNone) {
  test::TempDir dir;
  const std::string d = shellQuoted(dir.path());
  // Written to a pipe, as an export is while it is sent: no index.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=160x90:rate=10 -t 5 -c:v mpeg4 "
                         "-f matroska pipe:1 > " +
                         d + "/piped.mkv")
                            .c_str()),
            0);
  ffmpeg("-f lavfi -i sine=sample_rate=8000 -t 5 -c:a aac " + d + "/audio.mkv");
  ffmpeg("-f lavfi -i testsrc=size=160x90:rate=10 -t 5 -c:v mpeg4 " + d + "/whole.mkv");
  // A writer stopped as it wrote the index: the file ends inside it.
  fs::copy_file(dir.path() / "whole.mkv", dir.path() / "cut.mkv");
  fs::resize_file(dir.path() / "cut.mkv", fs::file_size(dir.path() / "whole.mkv") - 40);
  std::ofstream(dir.path() / "text.mkv") << "not a matroska file at all";
  for (const char* name : {"piped.mkv", "audio.mkv", "cut.mkv", "text.mkv", "missing.mkv"})
    EXPECT_EQ(matroskaFileKeyframes((dir.path() / name).string()), std::nullopt) << name;
  EXPECT_NE(matroskaFileKeyframes((dir.path() / "whole.mkv").string()), std::nullopt);
}

// The audio's answer read from the clusters, against the hub's own ffprobe question on the same files.
TEST(MatroskaAudio, ClosedFilesAnswerAsFfprobesCountOfTheAudiosPackets) {
  test::TempDir dir;
  const std::string d = shellQuoted(dir.path());
  const std::string video = "-f lavfi -i testsrc=size=160x90:rate=25 ";
  // As the recorders write; video alone; an audio track that carries no packets; audio that starts late (ffprobe
  // counts from its first packet); the audio track first; two audio tracks.
  ffmpeg(video +
         "-f lavfi -i sine=sample_rate=8000 -t 12 -c:v libx264 -g 12 -c:a aac -f segment -segment_time 60 "
         "-segment_format matroska -segment_format_options flush_packets=1:cluster_time_limit=1000 "
         "-reset_timestamps 1 " +
         d + "/seg%02d.mkv");
  ffmpeg(video + "-t 6 -c:v mpeg4 " + d + "/video.mkv");
  ffmpeg(video + "-f lavfi -i anullsrc=r=8000:cl=mono -map 0:v -map 1:a -t 6 -c:v mpeg4 -c:a aac -frames:a 0 " + d +
         "/silent.mkv");
  ffmpeg(video + "-itsoffset 8 -f lavfi -i sine=sample_rate=8000:duration=2 -t 12 -c:v mpeg4 -c:a aac " + d +
         "/late.mkv");
  ffmpeg("-f lavfi -i sine=sample_rate=8000 " + video + "-t 6 -map 0:a -map 1:v -c:v mpeg4 -c:a aac " + d +
         "/audio-first.mkv");
  ffmpeg(video +
         "-f lavfi -i anullsrc=r=8000:cl=mono -f lavfi -i sine=sample_rate=8000 -map 0:v -map 2:a -map 1:a "
         "-t 6 -c:v mpeg4 -c:a aac " +
         d + "/two-tracks.mkv");
  const std::vector<std::pair<const char*, MatroskaAudio>> cases = {
      {"seg00.mkv", {true, true}}, {"video.mkv", {false, false}},     {"silent.mkv", {true, false}},
      {"late.mkv", {true, true}},  {"audio-first.mkv", {true, true}}, {"two-tracks.mkv", {true, true}}};
  for (const auto& [name, expected] : cases) {
    const std::string file = (dir.path() / name).string();
    const auto probed = audioPresenceFromOutput(
        run("ffprobe -v error -select_streams a -read_intervals %+5 -count_packets -show_entries "
            "stream=index,nb_read_packets -of csv=p=0 '" +
            file + "'"));
    const auto read = matroskaFileAudio(file);
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_EQ(*read, expected) << name;
    const AudioPresence fromRead =
        !read->track ? AudioPresence::none : (read->packets ? AudioPresence::delivers : AudioPresence::silent);
    EXPECT_EQ(fromRead, probed) << name;
  }
  // Cut inside a cluster, as a writer stopped mid-file leaves it; not Matroska; missing.
  fs::copy_file(dir.path() / "silent.mkv", dir.path() / "cut.mkv");
  fs::resize_file(dir.path() / "cut.mkv", fs::file_size(dir.path() / "silent.mkv") / 2);
  std::ofstream(dir.path() / "text.mkv") << "not a matroska file at all";
  for (const char* name : {"cut.mkv", "text.mkv", "missing.mkv"})
    EXPECT_EQ(matroskaFileAudio((dir.path() / name).string()), std::nullopt) << name;
}

// The video's codec and height from the track list, against the hub's own ffprobe question on the same files;
// what the reader leaves to ffprobe gives none.
TEST(MatroskaVideo, TheTrackListAnswersAsFfprobeForTheCodecsTheRecordersCopy) {
  test::TempDir dir;
  const std::string d = shellQuoted(dir.path());
  const std::string video = "-f lavfi -i testsrc=size=320x180:rate=10 -t 3 ";
  ffmpeg(video + "-c:v libx264 -f segment -segment_time 60 -segment_format matroska " + d + "/seg%02d.mkv");
  ffmpeg(video + "-c:v libx265 -x265-params log-level=error " + d + "/hevc.mkv");
  ffmpeg("-f lavfi -i sine=sample_rate=8000 -t 3 -c:a aac " + d + "/audio.mkv");
  ffmpeg(video + "-c:v mpeg4 " + d + "/mpeg4.mkv");
  ffmpeg(video + "-c:v libx264 -metadata:s:v:0 BPS=123456 " + d + "/tagged.mkv");
  for (const char* name : {"seg00.mkv", "hevc.mkv"}) {
    const std::string file = (dir.path() / name).string();
    const VideoFacts probed = videoFactsFromOutput(
        run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,height,bit_rate -of "
            "default=nw=1:nk=1 '" +
            file + "'"));
    const auto read = matroskaFileVideo(file);
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_EQ((VideoFacts{std::nullopt, read->codec, read->height}), probed) << name;
  }
  for (const char* name : {"audio.mkv", "mpeg4.mkv", "tagged.mkv", "missing.mkv"})
    EXPECT_EQ(matroskaFileVideo((dir.path() / name).string()), std::nullopt) << name;
}

// Elements written by hand, for what ffmpeg never writes: other tick lengths, a second seek head, damage.
std::string vsize(std::uint64_t n) {
  std::string s(1, '\x01');
  for (int i = 6; i >= 0; --i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}
std::string id(std::uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i)
    if (const char b = static_cast<char>((v >> (8 * i)) & 0xFF); b || !s.empty()) s += b;
  return s;
}
std::string el(std::uint32_t i, const std::string& body) { return id(i) + vsize(body.size()) + body; }
std::string num(std::uint32_t i, std::uint64_t v) {
  std::string b;
  for (int k = 7; k >= 0; --k) b += static_cast<char>((v >> (8 * k)) & 0xFF);
  return el(i, b);
}
std::string cue(std::uint64_t time, std::uint64_t track) {
  return el(0xBB, num(0xB3, time) + el(0xB7, num(0xF7, track)));
}

struct Built {
  std::string bytes;
  std::optional<std::vector<microseconds>> read() const {
    ReadAt at = [this](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
      if (offset > bytes.size()) return std::string();
      return bytes.substr(offset, length);
    };
    return matroskaKeyframes(at, bytes.size());
  }
};

// A file: the header, then a segment whose seek head names the elements placed after some filler (beyond the head
// that is read first); with `secondSeekHead` the first names a second seek head, which names the index.
Built file(const std::string& info, const std::string& tracks, const std::string& cues, bool secondSeekHead) {
  const std::string filler = el(0xEC, std::string(70 * 1024, '\0'));
  const std::string ebml = el(0x1A45DFA3, el(0x4282, "matroska"));
  auto seek = [](std::uint32_t target, std::uint64_t pos) {
    return el(0x4DBB, el(0x53AB, id(target)) + num(0x53AC, pos));
  };
  // Positions count from the start of the segment's body; every element's size is the same whatever they hold.
  std::uint64_t infoAt = 0, tracksAt = 0, secondAt = 0, cuesAt = 0;
  auto first = [&] {
    return el(0x114D9B74, seek(0x1549A966, infoAt) + seek(0x1654AE6B, tracksAt) +
                              (secondSeekHead ? seek(0x114D9B74, secondAt) : seek(0x1C53BB6B, cuesAt)));
  };
  auto second = [&] { return secondSeekHead ? el(0x114D9B74, seek(0x1C53BB6B, cuesAt)) : std::string(); };
  infoAt = first().size() + filler.size();
  tracksAt = infoAt + info.size();
  secondAt = tracksAt + tracks.size();
  cuesAt = secondAt + second().size();
  return Built{ebml + el(0x18538067, first() + filler + info + tracks + second() + cues)};
}

const std::string kTracks =
    el(0x1654AE6B, el(0xAE, num(0xD7, 2) + num(0x83, 2)) + el(0xAE, num(0xD7, 1) + num(0x83, 1)));

TEST(MatroskaCues, TicksOfOtherLengthsAreRoundedToWholeMillisecondsAndASecondSeekHeadIsFollowed) {
  // A tick of 100 us: 1234 ticks are 123.4 ms, 1235 are 123.5 ms and round up, as ffprobe's times are read.
  const std::string info = el(0x1549A966, num(0x2AD7B1, 100'000));
  const std::string cues = el(0x1C53BB6B, cue(1235, 1) + cue(1234, 2) + cue(1234, 1) + cue(0, 1));
  for (bool second : {false, true}) {
    EXPECT_EQ(file(info, kTracks, cues, second).read(),
              (std::vector<microseconds>{milliseconds(0), milliseconds(123), milliseconds(124)}))
        << second;
  }
}

TEST(MatroskaCues, ACuePointThatRunsPastItsIndexOrNoCueOfTheVideoTrackGivesNone) {
  const std::string info = el(0x1549A966, num(0x2AD7B1, 1'000'000));
  // The last cue point's track position claims more bytes than the cue point holds.
  const std::string damaged =
      el(0x1C53BB6B, cue(0, 1) + el(0xBB, num(0xB3, 1000) + id(0xB7) + vsize(500) + num(0xF7, 1)));
  EXPECT_EQ(file(info, kTracks, damaged, false).read(), std::nullopt);
  EXPECT_EQ(file(info, kTracks, el(0x1C53BB6B, cue(0, 2) + cue(1000, 2)), false).read(), std::nullopt);
  EXPECT_EQ(file(info, kTracks, el(0x1C53BB6B, cue(0, 1) + cue(1000, 1)), false).read(),
            (std::vector<microseconds>{milliseconds(0), milliseconds(1000)}));
}

}  // namespace
}  // namespace kep
