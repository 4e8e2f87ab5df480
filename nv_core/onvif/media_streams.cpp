#include "nv_core/onvif/media_streams.h"

#include "nv_core/logging.h"
#include "nv_core/models/rtsp_templates.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/text/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace nv {
namespace {

namespace asio = boost::asio;

bool hasSize(const ProfileStream& s) { return s.width && s.height && *s.width >= 1 && *s.height >= 1; }
long long area(const ProfileStream& s) { return hasSize(s) ? static_cast<long long>(*s.width) * *s.height : -1; }

// Roles by place: first main, last sub (two or more), those between extra numbered by place.
std::vector<CameraStream> byPlace(std::vector<ProfileStream> group, const CoreStrings& l, std::optional<int> lens) {
  if (std::any_of(group.begin(), group.end(), hasSize)) {
    std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return area(a) > area(b); });
  }
  std::vector<CameraStream> out;
  const std::size_t n = group.size();
  for (std::size_t i = 0; i < n; ++i) {
    const StreamRole role = i == 0 ? StreamRole::main : (i == n - 1 ? StreamRole::sub : StreamRole::extra);
    StreamDetails d;
    if (role == StreamRole::extra) d.streamNumber = static_cast<int>(i) + 1;
    d.lensNumber = lens;
    d.sourceToken = group[i].sourceToken;
    d.width = group[i].width;
    d.height = group[i].height;
    out.push_back(CameraStream::labelled(l, role, group[i].url, d));
  }
  return out;
}

// The encoded userinfo that rtspUrl writes for an account.
std::string encodedUserInfo(std::string_view username, std::string_view password) {
  const std::string url = rtspUrl("h", 1, "", username, password);
  const auto start = std::string_view("rtsp://").size();
  return url.substr(start, url.rfind("@h:1/") - start);
}

asio::awaitable<SoapAnswer> media1Call(const OnvifSession& s, std::string body) {
  if (s.services.media1.empty() && s.services.media2.empty()) throw std::runtime_error("Media services not available");
  if (s.services.media1.empty()) throw std::runtime_error("This camera offers no ONVIF Media1 service");
  co_return co_await s.call(s.services.media1, std::move(body));
}

}  // namespace

std::string hostPart(std::string_view host) {
  std::string text(host);
  if (!text::contains(text, "://")) text = "scheme://" + text;
  const auto u = boost::urls::parse_uri(text);
  if (u && !u->host().empty()) return std::string(u->encoded_host());
  return urlHost(host);
}

asio::awaitable<std::vector<TypedProfile>> typedMediaProfiles(OnvifSessionPtr s) {
  if (!s->services.media2.empty()) {
    const SoapAnswer answer = co_await s->call(s->services.media2, media2GetProfilesBody());
    co_return readTypedProfiles(answer, true);
  }
  if (!s->services.media1.empty()) {
    const SoapAnswer answer = co_await s->call(s->services.media1, getProfilesBody());
    co_return readTypedProfiles(answer, false);
  }
  throw std::runtime_error("Media services not available");
}

asio::awaitable<std::vector<ProfileSummary>> mediaProfilesLeniently(OnvifSessionPtr s, std::string host) {
  const SoapAnswer a = co_await media1Call(*s, getProfilesBody());
  auto profiles = profilesFromAnswer(a.body);
  coreLog("GetProfiles on " + s->scrub(host) + ": " + std::to_string(profiles.size()) + " read leniently");
  co_return profiles;
}

asio::awaitable<std::vector<ProfileSummary>> mediaProfiles(OnvifSessionPtr s, std::string host) {
  std::optional<std::string> typeError;
  try {
    const auto typed = co_await typedMediaProfiles(s);
    std::vector<ProfileSummary> out;
    for (const auto& p : typed) out.push_back(summaryOf(p));
    co_return out;
  } catch (const OnvifTypeError& e) {
    if (s->mediaLevel() != MediaLevel::media1Only) throw;
    typeError = e.what();
  }
  coreLog("GetProfiles on " + s->scrub(host) + ": the typed parse failed (" + s->scrub(*typeError) +
          "), reading the answer leniently");
  co_return co_await mediaProfilesLeniently(s, host);
}

