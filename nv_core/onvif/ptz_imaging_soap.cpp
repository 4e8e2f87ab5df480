/*
 * Turns PTZ and day/night requests into SOAP body fragments and reads the cameras' answers back
 * into plain values. The builders write through xmlFragment, and the PTZ ones start from a shared
 * root that carries the profile token. Answers are read in two ways: lenient readers walk the
 * whole tree by local name and skip what doesn't fit, while the typed preset reader insists on
 * namespaces and throws. Nothing is kept between calls, so the functions can be called in any
 * order.
 */
#include "nv_core/onvif/ptz_imaging_soap.h"

#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/text/text.h"

#include <array>

namespace nv {
namespace {

// Indexed by the numeric value of PtzDirection in both conversions, so the order must match the
// enum: zoomIn has value 4 and finds entry 4. A new direction needs its name at the same position.
constexpr std::array<std::string_view, 6> kDirectionNames{"up", "down", "left", "right", "zoomIn", "zoomOut"};

// Holds either a pan-tilt pair (x, y) or a zoom speed; an empty panTilt tells continuousMove to
// write the zoom instead.
struct Velocity {
  std::optional<std::pair<const char*, const char*>> panTilt;
  const char* zoom = nullptr;
};

// Positive y is up, positive x is right and positive zoom is in. The numbers stay text because
// they are copied unchanged into attributes.
Velocity velocityOf(PtzDirection d) {
  switch (d) {
    case PtzDirection::up: return {std::pair{"0", "0.5"}, nullptr};
    case PtzDirection::down: return {std::pair{"0", "-0.5"}, nullptr};
    case PtzDirection::left: return {std::pair{"-0.5", "0"}, nullptr};
    case PtzDirection::right: return {std::pair{"0.5", "0"}, nullptr};
    case PtzDirection::zoomIn: return {std::nullopt, "0.5"};
    case PtzDirection::zoomOut: return {std::nullopt, "-0.5"};
  }
  return {};
}

// The token is appended here, so whatever a caller adds to the returned element follows it, in the
// sequence the PTZ schema expects.
pugi::xml_node ptzRoot(pugi::xml_node d, const char* name, std::string_view profileToken) {
  auto e = addElement(d, "tptz", name, ns::ptz);
  addChild(e, "tptz:ProfileToken", profileToken);
  return e;
}

// The first name element decides, even when it has no text; later ones are not looked at.
std::string nameOf(const pugi::xml_node& preset) {
  for (const auto& c : preset.children()) {
    if (c.type() == pugi::node_element && xml::localName(c) == "name") return xml::text(c).value_or("");
  }
  return {};
}

}  // namespace

std::string_view ptzDirectionName(PtzDirection d) { return kDirectionNames[static_cast<std::size_t>(d)]; }

// The comparison is exact, so "zoomIn" is found and "zoomin" gives none.
std::optional<PtzDirection> ptzDirectionFromName(std::string_view name) {
  for (std::size_t i = 0; i < kDirectionNames.size(); ++i) {
    if (kDirectionNames[i] == name) return static_cast<PtzDirection>(i);
  }
  return std::nullopt;
}

namespace ImagingSoap {

std::string setImagingSettings(IrCutMode mode, std::string_view videoSourceToken) {
  return xmlFragment([&](pugi::xml_node d) {
    auto r = d.append_child("SetImagingSettings");
    r.append_attribute("xmlns") = ns::imaging;
    addChild(r, "VideoSourceToken", videoSourceToken);
    auto settings = addChild(r, "ImagingSettings");
    auto ir = addChild(settings, "IrCutFilter", onvifIrCutValue(mode));
    // The filter element belongs to the ONVIF schema namespace, not the imaging one its parents
    // inherit from the root, so the default namespace is redeclared on it.
    ir.append_attribute("xmlns") = ns::schema;
    // Asks the camera to keep the setting across a restart.
    addChild(r, "ForcePersistence", "true");
  });
}

std::string getImagingSettings(std::string_view videoSourceToken) {
  return xmlFragment([&](pugi::xml_node d) {
    auto r = d.append_child("GetImagingSettings");
    r.append_attribute("xmlns") = ns::imaging;
    addChild(r, "VideoSourceToken", videoSourceToken);
  });
}

std::optional<std::string> readIrCutFilter(const pugi::xml_node& answer) {
  std::vector<pugi::xml_node> stack;
  // Children are pushed last to first, so the first is popped next and the walk follows document
  // order without recursion: a holding b, followed by c, is visited as a, b, c.
  for (auto c = answer.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    if (xml::localName(n).ends_with("ircutfilter")) {
      // A matching element without text doesn't end the search; its children and the rest of the
      // tree still follow.
      if (auto t = xml::text(n)) return t;
    }
    for (auto c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return std::nullopt;
}

std::optional<IrCutMode> parseIrCutMode(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  // Case and outer white space don't matter: " auto " is looked up as "AUTO".
  return irCutModeFromOnvif(text::upper(text::trim(*t)));
}

}  // namespace ImagingSoap

namespace PtzSoap {

std::string getPresets(std::string_view profileToken) {
  return xmlFragment([&](pugi::xml_node d) { ptzRoot(d, "GetPresets", profileToken); });
}

std::string stop(std::string_view profileToken) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = ptzRoot(d, "Stop", profileToken);
    // Pan-tilt and zoom are separate flags in Stop; both are set because the caller doesn't say
    // which movement is running.
    addChild(e, "tptz:PanTilt", "true");
    addChild(e, "tptz:Zoom", "true");
  });
}

std::string gotoPreset(std::string_view profileToken, std::string_view presetToken) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = ptzRoot(d, "GotoPreset", profileToken);
    addChild(e, "tptz:PresetToken", presetToken);
  });
}

