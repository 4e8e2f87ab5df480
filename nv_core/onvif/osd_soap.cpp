#include "nv_core/onvif/osd_soap.h"

#include "nv_core/onvif/soap.h"
#include "nv_core/text/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>

namespace nv {
namespace {

constexpr std::array<std::string_view, 5> kWireNames{"UpperLeft", "UpperRight", "LowerLeft", "LowerRight", "Custom"};
constexpr std::array<std::string_view, 10> kFailureNames{
    "full",          "positionUnsupported", "notReported", "keptOld",        "deleteIgnored",
    "noNameOverlay", "dateTimeOverlay",     "media2Only",  "noMediaService", "noVideoSourceConfig"};
constexpr const char* kRgb = "http://www.onvif.org/ver10/colorspace/RGB";
// A background 60 % opaque on the 0-255 scale: round((100 - 60) * 255 / 100).
constexpr const char* kBackgroundTransparency = "102";

bool isCorner(OsdPosition p) { return p != OsdPosition::custom; }
bool isUpper(OsdPosition p) { return p == OsdPosition::upperLeft || p == OsdPosition::upperRight; }
bool isLeft(OsdPosition p) { return p == OsdPosition::upperLeft || p == OsdPosition::lowerLeft; }

// The own attribute named so (any case, any prefix, one leading "@" or "_"), trimmed, when not blank.
std::optional<std::string> attribute(const pugi::xml_node& n, std::string_view lowerName) {
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string name = text::lower(a.name());
    if (!name.empty() && (name[0] == '@' || name[0] == '_')) name.erase(0, 1);
    if (xml::localName(name) != lowerName) continue;
    const auto v = text::trim(a.value());
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::optional<double> real(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || end != t->data() + t->size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool isOverlayElement(const pugi::xml_node& n) {
  const std::string name = xml::localName(n);
  return name == "osd" || name == "osds";
}

// An overlay's text of `name`: its own children first, then depth first, never into another overlay.
std::optional<std::string> overlayText(const pugi::xml_node& node, std::string_view name) {
  if (!node) return std::nullopt;
  std::vector<pugi::xml_node> stack{node};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    for (const auto& c : n.children()) {
      if (c.type() == pugi::node_element && xml::localName(c) == name) {
        if (auto t = xml::text(c)) return t;
      }
    }
    for (auto c = n.last_child(); c; c = c.previous_sibling()) {
      if (c.type() == pugi::node_element && xml::localName(c) != name && !isOverlayElement(c)) stack.push_back(c);
    }
  }
  return std::nullopt;
}

// The element and its following siblings of the same local name: a repeated element, as the decoded list.
std::vector<pugi::xml_node> repeated(const pugi::xml_node& first) {
  std::vector<pugi::xml_node> out;
  if (!first) return out;
  const std::string name = xml::localName(first);
  for (auto n = first; n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element && xml::localName(n) == name) out.push_back(n);
  }
  return out;
}

CameraOsd readOverlay(const pugi::xml_node& n, std::string token) {
  CameraOsd o;
  o.token = std::move(token);
  o.videoSourceConfigurationToken = overlayText(n, "videosourceconfigurationtoken");
  o.type = overlayText(n, "type");
  const auto position = xml::find(n, "position");
  if (position) {
    o.position = OsdSoap::parsePosition(overlayText(position, "type"));
    if (const auto pos = xml::find(position, "pos")) {
      o.x = real(attribute(pos, "x"));
      o.y = real(attribute(pos, "y"));
    }
  }
  o.text = overlayText(n, "plaintext");
  o.fontSize = xml::integer(overlayText(n, "fontsize"));
  o.textType = overlayText(xml::find(n, "textstring"), "type");
  return o;
}

std::string writeOsd(const char* root, bool background, std::optional<double> x, std::optional<double> y,
                     const std::optional<std::string_view>& token, std::optional<OsdPosition> position,
                     std::string_view text, std::string_view vsc) {
  return xmlFragment([&](pugi::xml_node d) {
    auto r = d.append_child(root);
    r.append_attribute("xmlns") = ns::media;
    auto osd = r.append_child("OSD");
    if (token) osd.append_attribute("token") = std::string(*token).c_str();
    const auto schema = [](pugi::xml_node parent, const char* name, std::string_view t = {}) {
      auto e = addChild(parent, name, t);
      e.append_attribute("xmlns") = ns::schema;
      return e;
    };
    schema(osd, "VideoSourceConfigurationToken", vsc);
    schema(osd, "Type", "Text");
    const bool coordinates = x && y;
    if (position || coordinates) {
      auto p = schema(osd, "Position");
      addChild(p, "Type", coordinates ? "Custom" : osdWireName(*position));
      if (coordinates) {
        auto pos = p.append_child("Pos");
        pos.append_attribute("x") = OsdSoap::coordinateText(*x).c_str();
        pos.append_attribute("y") = OsdSoap::coordinateText(*y).c_str();
      }
    }
    auto t = schema(osd, "TextString");
    addChild(t, "Type", "Plain");
    if (background) {
      auto b = t.append_child("BackgroundColor");
      b.append_attribute("Transparent") = kBackgroundTransparency;
      auto c = b.append_child("Color");
      c.append_attribute("X") = "0";
      c.append_attribute("Y") = "0";
      c.append_attribute("Z") = "0";
      c.append_attribute("Colorspace") = kRgb;
    }
    addChild(t, "PlainText", text);
  });
}

std::optional<std::pair<double, double>> pointOf(const CameraOsd& o) {
  if (!o.position) return std::nullopt;
  if (*o.position == OsdPosition::custom) {
    if (o.x && o.y) return std::pair{*o.x, *o.y};
    return std::nullopt;
  }
  return std::pair{isLeft(*o.position) ? -1.0 : 1.0, isUpper(*o.position) ? 1.0 : -1.0};
}

}  // namespace

std::string_view osdWireName(OsdPosition p) { return kWireNames[static_cast<std::size_t>(p)]; }
std::string_view osdFailureName(OsdFailureReason r) { return kFailureNames[static_cast<std::size_t>(r)]; }

bool CameraOsd::isPlainText() const { return text::lower(textType.value_or("")) == "plain"; }

std::optional<OsdPosition> CameraOsd::corner() const { return quadrantOf(*this); }

std::string CameraOsd::toString() const {
  const auto orNull = [](const std::optional<std::string>& v) { return v ? *v : std::string("null"); };
  return "CameraOsd(" + token + ", type=" + orNull(type) + "/" + orNull(textType) +
         ", pos=" + (position ? std::string(osdWireName(*position)) : "null") +
         ", size=" + (fontSize ? std::to_string(*fontSize) : "null") + ", text=\"" + text.value_or("null") + "\")";
}

bool OsdOptions::offers(OsdPosition p) const { return positionOffered(*this, p); }

std::string OsdOptions::toString() const {
  const auto num = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("null"); };
  std::string names;
  for (const auto p : positions) names += (names.empty() ? "" : "/") + std::string(osdWireName(p));
  const std::string font = fontSizeMin || fontSizeMax ? num(fontSizeMin) + "-" + num(fontSizeMax) : "not supported";
  return "OsdOptions(total=" + num(total) + ", plainText=" + num(plainText) + ", positions=" + names +
         ", fontSize=" + font + ")";
}

