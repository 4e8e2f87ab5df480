/*
 * Reads a camera's video encoder configurations and options from ONVIF media answers, and writes a
 * changed configuration back as a request. readConfigurations and readOptions turn XML into plain
 * structs, and encoderChoices merges the two into lists a user can pick from. setConfiguration
 * applies the wanted changes to a copy of what was read and sends all of it, so fields nobody
 * changed go back as they came. EncoderConfig::holds compares a configuration with the wanted
 * changes. Nothing here sends a request or keeps state.
 */
#include "nv_core/onvif/encoder_soap.h"

#include "nv_core/onvif/soap.h"
#include "nv_core/text/text.h"

#include <algorithm>
#include <set>

namespace nv {
namespace {

// Used by readOptions to turn a camera's rate range into single values, while the ladders below
// are what encoderChoices falls back on when a camera lists no values of its own.
constexpr int kFrameRateSteps[] = {1, 5, 10, 15, 20, 25, 30, 50, 60};
constexpr Resolution kResolutionLadder[] = {{3840, 2160}, {2592, 1944}, {2560, 1440}, {1920, 1080}, {1280, 720},
                                            {704, 576},   {640, 480},   {640, 360},   {352, 288}};
constexpr int kFrameRateLadder[] = {1, 5, 10, 12, 15, 20, 25, 30};
constexpr int kGovLadder[] = {10, 15, 20, 25, 30, 50, 60, 100};

// An empty node gives an empty result, so callers can look up a group such as RateControl once and
// read its fields without checking that it was there.
std::optional<std::string> textOf(const pugi::xml_node& node, std::string_view name) {
  if (!node) return std::nullopt;
  return xml::text(xml::find(node, name));
}
std::optional<int> integerOf(const pugi::xml_node& node, std::string_view name) {
  return xml::integer(textOf(node, name));
}

// Widened before multiplying, so a huge size reported by a camera can't overflow int and upset the
// sort order.
long long area(const Resolution& r) { return static_cast<long long>(r.width) * r.height; }

// Token, width and height are required, since a change can't be addressed or written back without
// them; lacking one, the entry is dropped. The other fields get a default or stay empty, and empty
// ones are left out when writing.
std::optional<EncoderConfig> readConfiguration(const pugi::xml_node& c) {
  const auto token = xml::tokenAttribute(c);
  if (!token) return std::nullopt;
  const auto resolution = xml::find(c, "resolution");
  const auto width = integerOf(resolution, "width"), height = integerOf(resolution, "height");
  if (!width || !height) return std::nullopt;
  EncoderConfig e;
  e.token = *token;
  e.name = textOf(c, "name").value_or(*token);
  e.useCount = integerOf(c, "usecount").value_or(1);
  e.encoding = textOf(c, "encoding").value_or("H264");
  e.width = *width;
  e.height = *height;
  // Kept as text, so setConfiguration sends back the camera's own spelling with no rounding
  // through a number.
  e.quality = textOf(c, "quality");
  const auto rate = xml::find(c, "ratecontrol");
  e.frameRateLimit = integerOf(rate, "frameratelimit");
  e.encodingInterval = integerOf(rate, "encodinginterval");
  e.bitrateLimit = integerOf(rate, "bitratelimit");
  const auto h264 = xml::find(c, "h264");
  e.govLength = integerOf(h264, "govlength");
  e.h264Profile = textOf(h264, "h264profile");
  if (const auto m = xml::find(c, "multicast")) {
    const auto port = integerOf(m, "port"), ttl = integerOf(m, "ttl");
    const auto type = textOf(m, "type");
    // Multicast is taken whole or not at all, because the request writes type, port and TTL
    // without a condition. Only the IPv4 address may be missing.
    if (port && ttl && type) {
      e.multicast = EncoderMulticast{*type, textOf(m, "ipv4address"), *port, *ttl, textOf(m, "autostart") == "true"};
    }
  }
  e.sessionTimeout = textOf(c, "sessiontimeout");
  return e;
}

void addText(pugi::xml_node parent, const char* name, const std::optional<std::string>& value) {
  if (value) addChild(parent, name, *value);
}
void addNumber(pugi::xml_node parent, const char* name, const std::optional<int>& value) {
  if (value) addChild(parent, name, std::to_string(*value));
}

}  // namespace

EncoderConfig EncoderConfig::withChanges(const EncoderChanges& changes) const {
  EncoderConfig out = *this;
  if (changes.width) out.width = *changes.width;
  if (changes.height) out.height = *changes.height;
  if (changes.frameRate) out.frameRateLimit = *changes.frameRate;
  if (changes.govLength) out.govLength = *changes.govLength;
  return out;
}

// A change that isn't set counts as met. A set one also fails when the configuration has no such
// value, as an empty optional never equals a filled one.
bool EncoderConfig::holds(const EncoderChanges& changes) const {
  return (!changes.width || width == *changes.width) && (!changes.height || height == *changes.height) &&
         (!changes.frameRate || frameRateLimit == changes.frameRate) &&
         (!changes.govLength || govLength == changes.govLength);
}

namespace EncoderSoap {

std::string getConfigurations() {
  return xmlFragment([](pugi::xml_node d) { addElement(d, "trt", "GetVideoEncoderConfigurations", ns::media); });
}

std::string getOptions(std::string_view token) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = addElement(d, "trt", "GetVideoEncoderConfigurationOptions", ns::media);
    addChild(e, "trt:ConfigurationToken", token);
  });
}