std::string gotoHomePosition(std::string_view profileToken) {
  return xmlFragment([&](pugi::xml_node d) { ptzRoot(d, "GotoHomePosition", profileToken); });
}

std::string continuousMove(std::string_view profileToken, PtzDirection direction) {
  const Velocity v = velocityOf(direction);
  return xmlFragment([&](pugi::xml_node d) {
    auto e = ptzRoot(d, "ContinuousMove", profileToken);
    e.append_attribute("xmlns:tt") = ns::schema;
    auto velocity = addChild(e, "tptz:Velocity");
    if (v.panTilt) {
      auto pt = addChild(velocity, "tt:PanTilt");
      pt.append_attribute("x") = v.panTilt->first;
      pt.append_attribute("y") = v.panTilt->second;
    } else {
      addChild(velocity, "tt:Zoom").append_attribute("x") = v.zoom;
    }
    // One second as an ISO 8601 duration, which bounds the movement even if no stop request
    // follows.
    addChild(e, "tptz:Timeout", "PT1S");
  });
}

std::string zeroMove(std::string_view profileToken) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = ptzRoot(d, "ContinuousMove", profileToken);
    e.append_attribute("xmlns:tt") = ns::schema;
    auto velocity = addChild(e, "tptz:Velocity");
    auto pt = addChild(velocity, "tt:PanTilt");
    pt.append_attribute("x") = "0";
    pt.append_attribute("y") = "0";
    addChild(velocity, "tt:Zoom").append_attribute("x") = "0";
  });
}

std::vector<std::pair<std::string, std::string>> readPresets(const pugi::xml_node& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<pugi::xml_node> stack;
  for (auto c = answer.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    if (xml::localName(n) == "preset") {
      if (const auto token = xml::tokenAttribute(n)) out.emplace_back(nameOf(n), *token);
      // A preset's own children are not searched, whether or not it had a token, so nothing nested
      // in it can become a second entry.
      continue;
    }
    for (auto c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> readTypedPresets(const SoapAnswer& answer) {
  const auto p = answer.payload();
  if (!xml::is(p, ns::ptz, "GetPresetsResponse"))
    throw OnvifTypeError("expected GetPresetsResponse in " + std::string(ns::ptz));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& preset : xml::strictChildren(p, ns::ptz, "Preset")) {
    // Presets past the limit are dropped without an error, and their tokens and children are not
    // checked.
    if (out.size() == kTypedPresetLimit) break;
    const auto token = preset.attribute("token");
    if (!token || text::trim(token.value()).empty()) throw OnvifTypeError("a PTZ preset without its token attribute");
    std::string name;
    for (const auto& c : preset.children()) {
      if (c.type() != pugi::node_element) continue;
      // The last Name wins. An unknown element of the schema namespace is refused, while one from
      // another namespace, such as a vendor's addition, is passed over.
      if (xml::is(c, ns::schema, "Name"))
        name = c.text().get();
      else if (!xml::is(c, ns::schema, "PTZPosition") && !xml::is(c, ns::schema, "Extension") &&
               xml::namespaceOf(c) == ns::schema) {
        throw OnvifTypeError("unexpected <" + text::cut(c.name(), kCameraWordsLimit) + "> in a PTZ preset");
      }
    }
    out.emplace_back(std::move(name), std::string(text::trim(token.value())));
  }
  // A Preset outside the PTZ namespace is no preset of the schema.
  for (const auto& c : p.children()) {
    // This covers all children, including those after the preset limit, so one stray element
    // rejects the complete answer.
    if (c.type() == pugi::node_element && !xml::is(c, ns::ptz, "Preset")) {
      throw OnvifTypeError("unexpected <" + text::cut(c.name(), kCameraWordsLimit) + "> in GetPresetsResponse");
    }
  }
  return out;
}

}  // namespace PtzSoap

// Only the displayed name is trimmed; the token stays as given, because gotoPreset has to send it
// back to the camera. A blank name with token "3" becomes "Preset 3".
PtzPreset presetOf(const std::string& name, const std::string& token) {
  const auto trimmed = text::trim(name);
  return PtzPreset{token, trimmed.empty() ? "Preset " + token : std::string(trimmed)};
}

}  // namespace nv
