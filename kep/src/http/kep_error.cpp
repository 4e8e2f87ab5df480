/*
 * Builds the hub's answers and parses request bodies that must be JSON objects. Answers made from
 * a JSON value pass through jsonResponse, which fills the body of a jsonTextResponse; only
 * errorResponse redacts on the way. Parsing uses the library's non-throwing mode, so bad input
 * comes back as nullopt.
 */
#include "http/kep_error.h"

#include "http/json_text.h"
#include "http/redact.h"

namespace kep {

BodyTooLarge::BodyTooLarge(std::size_t limit)
    : std::runtime_error("the body is longer than " + std::to_string(limit) + " bytes"), limit_(limit) {}

Response jsonResponse(const Json& value, int status, const Headers* headers) {
  Response r = jsonTextResponse(status);
  if (headers)
    for (const auto& [k, v] : headers->all()) r.headers.set(k, v);
  // Invalid UTF-8 from outside must not turn an answer into an exception.
  r.body.reserve(1024);
  writeJsonTree(r.body, value);
  r.body += '\n';
  return r;
}

Response plainTextResponse(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response okResponse(Json map, int status) {
  // A value that is not an object is dropped: [1,2] is answered as {"ok":true}.
  if (!map.is_object()) map = Json::object();
  map["ok"] = true;
  return jsonResponse(map, status);
}

// Members of extra are set last, so an error or ok among them replaces the one set here. Only its
// direct string members are redacted; nested values are copied as they are.
Response errorResponse(std::string_view message, int status, const Json& extra, const Headers* headers) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = redactForClient(message);
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) j[k] = v.is_string() ? Json(redactForClient(v.get<std::string>())) : v;
  return jsonResponse(j, status, headers);
}

Response jsonReply(const Json& value, int status) { return jsonResponse(value, status); }

Response jsonTextResponse(int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json; charset=utf-8");
  return r;
}

Response tooLargeResponse(const BodyTooLarge& e) {
  return errorResponse("the request body is longer than the " + std::to_string(e.limit()) + " bytes this accepts", 413);
}

std::optional<Json> parseJsonObject(std::string_view body, std::string* error) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    if (error) *error = "body must be JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    if (error) *error = "body must be a JSON object";
    return std::nullopt;
  }
  return j;
}

std::optional<Json> objectBody(std::string_view body, std::optional<Response>& reply, bool blankIsEmpty) {
  // With blankIsEmpty a body of one space and a line break becomes {}; without it the same body
  // goes to the parser, which refuses it, and the reply is a 400.
  if (blankIsEmpty && body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    reply = errorResponse("body must be JSON", 400);
    return std::nullopt;
  }
  if (!j.is_object()) {
    reply = errorResponse("the body must be a JSON object", 400);
    return std::nullopt;
  }
  return j;
}

}  // namespace kep
