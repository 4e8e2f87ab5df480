/*
 * Lenient readers for JSON whose fields may be missing, null or of another type, plus small
 * helpers for profile lists, label positions and label patterns. Lookups give a pointer or
 * nothing, and the converters accept that pointer directly, so a call such as intOf(member(o,
 * "a.b")) needs no check in between.
 */
#pragma once

// JSON reading shared by the Reolink client's files.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nv_core/logging.h"
#include "nv_core/models/camera.h"
#include "nv_core/text/text.h"
#include "vendor/label_pattern.h"

namespace kep::reolink {

using OJson = nlohmann::ordered_json;

// Walks objects one name at a time: "error.detail" looks up error, then detail. Null counts as
// missing, and arrays are not entered. The result points into o, so o must outlive it.
inline const OJson* member(const OJson& o, std::string_view dotted) {
  const OJson* node = &o;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', start);
    const std::string part(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end() || it->is_null()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

inline std::optional<std::string> textOf(const OJson* v) {
  if (!v) return std::nullopt;
  // A string comes back without quotes, anything else as its JSON text, so 5 becomes "5".
  return v->is_string() ? v->get<std::string>() : v->dump();
}

inline std::optional<long long> intOf(const OJson* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<long long>();
  // Cuts off the fraction: 2.9 gives 2.
  if (v->is_number_float()) return static_cast<long long>(v->get<double>());
  if (v->is_string()) {
    try {
      std::size_t used = 0;
      const long long n = std::stoll(v->get<std::string>(), &used);
      // The whole string must be a number, so "12" gives 12 and "12px" gives nothing.
      if (used == v->get<std::string>().size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

inline OJson toOrdered(const nlohmann::json& j) { return OJson::parse(j.dump()); }

// Compares complete strings; a missing list holds nothing.
inline bool listHolds(const std::optional<std::vector<std::string>>& list, const std::string& whole) {
  return list && std::find(list->begin(), list->end(), whole) != list->end();
}

inline std::string_view positionKey(nv::OsdCorner c) {
  switch (c) {
    case nv::OsdCorner::topLeft: return "UpperLeft";
    case nv::OsdCorner::topRight: return "UpperRight";
    case nv::OsdCorner::bottomLeft: return "LowerLeft";
    case nv::OsdCorner::bottomRight: return "LowerRight";
  }
  // Reached only by a value outside the four named corners.
  return "LowerRight";
}

// The profile's pattern, searched in the camera's label without a backtracking engine; a pattern the hub cannot
// read matches nothing.
inline bool patternFinds(const std::string& pattern, const std::string& label) {
  const auto found = patternSearch(pattern, label);
  if (!found)
    nv::coreLog("osd reolink: the profile's factory label pattern is not one the hub reads; the channel label form");
  return found.value_or(false);
}

// Blank text counts as missing, so callers never receive an empty string.
inline std::optional<std::string> deviceInfoText(const OJson* v) {
  auto t = textOf(v);
  if (!t) return std::nullopt;
  std::string trimmed(nv::text::trim(*t));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace kep::reolink