// The request carries the full configuration, not just the differences: changing only the frame
// rate still sends the name, size, quality and multicast that were read. Elements follow the order
// of the ONVIF schema, so new ones must go in at their schema position.
std::string setConfiguration(const EncoderConfig& original, const EncoderChanges& changes) {
  const EncoderConfig c = original.withChanges(changes);
  return xmlFragment([&](pugi::xml_node d) {
    auto root = addElement(d, "trt", "SetVideoEncoderConfiguration", ns::media);
    root.append_attribute("xmlns:tt") = ns::schema;
    auto conf = addChild(root, "trt:Configuration");
    conf.append_attribute("token") = c.token.c_str();
    addChild(conf, "tt:Name", c.name);
    addChild(conf, "tt:UseCount", std::to_string(c.useCount));
    addChild(conf, "tt:Encoding", c.encoding);
    auto res = addChild(conf, "tt:Resolution");
    addChild(res, "tt:Width", std::to_string(c.width));
    addChild(res, "tt:Height", std::to_string(c.height));
    addText(conf, "tt:Quality", c.quality);
    // The group is written only when it will have content, so a camera that reported no rate
    // control isn't sent an empty element. A requested frame rate is enough to create it.
    if (c.frameRateLimit || c.encodingInterval || c.bitrateLimit) {
      auto rate = addChild(conf, "tt:RateControl");
      addNumber(rate, "tt:FrameRateLimit", c.frameRateLimit);
      addNumber(rate, "tt:EncodingInterval", c.encodingInterval);
      addNumber(rate, "tt:BitrateLimit", c.bitrateLimit);
    }
    // Only H.264 has a codec block the hub writes; an H.265 configuration gets none.
    if (text::contains(c.encoding, "264") && (c.govLength || c.h264Profile)) {
      auto h264 = addChild(conf, "tt:H264");
      addNumber(h264, "tt:GovLength", c.govLength);
      addText(h264, "tt:H264Profile", c.h264Profile);
    }
    if (c.multicast) {
      auto m = addChild(conf, "tt:Multicast");
      auto address = addChild(m, "tt:Address");
      addChild(address, "tt:Type", c.multicast->type);
      addText(address, "tt:IPv4Address", c.multicast->ipv4Address);
      addChild(m, "tt:Port", std::to_string(c.multicast->port));
      addChild(m, "tt:TTL", std::to_string(c.multicast->ttl));
      addChild(m, "tt:AutoStart", c.multicast->autoStart ? "true" : "false");
    }
    addText(conf, "tt:SessionTimeout", c.sessionTimeout);
    // Asks the camera to keep the setting over a restart.
    addChild(root, "trt:ForcePersistence", "true");
  });
}