OsdWriteFailure::OsdWriteFailure(OsdFailureReason reason, std::optional<int> total, std::optional<int> plainText,
                                 std::optional<std::string> position, std::optional<std::string> kept)
    : std::runtime_error(message(reason, total, plainText, position, kept)),
      reason(reason),
      total(total),
      plainText(plainText),
      position(std::move(position)),
      kept(std::move(kept)) {}

std::string OsdWriteFailure::message(OsdFailureReason reason, std::optional<int> total, std::optional<int> plainText,
                                     const std::optional<std::string>& position,
                                     const std::optional<std::string>& kept) {
  const auto num = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("?"); };
  switch (reason) {
    case OsdFailureReason::full:
      return "the camera allows at most " + num(total) + " overlays (" + num(plainText) +
             " of them text) and is already full";
    case OsdFailureReason::positionUnsupported:
      return "the camera does not support the " + position.value_or("?") + " position";
    case OsdFailureReason::notReported: return "the camera accepted the new overlay but does not report it";
    case OsdFailureReason::keptOld: return "the camera accepted the request but kept \"" + kept.value_or("") + "\"";
    case OsdFailureReason::deleteIgnored: return "the camera accepted the delete but still reports the overlay";
    case OsdFailureReason::noNameOverlay: return "the camera shows no text overlay of its own to remove";
    case OsdFailureReason::dateTimeOverlay: return "that overlay is the camera's date and time, which is left alone";
    case OsdFailureReason::media2Only: return "the camera speaks only ONVIF Media2; OSD editing needs Media1";
    case OsdFailureReason::noMediaService: return "the camera does not expose an ONVIF media service";
    case OsdFailureReason::noVideoSourceConfig: return "the camera exposes no video source configuration";
  }
  return "overlay write failed";
}

