// The recording settings routes and the storage estimate, behind the recordings routes.

#include <limits>
#include <memory>
#include <set>

#include "api/auth.h"
#include "http/kep_error.h"
#include "routes/recordings_routes.h"
#include "cameras/camera_service.h"
#include "nv_core/logging.h"
#include "recording/recording_service.h"
#include "state/recording_repository.h"

namespace kep {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kBudgetFloor = 10'000'000'000;

// A body refused, with the reply that says why.
struct Refusal {
  Response reply;
};

Json objectBody(const Request& req) {
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded()) throw Refusal{errorResponse("body must be JSON", 400)};
  if (!j.is_object()) throw Refusal{errorResponse("body must be a JSON object", 400)};
  return j;
}

// A whole number of 64 bits as JSON wrote it; none for a fraction, text, or a number outside them.
std::optional<std::int64_t> wholeNumber(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string who(const Request& req, bool unidentifiedWhenNone) {
  const Caller* caller = callerOf(req);
  if (caller && caller->device) return caller->device->name;
  if (caller && caller->local) return "localhost";
  return unidentifiedWhenNone ? "an unidentified caller" : "localhost";
}

void appendSetting(Json& into, const CameraRecordingSetting& setting) {
  const Json j = setting.toJson();
  for (const auto& [k, v] : j.items()) into[k] = v;
}

Json settingsReply(RecordingRepository& settings) {
  Json j = Json::object();
  if (auto days = settings.intSetting("recording.defaultDays")) j["defaultDays"] = *days;
  if (auto budget = settings.intSetting("recording.budgetBytes")) j["budgetBytes"] = *budget;
  return j;
}

asio::awaitable<Response> getSettings(const RecordingsApiDeps& d) {
  Json body = settingsReply(*d.settings);
  body["budgetFloorBytes"] = kBudgetFloor;
  body["clipAudio"] = d.settings->clipAudio();
  Json cameras = Json::array();
  for (const auto& camera : d.cameras->list()) {
    Json c = Json::object();
    c["cameraId"] = camera.id();
    c["name"] = camera.name;
    appendSetting(c, d.settings->settingFor(camera.id()));
    cameras.push_back(std::move(c));
  }
  body["cameras"] = std::move(cameras);
  co_return okResponse(std::move(body));
}

std::optional<Response> readObject(const Request& req, Json& into) {
  into = Json::parse(req.body, nullptr, false);
  if (into.is_discarded()) return errorResponse("body must be JSON", 400);
  if (!into.is_object()) return errorResponse("body must be a JSON object", 400);
  return std::nullopt;
}

// The keys of PUT /settings in their order, each saved as it passes; the refusal of the first bad one, or none.
// Refusals are returned, never thrown: this coroutine waits between keys.
asio::awaitable<std::optional<Response>> saveKeys(const RecordingsApiDeps& d, Request& req, const Json& body,
                                                  bool& saved) {
  if (auto it = body.find("defaultDays"); it != body.end()) {
    const auto days = wholeNumber(*it);
    if (!it->is_null() && !(days && *days > 0))
      co_return errorResponse("defaultDays must be a positive whole number of days", 400);
    d.settings->setDefaultDays(it->is_null() ? std::nullopt : days);
    saved = true;
  }
  if (auto it = body.find("budgetBytes"); it != body.end()) {
    const Caller* caller = callerOf(req);
    if (!caller || !caller->isAdmin()) co_return errorResponse("only an admin can set the recording budget", 403);
    const auto budget = wholeNumber(*it);
    if (!it->is_null() && !(budget && *budget >= 0))
      co_return errorResponse("budgetBytes must be a number of bytes", 400);
    if (budget) {
      if (*budget < kBudgetFloor)
        co_return errorResponse("a budget of " + gigabytesText(*budget) + " is below the " +
                                    gigabytesText(kBudgetFloor) + " the recorders need to keep anything",
                                409);
      const std::string root = d.recording->root();
      // Not one conditional expression around two waits: GCC 12 mishandles the temporaries of such a frame.
      std::optional<StorageInfo> disk;
      if (d.storage)
        disk = co_await d.storage(root, std::chrono::seconds(5));
      else
        disk = co_await readStorageAsync(root, std::chrono::seconds(5));
      if (disk && disk->totalBytes < *budget)
        co_return errorResponse("a budget of " + gigabytesText(*budget) + " is more than the " +
                                    gigabytesText(disk->totalBytes) + " the storage holds",
                                409);
    }
    d.settings->setBudgetBytes(budget);
    saved = true;
    nv::coreLog(budget ? "recording budget set to " + std::to_string(*budget) + " bytes by " + who(req, false)
                       : "recording budget cleared by " + who(req, false));
  }
  if (auto it = body.find("clipAudio"); it != body.end()) {
    if (!it->is_boolean()) co_return errorResponse("clipAudio must be true or false", 400);
    d.settings->setClipAudio(it->get<bool>());
    saved = true;
  }
  if (auto it = body.find("directory"); it != body.end()) {
    if (!it->is_string() || trim(it->get_ref<const std::string&>()).empty())
      co_return errorResponse("directory must be an absolute path", 400);
    const std::optional<std::string> refused = co_await d.relocate(it->get<std::string>());
    if (refused) co_return errorResponse(*refused, 409);
    saved = true;
  }
  co_return std::nullopt;
}

// A later refusal first applies what was saved before it, so what is stored is what runs.
asio::awaitable<Response> putSettings(const RecordingsApiDeps& d, Request& req) {
  Json body;
  if (auto bad = readObject(req, body)) co_return std::move(*bad);
  bool saved = false;
  std::optional<Response> refusal = co_await saveKeys(d, req, body, saved);
  if (refusal) {
    if (saved) co_await d.apply();
    co_return std::move(*refusal);
  }
  Json reply = settingsReply(*d.settings);
  reply["clipAudio"] = d.settings->clipAudio();
  reply["directory"] = d.recording->root();
  co_await d.apply();
  co_return okResponse(std::move(reply));
}

asio::awaitable<Response> putCameraSetting(const RecordingsApiDeps& d, Request& req) {
  const std::string id = req.params["rawId"];
  if (!d.cameras->byId(id)) co_return errorResponse("no such camera", 404);
  std::optional<Response> refusal;
  try {
    const Json body = objectBody(req);
    const auto enabled = body.find("enabled");
    if (enabled == body.end() || !enabled->is_boolean())
      throw Refusal{errorResponse("enabled must be true or false", 400)};
    std::optional<std::int64_t> days;
    if (auto it = body.find("days"); it != body.end() && !it->is_null()) {
      days = wholeNumber(*it);
      if (!days || *days <= 0) throw Refusal{errorResponse("days must be a positive whole number of days", 400)};
    }
    bool recordMain = false;
    if (auto it = body.find("recordMain"); it != body.end() && !it->is_null()) {
      if (!it->is_boolean()) throw Refusal{errorResponse("recordMain must be true or false", 400)};
      recordMain = it->get<bool>();
    }
    d.settings->saveCameraSetting(id, enabled->get<bool>(), days, recordMain);
  } catch (Refusal& r) {
    refusal = std::move(r.reply);
  }
  if (refusal) co_return std::move(*refusal);
  Json reply = Json::object();
  reply["cameraId"] = id;
  appendSetting(reply, d.settings->settingFor(id));
  co_await d.apply();
  co_return okResponse(std::move(reply));
}

asio::awaitable<Response> bulkSettings(const RecordingsApiDeps& d, Request& req) {
  std::optional<Response> refusal;
  bool enabled = false;
  std::vector<std::string> ids;
  try {
    const Json body = objectBody(req);
    const auto on = body.find("enabled");
    if (on == body.end() || !on->is_boolean()) throw Refusal{errorResponse("enabled must be true or false", 400)};
    enabled = on->get<bool>();
    bool all = false;
    if (auto it = body.find("all"); it != body.end() && !it->is_null()) {
      if (!it->is_boolean()) throw Refusal{errorResponse("all must be true or false", 400)};
      all = it->get<bool>();
    }
    const auto listed = body.find("cameraIds");
    const bool hasList = listed != body.end() && !listed->is_null();
    if (all && hasList) throw Refusal{errorResponse("send cameraIds or all, not both", 400)};
    if (all) {
      for (const auto& camera : d.cameras->list()) ids.push_back(camera.id());
    } else {
      const bool texts = hasList && listed->is_array() &&
                         std::all_of(listed->begin(), listed->end(), [](const Json& v) { return v.is_string(); });
      if (!texts) throw Refusal{errorResponse("cameraIds must be a list of camera ids, or send all: true", 400)};
      std::set<std::string> seen;
      for (const auto& v : *listed)
        if (seen.insert(v.get<std::string>()).second) ids.push_back(v.get<std::string>());
      if (ids.empty())
        throw Refusal{errorResponse("cameraIds is empty: name at least one camera, or send all: true", 400)};
      std::vector<std::string> unknown;
      for (const auto& id : ids)
        if (!d.cameras->byId(id)) unknown.push_back(id);
      if (!unknown.empty()) {
        std::string joined;
        for (const auto& id : unknown) joined += (joined.empty() ? "" : ", ") + id;
        throw Refusal{
            errorResponse("no such camera: " + joined + ". Nothing was changed.", 404, Json{{"unknown", unknown}})};
      }
    }
  } catch (Refusal& r) {
    refusal = std::move(r.reply);
  }
  if (refusal) co_return std::move(*refusal);

  std::vector<std::string> changed, unchanged;
  for (const auto& id : ids) (d.settings->settingFor(id).enabled != enabled ? changed : unchanged).push_back(id);
  const std::string state = enabled ? "on" : "off";
  nv::coreLog("recording turned " + state + " for " + std::to_string(changed.size()) + " camera(s) (" +
              std::to_string(unchanged.size()) + " already " + state + ") by " + who(req, true));
  if (!changed.empty()) {
    d.settings->setEnabledInBulk(changed, enabled);  // one transaction: all of them or none
    co_await d.apply();
  } else {
    nv::coreLog("recording bulk change: nothing to apply");
  }
  Json reply = Json::object();
  reply["enabled"] = enabled;
  reply["changed"] = changed;
  reply["unchanged"] = unchanged;
  Json cameras = Json::array();
  for (const auto& id : ids) {
    Json c = Json::object();
    c["cameraId"] = id;
    if (auto camera = d.cameras->byId(id)) c["name"] = camera->name;
    appendSetting(c, d.settings->settingFor(id));
    cameras.push_back(std::move(c));
  }
  reply["cameras"] = std::move(cameras);
  if (!d.settings->enabledCameras().empty())
    if (auto why = d.recording->refusal()) reply["notRecording"] = *why;
  co_return okResponse(std::move(reply));
}

// Only positive whole numbers count as bit rates; other pieces are skipped like unreadable ones.
std::optional<std::int64_t> bitRate(std::string_view piece) {
  piece = trim(piece);
  if (piece.empty() || piece.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

asio::awaitable<Response> estimate(const RecordingsApiDeps& d, Request& req) {
  const std::string list = req.queryParam("bitrates").value_or("");
  Json rates = Json::array(), perDay = Json::array();
  std::int64_t total = 0;
  std::string_view rest = list;
  while (!list.empty()) {
    const auto comma = rest.find(',');
    if (auto b = bitRate(rest.substr(0, comma))) {
      std::int64_t bytes = 0;
      if (__builtin_mul_overflow(*b / 8, std::int64_t{86'400}, &bytes) || __builtin_add_overflow(total, bytes, &total))
        co_return errorResponse(
            "those bit rates are too high to estimate: a day of them is more bytes than can be "
            "counted",
            400);
      rates.push_back(*b);
      perDay.push_back(bytes);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::int64_t budget = 0;
  if (auto set = d.settings->intSetting("recording.budgetBytes")) {
    budget = *set;
  } else {
    const std::optional<StorageInfo> disk = co_await recordingsDiskNow(d, d.recording->root());
    if (disk) budget = disk->freeBytes;
  }
  Json body = Json::object();
  body["bitratesBps"] = std::move(rates);
  body["bytesPerDay"] = std::move(perDay);
  body["totalBytesPerDay"] = total;
  body["budgetBytes"] = budget;
  if (total > 0) body["days"] = static_cast<double>(budget) / static_cast<double>(total);
  co_return okResponse(std::move(body));
}

}  // namespace

GroupHandler recordingSettingsRouter(std::shared_ptr<const RecordingsApiDeps> deps) {
  auto router = std::make_shared<Router>();
  router->add("GET", "/settings", [deps](Request&) { return getSettings(*deps); });
  router->add("PUT", "/settings", [deps](Request& req) { return putSettings(*deps, req); });
  router->add("PUT", "/settings/<rawId>", [deps](Request& req) { return putCameraSetting(*deps, req); });
  router->add("POST", "/settings/bulk", [deps](Request& req) { return bulkSettings(*deps, req); });
  router->add("GET", "/estimate", [deps](Request& req) { return estimate(*deps, req); });
  return [router](Request& req) { return router->dispatch(req); };
}

}  // namespace kep
