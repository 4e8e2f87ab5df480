#include "cameras/camera_probe.h"

#include "nv_core/onvif/onvif_failure.h"

#include <exception>

#include "cameras/camera_service.h"
#include "nv_core/logging.h"
#include "nv_core/models/rtsp_templates.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/async_util.h"
#include "nv_core/pair/base64.h"

namespace kep {

using nv::errorText;

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kProbedSuggestions = 6;

CandidateVerdict verdictOf(nv::RtspProbeVerdict v) {
  switch (v) {
    case nv::RtspProbeVerdict::confirmed: return CandidateVerdict::confirmed;
    case nv::RtspProbeVerdict::ambiguous: return CandidateVerdict::ambiguous;
    case nv::RtspProbeVerdict::absent: break;
  }
  return CandidateVerdict::absent;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string suggestionReason(nv::ProfileMatch match) {
  switch (match) {
    case nv::ProfileMatch::documented: return "the manufacturer publishes this path";
    case nv::ProfileMatch::model: return "this exact model is in the mapping";
    case nv::ProfileMatch::brand: return "this brand is in the mapping";
    case nv::ProfileMatch::family: return "this board lineage is in the mapping";
    case nv::ProfileMatch::generic: break;
  }
  return "a shape white-label boards commonly use";
}

Json ProbeCandidate::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["label"] = label;
  j["origin"] = std::string(nv::wireName(origin));
  j["reason"] = reason;
  j["verdict"] = std::string(nv::wireName(verdict));
  j["recommended"] = recommended;
  if (port) j["port"] = *port;
  Json list = Json::array();
  for (const auto& s : streams) list.push_back(Json{{"name", s.name}, {"url", nv::redactSecrets(s.url, true)}});
  j["streams"] = std::move(list);
  return j;
}

Json ProbeReport::toJson() const {
  Json j = Json::object();
  j["host"] = host;
  if (manufacturer) j["manufacturer"] = *manufacturer;
  if (model) j["model"] = *model;
  if (firmware) j["firmware"] = *firmware;
  j["answeredOnvif"] = answeredOnvif;
  if (snapshot) j["snapshot"] = *snapshot;
  if (error) j["error"] = *error;
  if (onvifError) j["onvifError"] = *onvifError;
  Json list = Json::array();
  for (const auto& c : candidates) list.push_back(c.toJson());
  j["candidates"] = std::move(list);
  return j;
}

std::vector<ProbeCandidate> markRecommended(std::vector<ProbeCandidate> candidates) {
  if (candidates.empty()) return candidates;
  auto first = [&](auto&& test) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (test(candidates[i])) return i;
    return std::nullopt;
  };
  auto pick =
      first([](const ProbeCandidate& c) { return c.origin == CandidateOrigin::camera && c.streams.size() >= 3; });
  if (!pick)
    pick = first([](const ProbeCandidate& c) {
      return c.origin == CandidateOrigin::family && c.verdict == CandidateVerdict::confirmed &&
             !startsWith(c.reason, "a shape");
    });
  if (!pick) pick = first([](const ProbeCandidate& c) { return c.origin == CandidateOrigin::camera; });
  if (!pick) pick = first([](const ProbeCandidate& c) { return c.verdict == CandidateVerdict::confirmed; });
  const std::size_t chosen = pick.value_or(0);
  for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].recommended = i == chosen;
  return candidates;
}