namespace OsdSoap {

std::string getOsds(const std::optional<std::string>& token) {
  return xmlFragment([&](pugi::xml_node d) {
    auto r = d.append_child("GetOSDs");
    r.append_attribute("xmlns") = ns::media;
    if (token && !token->empty()) addChild(r, "ConfigurationToken", *token);
  });
}

std::string getOsdOptions(std::string_view token) {
  return xmlFragment([&](pugi::xml_node d) {
    auto r = d.append_child("GetOSDOptions");
    r.append_attribute("xmlns") = ns::media;
    addChild(r, "ConfigurationToken", token);
  });
}

std::string createOsd(bool background, std::optional<double> x, std::optional<double> y,
                      std::optional<OsdPosition> position, std::string_view text, std::string_view vsc) {
  return writeOsd("CreateOSD", background, x, y, std::nullopt, position, text, vsc);
}

std::string setOsd(bool background, std::optional<double> x, std::optional<double> y, std::string_view token,
                   std::optional<OsdPosition> position, std::string_view text, std::string_view vsc) {
  return writeOsd("SetOSD", background, x, y, token, position, text, vsc);
}

std::string deleteOsd(std::string_view token) {
  return xmlFragment([&](pugi::xml_node d) {
    auto r = d.append_child("DeleteOSD");
    r.append_attribute("xmlns") = ns::media;
    addChild(r, "OSDToken", token);
  });
}

std::vector<CameraOsd> readOsds(const pugi::xml_node& answer) {
  std::vector<CameraOsd> out;
  std::vector<pugi::xml_node> stack;
  for (auto c = answer.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    if (isOverlayElement(n)) {
      if (auto token = attribute(n, "token")) out.push_back(readOverlay(n, std::move(*token)));
      continue;
    }
    for (auto c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return out;
}

OsdOptions readOsdOptions(const pugi::xml_node& answer) {
  OsdOptions o;
  if (const auto max = xml::find(answer, "maximumnumberofosds")) {
    o.total = xml::integer(attribute(max, "total"));
    o.plainText = xml::integer(attribute(max, "plaintext"));
  }
  for (const auto& p : repeated(xml::find(answer, "positionoption"))) {
    const auto parsed = parsePosition(xml::text(p));
    if (parsed && std::find(o.positions.begin(), o.positions.end(), *parsed) == o.positions.end()) {
      o.positions.push_back(*parsed);
    }
  }
  if (const auto textOption = xml::find(answer, "textoption")) {
    for (const auto& t : repeated(xml::find(textOption, "type"))) {
      const auto v = xml::text(t);
      if (v && std::find(o.textTypes.begin(), o.textTypes.end(), *v) == o.textTypes.end()) o.textTypes.push_back(*v);
    }
    if (const auto range = xml::find(textOption, "fontsizerange")) {
      o.fontSizeMin = xml::integer(overlayText(range, "min"));
      o.fontSizeMax = xml::integer(overlayText(range, "max"));
    }
    o.backgroundColor = bool(xml::find(textOption, "backgroundcolor"));
  }
  return o;
}

std::optional<OsdPosition> parsePosition(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  const std::string wanted = text::lower(text::trim(*t));
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (text::lower(kWireNames[i]) == wanted) return static_cast<OsdPosition>(i);
  }
  return std::nullopt;
}

std::string coordinateText(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace OsdSoap

OsdPlace cornerPoint(OsdPosition corner) {
  return OsdPlace{OsdPosition::custom, isLeft(corner) ? -0.9 : 0.9, isUpper(corner) ? 0.9 : -0.9};
}

bool positionOffered(const OsdOptions& options, OsdPosition p) {
  return options.positions.empty() ||
         std::find(options.positions.begin(), options.positions.end(), p) != options.positions.end();
}

std::optional<OsdPosition> quadrantOf(const CameraOsd& o) {
  if (!o.position) return std::nullopt;
  if (isCorner(*o.position)) return o.position;
  if (!o.x || !o.y) return std::nullopt;
  const bool upper = *o.y > 0, right = *o.x >= 0;
  if (upper) return right ? OsdPosition::upperRight : OsdPosition::upperLeft;
  return right ? OsdPosition::lowerRight : OsdPosition::lowerLeft;
}

bool samePlace(const CameraOsd& a, const CameraOsd& b) {
  const auto pa = pointOf(a), pb = pointOf(b);
  if (!pa || !pb) return false;
  // A hair over 0.05 so that 0.93 - 0.9 and its like count as the same place despite binary fractions.
  constexpr double kNear = 0.05 + 1e-9;
  return std::abs(pa->first - pb->first) <= kNear && std::abs(pa->second - pb->second) <= kNear;
}

std::optional<OsdPlace> choosePosition(OsdPosition wanted, const OsdOptions& options,
                                       const std::optional<CameraOsd>& current, const std::vector<CameraOsd>& others) {
  if (current) {
    const bool clear =
        std::none_of(others.begin(), others.end(), [&](const CameraOsd& o) { return samePlace(*current, o); });
    if (clear && current->position) {
      if (*current->position != OsdPosition::custom) return OsdPlace{*current->position, std::nullopt, std::nullopt};
      if (current->x && current->y) return OsdPlace{OsdPosition::custom, current->x, current->y};
    }
  }
  if (wanted == OsdPosition::custom) return std::nullopt;
  std::vector<OsdPosition> occupied;
  for (const auto& o : others) {
    if (const auto q = quadrantOf(o)) occupied.push_back(*q);
  }
  const auto taken = [&](OsdPosition p) { return std::find(occupied.begin(), occupied.end(), p) != occupied.end(); };
  const bool offersCustom = positionOffered(options, OsdPosition::custom);
  if (!taken(wanted) && offersCustom) return cornerPoint(wanted);
  const auto score = [&](OsdPosition p) {
    return (taken(p) ? 0 : 4) + (isUpper(p) == isUpper(wanted) ? 2 : 0) + (isLeft(p) == isLeft(wanted) ? 1 : 0);
  };
  std::optional<OsdPosition> best;
  for (const auto p : options.positions) {
    if (p == OsdPosition::custom) continue;
    if (!best || score(p) > score(*best)) best = p;
  }
  if (best) return OsdPlace{*best, std::nullopt, std::nullopt};
  if (!offersCustom) return std::nullopt;
  for (const auto p :
       {OsdPosition::upperLeft, OsdPosition::upperRight, OsdPosition::lowerLeft, OsdPosition::lowerRight}) {
    if (!best || score(p) > score(*best)) best = p;
  }
  return cornerPoint(*best);
}

}  // namespace nv
