#pragma once

// Typed access to the members of a decoded JSON object for the model readers (not part of the public interface).
// Null and a missing key read alike, as absent.

#include "nv_core/models/enum_names.h"
#include "nv_core/models/model_error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nv::detail {

using Json = nlohmann::ordered_json;

// The member, or nullptr when it is missing or null.
inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] inline void typeError(std::string_view key, std::string problem) {
  throw JsonTypeError(std::string(key), std::move(problem));
}

inline std::optional<std::string> optText(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) typeError(key, "expected a string");
  return v->get<std::string>();
}

inline std::string requiredText(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) typeError(key, "missing");
  if (!it->is_string()) typeError(key, "expected a string");
  return it->get<std::string>();
}

inline std::optional<bool> optBool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) typeError(key, "expected a boolean");
  return v->get<bool>();
}

// An integer that fits an int, or none for a JSON integer outside that range.
inline std::optional<int> intOf(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(i);
  }
  return std::nullopt;
}

// A JSON integer (a number with a fraction part or a real number does not count).
inline std::optional<int> optInteger(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) typeError(key, "expected an integer");
  auto i = intOf(*v);
  if (!i) typeError(key, "integer out of range");
  return i;
}

// Any JSON number cut toward zero, held within [lo, hi].
inline double clampedTrunc(const Json& v, double lo, double hi) {
  double d = v.get<double>();
  d = std::trunc(d);
  if (!(d >= lo)) return lo;
  if (d > hi) return hi;
  return d;
}

inline std::optional<int> optTruncatedNumber(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) typeError(key, "expected a number");
  if (v->is_number_integer()) {
    if (auto i = intOf(*v)) return i;
  }
  return static_cast<int>(clampedTrunc(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// By exact member name; another JSON type or an unknown name is none.
template <NamedEnum E>
std::optional<E> optEnum(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return enumFromName<E>(v->get_ref<const std::string&>());
}

// Runs a nested reader and puts `key` in front of the path of any type error it throws.
template <class F>
auto within(std::string_view key, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const JsonTypeError& e) {
    throw e.within(key);
  }
}

}  // namespace nv::detail