asio::awaitable<ProbeReport> CameraService::probe(std::string host, std::string username, std::string password,
                                                  std::optional<int> onvifPort) {
  std::optional<nv::DiscoveredCamera> discovered = co_await reach_.confirm(host, onvifPort);
  // As an add would ask it: at the port given, else where ONVIF usually answers.
  const std::string onvifAddress = onvifPort ? nv::onvifHostPort(host, *onvifPort) : host;

  std::optional<nv::CameraInfo> info;
  std::exception_ptr infoError;
  nv::CameraAccount account{onvifAddress, username, password};
  try {
    info = co_await reach_.info(account);
  } catch (...) {
    infoError = std::current_exception();
  }
  if (infoError)
    nv::coreLog("device information refused by " + host + ": " + scrubbedText(errorText(infoError), password));

  ProbeReport report;
  report.host = host;
  report.manufacturer = discovered && discovered->manufacturer ? discovered->manufacturer
                        : info                                 ? nv::OptText(info->manufacturer)
                                                               : std::nullopt;
  report.model = discovered && discovered->model ? discovered->model : info ? nv::OptText(info->model) : std::nullopt;
  if (info) report.firmware = info->firmwareVersion;

  // The camera's own streams.
  std::vector<nv::CameraStream> own;
  std::exception_ptr streamsError;
  nv::FetchStreamsArgs fetch{onvifAddress, &strings_, username, password};
  try {
    own = co_await reach_.streams(fetch);
  } catch (...) {
    streamsError = std::current_exception();
  }
  if (streamsError) {
    report.onvifError = scrubbedText(errorText(streamsError), password);
    nv::coreLog("probe " + host + ": ONVIF stream read failed: " + *report.onvifError);
    own.clear();
  }
  if (!own.empty()) {
    ProbeCandidate c;
    c.id = "plain-onvif";
    c.label = "What the camera reports";
    c.origin = CandidateOrigin::camera;
    c.reason = own.size() == 1 ? "published over ONVIF" : std::to_string(own.size()) + " streams published over ONVIF";
    c.streams = own;
    std::exception_ptr tryError;
    std::string firstUrl = own.front().url;
    const std::chrono::milliseconds limit = nv::kRtspProbeTimeout;
    try {
      const nv::RtspProbeVerdict verdict = co_await reach_.probe(firstUrl, limit);
      c.verdict = verdictOf(verdict);
    } catch (...) {
      tryError = std::current_exception();
    }
    if (tryError) {
      c.verdict = CandidateVerdict::absent;
      nv::coreLog("probe " + host + ": the RTSP try of its own stream failed (" +
                  scrubbedText(errorText(tryError), password) + "), counted absent");
    }
    report.candidates.push_back(std::move(c));
  }

  // The database's profiles, tried at once.
  auto suggestions = nv::CameraDb::instance().suggestProfiles(report.manufacturer, report.model);
  if (suggestions.size() > kProbedSuggestions) suggestions.resize(kProbedSuggestions);
  std::vector<std::function<asio::awaitable<ProbeCandidate>()>> jobs;
  std::vector<ProbeCandidate> built;
  for (const auto& s : suggestions) {
    ProbeCandidate c;
    c.id = s.profile.id;
    c.label = s.profile.label;
    c.origin = CandidateOrigin::family;
    c.reason = suggestionReason(s.match);
    c.streams =
        streamsFromProfile(strings_, s.profile.paths, static_cast<int>(s.profile.port), host, username, password);
    c.paths = s.profile.paths;
    c.port = static_cast<int>(s.profile.port);
    c.verdict = c.streams.empty() ? CandidateVerdict::notTried : CandidateVerdict::absent;
    built.push_back(c);
    auto probe = reach_.probe;
    jobs.push_back([c, probe]() mutable -> asio::awaitable<ProbeCandidate> {
      if (c.streams.empty()) co_return c;
      std::string url = c.streams.front().url;
      const std::chrono::milliseconds limit = nv::kRtspProbeTimeout;
      try {
        const nv::RtspProbeVerdict verdict = co_await probe(url, limit);
        c.verdict = verdictOf(verdict);
      } catch (...) {
        c.verdict = CandidateVerdict::absent;
      }
      co_return c;
    });
  }
  // A job that throws gives its candidate as built (absent, or not tried).
  const ProbeCandidate failed;
  std::vector<ProbeCandidate> tried = co_await nv::gatherAll<ProbeCandidate>(jobs, failed);
  for (std::size_t i = 0; i < tried.size(); ++i)
    report.candidates.push_back(tried[i].id.empty() ? built[i] : std::move(tried[i]));

  std::optional<std::string> still;
  std::exception_ptr stillError;
  try {
    still = co_await reach_.still(host, username, password);
  } catch (...) {
    stillError = std::current_exception();
  }
  if (stillError) nv::coreLog("no still from " + host + ": " + scrubbedText(errorText(stillError), password));
  if (still && !still->empty()) report.snapshot = "data:image/jpeg;base64," + nv::encodeBase64(*still);

  report.answeredOnvif = discovered ? discovered->verified : !own.empty();
  if (report.candidates.empty()) report.error = report.onvifError;
  report.candidates = markRecommended(std::move(report.candidates));
  co_return report;
}

}  // namespace kep
