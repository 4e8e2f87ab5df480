#pragma once

// A camera's streams over ONVIF: the media profiles (typed first; leniently on Media1-only cameras whose answer
// breaks the typed reading), one stream URI per profile, and the naming of the streams (roles, lenses). Also
// the pieces stream resolution uses: the scheme filter, the camera address of a service URL, the XiongMai
// test and the parts of the lens expansion.

#include "nv_core/models/camera_stream.h"
#include "nv_core/onvif/onvif_messages.h"
#include "nv_core/onvif/onvif_session.h"
#include "nv_core/strings.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nv {

// One kept stream address before naming.
struct ProfileStream {
  std::string url;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<std::string> sourceToken;
};

struct FetchStreamsArgs {
  std::string host;  // as for connectOnvif
  const CoreStrings* l = nullptr;
  std::string username;
  std::string password;
};

// Opens a session, reads the profiles and each profile's stream URI (rtsp or rtsps only), puts the camera's
// host and the account into each address and names the streams. Throws OnvifConnectFailure, or the profile
// read's error; a failure for one profile only drops it.
boost::asio::awaitable<std::vector<CameraStream>> fetchStreamUrls(FetchStreamsArgs args);

boost::asio::awaitable<std::vector<ProfileSummary>> mediaProfiles(OnvifSessionPtr session, std::string host);
boost::asio::awaitable<std::vector<ProfileSummary>> mediaProfilesLeniently(OnvifSessionPtr session, std::string host);
// The typed profiles through Media2 when offered, else Media1.
boost::asio::awaitable<std::vector<TypedProfile>> typedMediaProfiles(OnvifSessionPtr session);
boost::asio::awaitable<std::string> streamUriFor(OnvifSessionPtr session, std::string token, std::string host);

// The i-th encoding holds "JPEG" and some other profile's encoding does not.
bool isJpegOnlyProfile(const std::vector<std::optional<std::string>>& encodings, std::size_t index);

std::vector<CameraStream> streamsFromProfiles(const std::vector<ProfileStream>& streams, const CoreStrings& l);

// The streams whose URL is rtsp or rtsps; the others are logged and dropped.
std::vector<CameraStream> keepRtspStreams(const std::vector<CameraStream>& streams, std::string_view host);

// The host part of a host text that may carry a port ("192.168.1.20:8899" gives "192.168.1.20").
std::string hostPart(std::string_view host);

// The host (with ":port" unless 80 or none) of a service URL; `fallback` when it does not parse or has no host.
std::string serviceHostPort(std::string_view serviceUrl, std::string_view fallback);

// An address in XiongMai's style (".sdp?real_stream", or "user=" followed later by "channel=").
bool looksLikeXiongMai(const CameraStream& stream);

using DigitRun = std::pair<std::size_t, std::size_t>;  // start, end (one past)
std::vector<DigitRun> digitRuns(std::string_view path);
// The first run, by index, that holds the same digits in every path (all paths with as many runs); its place
// in the first path.
std::optional<DigitRun> commonChannelRun(const std::vector<std::string>& paths);
// The path with the run replaced by a text no camera serves.
std::string controlAbsentPath(std::string_view path, DigitRun run);
// One list of streams per lens (lens 1 first) made into one list named and numbered by lens.
std::vector<CameraStream> lensStreams(const std::vector<std::vector<CameraStream>>& lenses, const CoreStrings& l);

}  // namespace nv
