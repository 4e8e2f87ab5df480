#pragma once
// What a wall tile plays when its source is larger than it needs: the arithmetic of oversized sources and
// downscaled streams, the candidate paths of a camera's unadvertised substream, and measuring a stream with
// ffprobe (directly on loopback, through a short-lived probe stream of the media engine for a camera).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_knobs.h"
#include "nv_core/library/camera_db.h"
#include "platform/process.h"

namespace kep {

struct ProbedStream {
  std::string codec;  // lower case, may be empty
  int width = 0;
  int height = 0;
  bool operator==(const ProbedStream&) const = default;
};

// ffprobe's "csv=p=0" answer for width, height and codec_name; none unless it has a positive width and height.
std::optional<ProbedStream> parseProbeCsv(std::string_view text);

// "wall_" and the camera id with everything but A-Z a-z 0-9 _ - as "_": one downscaled stream per camera.
std::string downscaledStreamName(std::string_view cameraId);

// NVHUB_WALL_DOWNSCALE when set ("1" is on, anything else off), else the host's knob, off when unset.
bool wallDownscaleEnabled(const char* environmentValue, const HostKnobs& knobs);

// The knobs of tile sizing with the defaults that apply while a knob is unset.
struct TileSizing {
  int oversizeFactor = 4;
  int maxWidth = 960;
  int maxHeight = 540;
  int fps = 12;
  static TileSizing from(const HostKnobs& knobs);
};

// Whether a source of that size is worth replacing on a tile of w x h pixels.
bool oversizedSource(std::optional<int> sourceWidth, std::optional<int> sourceHeight, int w, int h,
                     const TileSizing& sizing);
// The size a downscaled stream for a w x h tile is made at: the tile, scaled into the largest allowed size.
std::pair<int, int> downscaleTarget(int w, int h, const TileSizing& sizing);
// The engine source of a downscaled stream of the hub's own loopback restream (its account dropped), with even
// sides; none when the URL is not a plain loopback URL that may stand in a source.
std::optional<std::string> downscaledSource(std::string_view restreamUrl, int width, int height, int fps);

// Paths to try for a camera's unadvertised substream: the fixed list, then the database's sub-like paths, then
// its other sub paths; at most 30.
std::vector<std::string> substreamCandidates(const std::vector<nv::StreamProfile>& profiles);
// "rtsp://user:password@host:554" and the path, the account percent-encoded and an IPv6 host in brackets.
std::string substreamCandidateUrl(std::string_view username, std::string_view password, std::string_view host,
                                  std::string_view path);

using FfprobeRunner = std::function<boost::asio::awaitable<ProcessResult>(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds limit)>;

// ffprobe on the URL within the limit (killed and reaped past it); none on any failure. The URL never carries
// an account: the caller strips it.
boost::asio::awaitable<std::optional<ProbedStream>> runFfprobe(std::string url, std::chrono::milliseconds limit,
                                                               const FfprobeRunner& run = {});

// Measures one stream. A loopback URL is read directly without its account; anything else is handed to the
// media engine as a probe stream ("wallprobe_<n>") by its API and read from the engine's loopback restream, so
// that no command line carries a camera's password.
class EngineProbe {
 public:
  std::function<int()> rtspPort;
  std::function<boost::asio::awaitable<bool>(std::string name, std::string source)> addStream;
  std::function<boost::asio::awaitable<bool>(std::string name)> removeStream;
  FfprobeRunner run;  // empty: ffprobe from the search path

  boost::asio::awaitable<std::optional<ProbedStream>> measure(std::string url, std::chrono::milliseconds limit);
  int probeCounter() const { return probeCounter_; }

 private:
  int probeCounter_ = 0;
};

}  // namespace kep