std::vector<EncoderConfig> readConfigurations(const pugi::xml_node& answer) {
  std::vector<EncoderConfig> out;
  std::vector<pugi::xml_node> stack;
  // Children are pushed last to first, so the stack hands them out in document order and the
  // result lists configurations as the camera did. The explicit stack also keeps deep XML from
  // using up the call stack.
  for (auto c = answer.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    if (xml::localName(n) == "configurations") {
      if (auto e = readConfiguration(n)) out.push_back(std::move(*e));
      // A match is not searched further, so nothing nested inside a configuration is taken for
      // another one.
      continue;
    }
    for (auto c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return out;
}

EncoderOptions readOptions(const pugi::xml_node& answer) {
  EncoderOptions out;
  const auto options = xml::find(answer, "options");
  if (!options) return out;
  // Only one codec block is read, the first present in the order H.264, MPEG-4, JPEG. With none of
  // them the options stay empty and encoderChoices uses its ladders.
  auto codec = xml::find(options, "h264");
  if (!codec) codec = xml::find(options, "mpeg4");
  if (!codec) codec = xml::find(options, "jpeg");
  if (!codec) return out;
  std::set<std::pair<int, int>> seen;
  for (const auto& r : codec.children()) {
    if (r.type() != pugi::node_element || xml::localName(r) != "resolutionsavailable") continue;
    const auto w = integerOf(r, "width"), h = integerOf(r, "height");
    // insert reports whether the pair is new, so a size listed twice is kept once.
    if (w && h && seen.insert({*w, *h}).second) out.resolutions.push_back({*w, *h});
  }
  largestFirst(out.resolutions);
  const auto range = xml::find(codec, "frameraterange");
  const auto min = integerOf(range, "min"), max = integerOf(range, "max");
  // A range with a missing end or a maximum below its minimum is ignored, leaving the rate list
  // empty.
  if (min && max && *max >= *min) {
    for (int f : kFrameRateSteps) {
      if (f >= *min && f <= *max) out.frameRates.push_back(f);
    }
    // The camera's maximum is offered even when it isn't a usual step: a range of 1 to 12 gives 1,
    // 5, 10, 12. It is never below the steps already added, so the list stays ascending.
    if (std::find(out.frameRates.begin(), out.frameRates.end(), *max) == out.frameRates.end()) {
      out.frameRates.push_back(*max);
    }
  }
  const auto gov = xml::find(codec, "govlengthrange");
  const auto gmin = integerOf(gov, "min"), gmax = integerOf(gov, "max");
  if (gmin && gmax && *gmax >= *gmin) out.govLengthRange = std::pair{*gmin, *gmax};
  return out;
}

void largestFirst(std::vector<EncoderConfig>& configs) {
  // A stable sort keeps entries of equal area in the order the camera gave them.
  std::stable_sort(configs.begin(), configs.end(), [](const EncoderConfig& a, const EncoderConfig& b) {
    return area({a.width, a.height}) > area({b.width, b.height});
  });
}

void largestFirst(std::vector<Resolution>& resolutions) {
  std::stable_sort(resolutions.begin(), resolutions.end(),
                   [](const Resolution& a, const Resolution& b) { return area(a) > area(b); });
}

}  // namespace EncoderSoap

EncoderChoices encoderChoices(const EncoderConfig& config, const std::optional<EncoderOptions>& options) {
  EncoderChoices out;
  std::vector<Resolution> sizes;
  if (options && !options->resolutions.empty())
    sizes = options->resolutions;
  else
    sizes.assign(std::begin(kResolutionLadder), std::end(kResolutionLadder));
  // The current size is always offered, even if the camera's options leave it out, so the present
  // setting can be shown as one of the choices. The loop below removes the duplicate when it was
  // listed.
  sizes.push_back({config.width, config.height});
  for (const auto& r : sizes) {
    if (std::find(out.resolutions.begin(), out.resolutions.end(), r) == out.resolutions.end()) {
      out.resolutions.push_back(r);
    }
  }
  EncoderSoap::largestFirst(out.resolutions);

  // The set both sorts the rates and drops duplicates, so adding the current rate needs no check.
  std::set<int> rates;
  if (options && !options->frameRates.empty())
    rates.insert(options->frameRates.begin(), options->frameRates.end());
  else
    rates.insert(std::begin(kFrameRateLadder), std::end(kFrameRateLadder));
  if (config.frameRateLimit) rates.insert(*config.frameRateLimit);
  out.frameRates.assign(rates.begin(), rates.end());

  std::set<int> govs;
  // The current length goes in without a range test, while ladder values must fit the camera's
  // range if it gave one. With 12 set and a range of 20 to 60 the list is 12, 20, 25, 30, 50, 60.
  if (config.govLength) govs.insert(*config.govLength);
  const auto range = options ? options->govLengthRange : std::nullopt;
  for (int g : kGovLadder) {
    if (!range || (g >= range->first && g <= range->second)) govs.insert(g);
  }
  out.govLengths.assign(govs.begin(), govs.end());
  return out;
}

}  // namespace nv
