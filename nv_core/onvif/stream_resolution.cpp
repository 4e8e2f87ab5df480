#include "nv_core/onvif/stream_resolution.h"

#include "nv_core/library/camera_db.h"
#include "nv_core/logging.h"
#include "nv_core/models/rtsp_templates.h"
#include "nv_core/onvif/async_util.h"
#include "nv_core/text/text.h"

#include <algorithm>
#include <set>

namespace nv {
namespace {

namespace asio = boost::asio;

const CoreStrings& coreStrings() {
  static const CoreStrings strings;
  return strings;
}

std::optional<std::string> nonBlank(const std::optional<std::string>& s) {
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return s;
}

// "rtsp://host:554" and "/path?q": the address split at the first "/" after the authority.
std::optional<std::pair<std::string, std::string>> splitOrigin(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::nullopt;
  for (std::size_t i = 0; i < scheme; ++i) {
    const char c = url[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  const auto slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return std::nullopt;
  return std::make_pair(url.substr(0, slash), url.substr(slash));
}

std::string padded(long long n, std::size_t width) {
  std::string s = std::to_string(n);
  while (s.size() < width) s.insert(s.begin(), '0');
  return s;
}

asio::awaitable<RtspProbeVerdict> safeProbe(const StreamProbe& probe, std::string url) {
  try {
    co_return co_await probe(std::move(url));
  } catch (...) {
    co_return RtspProbeVerdict::absent;
  }
}

std::size_t distinctSources(const std::vector<CameraStream>& streams) {
  std::set<std::string> tokens;
  for (const auto& s : streams) {
    if (s.sourceToken && !s.sourceToken->empty()) tokens.insert(*s.sourceToken);
  }
  return tokens.size();
}

}  // namespace

StreamFetch defaultStreamFetch() {
  return [](FetchStreamsArgs a) { return fetchStreamUrls(std::move(a)); };
}

StreamProbe defaultStreamProbe() {
  return [](std::string url) { return probeRtspPath(std::move(url), kRtspProbeTimeout); };
}

asio::awaitable<std::vector<CameraStream>> verifyStreams(std::vector<CameraStream> streams, StreamProbe probe) {
  std::vector<std::function<asio::awaitable<RtspProbeVerdict>()>> jobs;
  for (const auto& s : streams) {
    jobs.push_back([probe, url = s.url]() { return safeProbe(probe, url); });
  }
  const auto verdicts = co_await gatherAll<RtspProbeVerdict>(std::move(jobs), RtspProbeVerdict::absent);
  std::vector<CameraStream> out;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (verdicts[i] == RtspProbeVerdict::confirmed) out.push_back(streams[i]);
  }
  co_return out;
}

asio::awaitable<std::vector<CameraStream>> expandLenses(const CoreStrings& l, StreamProbe probe,
                                                        std::vector<CameraStream> streams) {
  if (streams.size() < 2 || distinctSources(streams) >= 2) co_return streams;
  std::vector<std::pair<std::string, std::string>> parts;
  std::vector<std::string> paths;
  for (const auto& s : streams) {
    auto split = splitOrigin(s.url);
    if (!split) co_return streams;
    paths.push_back(split->second);
    parts.push_back(std::move(*split));
  }
  const auto run = commonChannelRun(paths);
  if (!run) co_return streams;
  const std::string control = parts[0].first + controlAbsentPath(paths[0], *run);
  if (co_await safeProbe(probe, control) == RtspProbeVerdict::confirmed) co_return streams;

  // Every path has as many runs as the first; each path's own run of the same index is widened, so a path whose
  // run sits elsewhere (or is shorter) still gets a sound candidate.
  const auto runs0 = digitRuns(paths[0]);
  const std::size_t runIndex = static_cast<std::size_t>(std::find(runs0.begin(), runs0.end(), *run) - runs0.begin());
  const std::string firstDigits = paths[0].substr(run->first, run->second - run->first);
  const std::size_t width = firstDigits.size();
  long long n = 0;
  for (char c : firstDigits) n = n * 10 + (c - '0');
  if (width > 12) co_return streams;

  std::vector<std::vector<CameraStream>> lenses{streams};
  for (long long c = n + 1; c <= n + 7; ++c) {
    std::vector<CameraStream> group;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const auto r = digitRuns(paths[i])[runIndex];
      std::string path = paths[i];
      path.replace(r.first, r.second - r.first, padded(c, width));
      const std::string candidate = parts[i].first + path;
      const bool ok = co_await safeProbe(probe, candidate) == RtspProbeVerdict::confirmed;
      if (i == 0 && !ok) break;
      if (ok) {
        CameraStream copy = streams[i];
        copy.url = candidate;
        group.push_back(std::move(copy));
      }
    }
    if (group.empty()) break;
    lenses.push_back(std::move(group));
  }
  if (lenses.size() == 1) co_return streams;
  co_return lensStreams(lenses, l);
}

asio::awaitable<ResolvedStreams> resolveStreams(DiscoveredCamera camera, Credentials account, ResolveOptions o) {
  const CoreStrings& l = o.l ? *o.l : coreStrings();
  const StreamProbe probe = o.probe ? o.probe : defaultStreamProbe();
  const StreamFetch fetch = o.fetch ? o.fetch : defaultStreamFetch();
  const std::string streamHost = camera.ip;
  const std::string onvifHost = serviceHostPort(camera.serviceUrl, camera.ip);
  const int rtspPort = o.rtspPort.value_or(554);

  // 1. A path the user typed.
  std::optional<CameraStream> typed;
  if (const auto path = nonBlank(o.manualPath)) {
    typed = CameraStream::labelled(
        l, StreamRole::main, rtspUrl(streamHost, rtspPort, text::trim(*path), account.username, account.password));
    if (co_await safeProbe(probe, typed->url) != RtspProbeVerdict::absent) {
      co_return ResolvedStreams{{*typed}, StreamSource::manual, std::nullopt};
    }
  }

  // 2. The camera's own ONVIF answer.
  std::vector<CameraStream> onvif;
  std::optional<std::string> onvifMessage;
  std::optional<std::string> failure;
  bool signInRefused = false;
  try {
    const FetchStreamsArgs fetchArgs{onvifHost, &l, account.username, account.password};
    auto fetched = co_await fetch(fetchArgs);
    onvif = keepRtspStreams(fetched, onvifHost);
    if (onvif.empty()) onvifMessage = "ONVIF answered, and listed no streams.";
  } catch (const OnvifConnectFailure& e) {
    failure = e.what();
    signInRefused = e.authRejected;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) {
    onvif.clear();
    onvifMessage = scrubCameraText(*failure, account.password);
    coreLog("ONVIF stream resolution failed for " + streamHost + ": " + *onvifMessage);
  }

  // 3. The maker family.
  const bool xiongMai = std::any_of(onvif.begin(), onvif.end(), looksLikeXiongMai);
  std::optional<std::string> maker = xiongMai ? std::optional<std::string>("XiongMai")
                                              : (nonBlank(o.manufacturer) ? o.manufacturer : camera.manufacturer);
  const std::optional<std::string> model = nonBlank(o.model) ? o.model : camera.model;
  const RtspTemplate* family = templateFor(maker, model);
  if (!family && !xiongMai) {
    if (auto brand = CameraDb::instance().brandForModel(maker, model)) {
      if (const RtspTemplate* t = templateFor(*brand, model)) {
        coreLog("resolver: " + scrubCameraText(maker.value_or("no maker"), "") + " / " +
                scrubCameraText(model.value_or("no model"), "") + " is a " + *brand +
                " by the mapping; using its family paths");
        family = t;
        maker = *brand;
      }
    }
  }

  // 4. Several video sources: ONVIF already named the lenses.
  if (!xiongMai && distinctSources(onvif) >= 2) co_return ResolvedStreams{onvif, StreamSource::onvif, std::nullopt};

  // 5. The family's paths.
  if (family) {
    auto streams = streamsFromTemplate(l, streamHost, rtspPort, account.username, account.password, maker, model);
    auto widened = co_await expandLenses(l, probe, std::move(streams));
    co_return ResolvedStreams{std::move(widened), StreamSource::verifiedTemplate, std::nullopt};
  }

  // 6. The ONVIF streams.
  if (!onvif.empty()) {
    auto widened = co_await expandLenses(l, probe, std::move(onvif));
    co_return ResolvedStreams{std::move(widened), StreamSource::onvif, std::nullopt};
  }

  // 7. Guessing, verified by probe: every built-in template, then the camera database's common paths.
  auto guessed =
      co_await verifyStreams(streamsFromTemplate(l, streamHost, rtspPort, account.username, account.password), probe);
  if (!guessed.empty()) co_return ResolvedStreams{guessed, StreamSource::verifiedTemplate, std::nullopt};
  std::vector<CameraStream> fromDb;
  for (const auto& p : CameraDb::instance().profiles) {
    if (p.paths.empty()) continue;
    CameraStream s;
    s.name = p.label;
    s.url = rtspUrl(streamHost, static_cast<int>(p.port), p.paths.front(), account.username, account.password);
    fromDb.push_back(std::move(s));
  }
  auto confirmed = co_await verifyStreams(std::move(fromDb), probe);
  if (!confirmed.empty()) co_return ResolvedStreams{confirmed, StreamSource::verifiedTemplate, std::nullopt};

  // 8. Nothing played.
  if (typed) co_return ResolvedStreams{{*typed}, StreamSource::manual, onvifMessage, signInRefused};
  co_return ResolvedStreams{{}, StreamSource::none, onvifMessage, signInRefused};
}

}  // namespace nv