asio::awaitable<std::string> streamUriFor(OnvifSessionPtr s, std::string token, std::string host) {
  std::optional<std::string> typeError;
  try {
    if (!s->services.media2.empty()) {
      const SoapAnswer answer = co_await s->call(s->services.media2, media2GetStreamUriBody(token));
      co_return readTypedStreamUri(answer, true);
    }
    if (s->services.media1.empty()) throw std::runtime_error("Media services not available");
    const SoapAnswer answer = co_await s->call(s->services.media1, getStreamUriBody(token));
    co_return readTypedStreamUri(answer, false);
  } catch (const OnvifTypeError& e) {
    if (s->mediaLevel() != MediaLevel::media1Only) throw;
    typeError = e.what();
  }
  coreLog("GetStreamUri on " + s->scrub(host) + " for " + s->scrub(token) + ": the typed parse failed (" +
          s->scrub(*typeError) + "), reading the answer leniently");
  const SoapAnswer a = co_await media1Call(*s, getStreamUriBody(token));
  if (auto uri = streamUriFromAnswer(a.body)) co_return *uri;
  throw std::runtime_error("GetStreamUri for " + token + " answered with no Uri");
}

asio::awaitable<std::vector<CameraStream>> fetchStreamUrls(FetchStreamsArgs args) {
  static const CoreStrings kDefaultStrings;
  const CoreStrings& l = args.l ? *args.l : kDefaultStrings;
  const auto session = co_await connectOnvif(args.host, args.username, args.password);
  const std::string shownHost = session->scrub(args.host);
  std::vector<ProfileSummary> profiles;
  std::exception_ptr refused;
  try {
    profiles = co_await mediaProfiles(session, args.host);
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) rethrowSignInRefusal(*session, args.host, refused);
  std::vector<std::optional<std::string>> encodings;
  for (const auto& p : profiles) encodings.push_back(p.encoding);

  std::vector<ProfileStream> kept;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    const std::string token = session->scrub(p.token);
    if (isJpegOnlyProfile(encodings, i)) {
      coreLog("skipping JPEG profile " + token + " on " + shownHost + ": the camera has H.26x profiles");
      continue;
    }
    std::optional<std::string> failure;
    try {
      const std::string uri = co_await streamUriFor(session, p.token, args.host);
      const auto scheme = urlScheme(uri);
      if (scheme != "rtsp" && scheme != "rtsps") {
        coreLog("dropping profile " + token + " on " + shownHost + ": its stream URI has scheme \"" +
                scheme.value_or("none") + "\", not rtsp or rtsps");
        continue;
      }
      std::string url = uri;
      auto parsed = boost::urls::parse_uri(uri);
      if (parsed && !parsed->host().empty()) {
        boost::urls::url u(*parsed);
        u.set_encoded_host(hostPart(args.host));
        if (!args.username.empty()) u.set_encoded_userinfo(encodedUserInfo(args.username, args.password));
        url = std::string(u.buffer());
      }
      kept.push_back({url, p.width, p.height, p.sourceToken});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) coreLog("getStreamUri failed for profile " + token + ": " + session->scrub(*failure));
  }
  co_return streamsFromProfiles(kept, l);
}

bool isJpegOnlyProfile(const std::vector<std::optional<std::string>>& encodings, std::size_t index) {
  if (index >= encodings.size() || !encodings[index] || !text::contains(*encodings[index], "JPEG")) return false;
  for (std::size_t j = 0; j < encodings.size(); ++j) {
    if (j != index && encodings[j] && !text::contains(*encodings[j], "JPEG")) return true;
  }
  return false;
}

