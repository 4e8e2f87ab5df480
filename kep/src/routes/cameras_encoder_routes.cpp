// The encoder routes: a camera's video encoder configurations read and changed over ONVIF.
#include <cmath>

#include "routes/camera_control.h"
#include "cameras/camera_service.h"
#include "nv_core/onvif/camera_encoder_service.h"

namespace kep {

namespace asio = boost::asio;

namespace {

struct BadField {
  std::string message;
};

// A whole number or null; a text, a fraction or a value no camera has is refused naming the field.
std::optional<int> wholeField(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  const std::string message = std::string(key) + " must be a whole number from 1 to 100000, or null";
  if (!it->is_number()) throw BadField{message};
  const double v = it->get<double>();
  if (!std::isfinite(v) || v != std::floor(v) || v < 1 || v > 100000) throw BadField{message};
  return static_cast<int>(v);
}

Json resolutionsJson(const std::vector<nv::Resolution>& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(Json{{"width", r.width}, {"height", r.height}});
  return out;
}

Json configJson(const nv::EncoderConfig& c, const std::optional<nv::EncoderOptions>& options) {
  Json j = Json::object();
  j["token"] = c.token;
  j["name"] = c.name;
  j["encoding"] = c.encoding;
  j["width"] = c.width;
  j["height"] = c.height;
  if (c.frameRateLimit) j["frameRate"] = *c.frameRateLimit;
  if (c.govLength) j["gov"] = *c.govLength;
  j["reportedOptions"] =
      options && (!options->resolutions.empty() || !options->frameRates.empty() || options->govLengthRange);
  const nv::EncoderChoices choices = nv::encoderChoices(c, options);
  j["choices"] = Json{{"resolutions", resolutionsJson(choices.resolutions)},
                      {"frameRates", choices.frameRates},
                      {"govLengths", choices.govLengths}};
  return j;
}

Response readFailedReply(const std::exception_ptr& error, const ControlTarget& target) {
  return errorResponse("encoder read failed: " + cameraFailureText(error, target.account.password), 502);
}

asio::awaitable<Response> readEncoders(const CamerasRouterDeps& deps, Request& req) {
  std::optional<Response> reply;
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  const nv::CameraEncoderService encoders;
  std::string host = target->account.host, user = target->account.username, password = target->account.password;
  std::vector<nv::EncoderConfig> configs;
  std::exception_ptr failure;
  try {
    configs = co_await encoders.readConfigs(host, user, password);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return readFailedReply(failure, *target);
  Json list = Json::array();
  // One configuration at a time: cameras answer options slowly and some refuse parallel requests.
  for (const auto& c : configs) {
    std::optional<nv::EncoderOptions> options;
    std::string token = c.token;
    try {
      options = co_await encoders.readOptions(token, host, user, password);
    } catch (...) {
      options.reset();
    }
    list.push_back(configJson(c, options));
  }
  co_return okResponse(Json{{"configs", std::move(list)}});
}

asio::awaitable<Response> writeEncoder(const CamerasRouterDeps& deps, Request& req) {
  std::optional<Response> reply;
  // The camera is resolved, and a held one refused, before the body is read.
  auto target = resolveTarget(deps, req.params["rawId"], reply);
  if (!target) co_return std::move(*reply);
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) co_return errorResponse("body must be JSON", 400);
  if (!body.is_object()) co_return errorResponse("the body must be a JSON object", 400);
  auto tokenAt = body.find("token");
  if (tokenAt != body.end() && !tokenAt->is_null() && !tokenAt->is_string())
    co_return errorResponse("token must be a string", 400);
  const std::string token =
      tokenAt != body.end() && tokenAt->is_string() ? std::string(trim(tokenAt->get<std::string>())) : "";
  if (token.empty()) co_return errorResponse("token is required", 400);
  const nv::CameraEncoderService encoders;
  std::string host = target->account.host, user = target->account.username, password = target->account.password;
  std::vector<nv::EncoderConfig> configs;
  std::exception_ptr failure;
  try {
    configs = co_await encoders.readConfigs(host, user, password);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return readFailedReply(failure, *target);
  std::optional<nv::EncoderConfig> config;
  for (const auto& c : configs)
    if (c.token == token) config = c;
  if (!config) co_return errorResponse("no such encoder config", 404);
  nv::EncoderChanges changes;
  std::optional<std::string> bad;
  try {
    changes.width = wholeField(body, "width");
    changes.height = wholeField(body, "height");
    changes.frameRate = wholeField(body, "frameRate");
    changes.govLength = wholeField(body, "gov");
  } catch (const BadField& e) {
    bad = e.message;
  }
  if (bad) co_return errorResponse(*bad, 400);
  if (changes.empty()) co_return errorResponse("no changes given", 400);
  nv::EncoderWriteResult result;
  try {
    result = co_await encoders.write(changes, *config, host, user, password);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return errorResponse("the camera refused: " + cameraFailureText(failure, password), 502);
  using Kind = nv::EncoderWriteResult::Kind;
  if (result.kind == Kind::rejected || !result.config)
    co_return errorResponse("camera rejected the change: " + scrubbedText(result.message, password), 422);
  const nv::EncoderConfig& now = *result.config;
  Json j = Json::object();
  j["result"] = result.kind == Kind::verified ? "applied" : "ignored";
  j["width"] = now.width;
  j["height"] = now.height;
  if (result.kind == Kind::verified) {
    if (now.frameRateLimit) j["frameRate"] = *now.frameRateLimit;
    if (now.govLength) j["gov"] = *now.govLength;
  }
  co_return okResponse(std::move(j));
}

}  // namespace

void addEncoderRoutes(Router& router, const CamerasRouterDeps& deps) {
  router.add("GET", "/<rawId>/encoder", [deps](Request& req) { return readEncoders(deps, req); });
  router.add("POST", "/<rawId>/encoder", [deps](Request& req) { return writeEncoder(deps, req); });
}

}  // namespace kep
