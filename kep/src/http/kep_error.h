#pragma once
// JSON answers and the refusal of a body that is too long. The hub's error codes live below, in
// nv_core/errors/kep_error_code.h.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http_types.h"

namespace kep {

using Json = nlohmann::ordered_json;

class BodyTooLarge : public std::runtime_error {
 public:
  explicit BodyTooLarge(std::size_t limit);
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// The JSON answer of the value: one JSON text and a newline. Given headers go over the content type.
Response jsonResponse(const Json& value, int status = 200, const Headers* headers = nullptr);
// The members of `map` (an object) with `ok` true last, or in the place of an `ok` it already has.
Response okResponse(Json map = Json::object(), int status = 200);
// {ok:false, error, ...extra}; the message and every text member of `extra` are redacted.
Response errorResponse(std::string_view message, int status = 400, const Json& extra = Json::object(),
                       const Headers* headers = nullptr);
// The value unchanged: no `ok` added, nothing redacted.
Response jsonReply(const Json& value, int status = 200);
// A JSON answer with an empty body, for a route that writes its text itself (one JSON value and a newline).
Response jsonTextResponse(int status = 200);
Response tooLargeResponse(const BodyTooLarge& e);
// A plain UTF-8 text answer.
Response plainTextResponse(int status, std::string text);

// Parses a request body as a JSON object; nullopt (and `error` set) for anything else.
std::optional<Json> parseJsonObject(std::string_view body, std::string* error = nullptr);
// The body as a JSON object, or none with `reply` set to the 400 that refuses it ("body must be JSON", "the body
// must be a JSON object"). With `blankIsEmpty`, an empty or blank body is an empty object.
std::optional<Json> objectBody(std::string_view body, std::optional<Response>& reply, bool blankIsEmpty = false);

}  // namespace kep