std::vector<CameraStream> streamsFromProfiles(const std::vector<ProfileStream>& streams, const CoreStrings& l) {
  if (streams.empty()) return {};
  std::vector<std::string> tokens;
  for (const auto& s : streams) {
    if (s.sourceToken && !s.sourceToken->empty() &&
        std::find(tokens.begin(), tokens.end(), *s.sourceToken) == tokens.end()) {
      tokens.push_back(*s.sourceToken);
    }
  }
  if (tokens.size() >= 2) {
    std::vector<CameraStream> out;
    for (std::size_t g = 0; g <= tokens.size(); ++g) {
      std::vector<ProfileStream> group;
      for (const auto& s : streams) {
        const bool noToken = !s.sourceToken || s.sourceToken->empty();
        if (g < tokens.size() ? (!noToken && *s.sourceToken == tokens[g]) : noToken) group.push_back(s);
      }
      if (group.empty()) continue;
      auto named = byPlace(group, l, g < tokens.size() ? std::optional<int>(static_cast<int>(g) + 1) : std::nullopt);
      out.insert(out.end(), named.begin(), named.end());
    }
    return out;
  }
  if (std::any_of(streams.begin(), streams.end(), hasSize)) return byPlace(streams, l, std::nullopt);
  std::vector<CameraStream> out;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    StreamDetails d;
    d.streamNumber = static_cast<int>(i) + 1;
    d.sourceToken = streams[i].sourceToken;
    out.push_back(CameraStream::labelled(l, StreamRole::extra, streams[i].url, d));
  }
  return out;
}

std::vector<CameraStream> keepRtspStreams(const std::vector<CameraStream>& streams, std::string_view host) {
  std::vector<CameraStream> out;
  for (const auto& s : streams) {
    const auto scheme = urlScheme(s.url);
    if (scheme == "rtsp" || scheme == "rtsps") {
      out.push_back(s);
      continue;
    }
    coreLog("dropping reported stream \"" + scrubCameraText(s.name, "") + "\" on " + std::string(host) +
            ": its URL has scheme \"" + scheme.value_or("none") + "\", not rtsp or rtsps");
  }
  return out;
}

std::string serviceHostPort(std::string_view serviceUrl, std::string_view fallback) {
  const auto u = boost::urls::parse_uri(serviceUrl);
  if (!u || u->host().empty()) return std::string(fallback);
  std::string out(u->encoded_host());
  if (u->has_port() && !u->port().empty() && u->port_number() != 80) out += ":" + std::string(u->port());
  return out;
}

bool looksLikeXiongMai(const CameraStream& stream) {
  if (text::contains(stream.url, ".sdp?real_stream")) return true;
  const auto user = stream.url.find("user=");
  return user != std::string::npos && stream.url.find("channel=", user + 5) != std::string::npos;
}

std::vector<DigitRun> digitRuns(std::string_view path) {
  std::vector<DigitRun> out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] < '0' || path[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < path.size() && path[j] >= '0' && path[j] <= '9') ++j;
    out.emplace_back(i, j);
    i = j;
  }
  return out;
}

std::optional<DigitRun> commonChannelRun(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  std::vector<std::vector<DigitRun>> runs;
  for (const auto& p : paths) runs.push_back(digitRuns(p));
  for (const auto& r : runs) {
    if (r.size() != runs.front().size()) return std::nullopt;
  }
  const auto textOf = [&](std::size_t path, std::size_t run) {
    const auto [s, e] = runs[path][run];
    return std::string_view(paths[path]).substr(s, e - s);
  };
  for (std::size_t k = 0; k < runs.front().size(); ++k) {
    bool same = true;
    for (std::size_t p = 1; p < paths.size() && same; ++p) same = textOf(p, k) == textOf(0, k);
    if (same) return runs.front()[k];
  }
  return std::nullopt;
}

std::string controlAbsentPath(std::string_view path, DigitRun run) {
  std::string out(path);
  out.replace(run.first, run.second - run.first, "norvalight-control-absent");
  return out;
}

std::vector<CameraStream> lensStreams(const std::vector<std::vector<CameraStream>>& lenses, const CoreStrings& l) {
  std::vector<CameraStream> out;
  for (std::size_t k = 0; k < lenses.size(); ++k) {
    const int lens = static_cast<int>(k) + 1;
    const std::string token = "channel-" + std::to_string(lens);
    for (const auto& s : lenses[k]) {
      if (s.role) {
        StreamDetails d;
        d.streamNumber = s.streamNumber;
        d.lensNumber = lens;
        d.sourceToken = token;
        d.width = s.width;
        d.height = s.height;
        out.push_back(CameraStream::labelled(l, *s.role, s.url, d));
      } else {
        CameraStream c;
        c.name = "Lens " + std::to_string(lens) + " " + s.name;
        c.url = s.url;
        c.width = s.width;
        c.height = s.height;
        c.sourceToken = token;
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

}  // namespace nv
