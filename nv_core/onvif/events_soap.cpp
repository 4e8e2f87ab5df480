#include "nv_core/onvif/events_soap.h"

#include "nv_core/models/iso_time.h"
#include "nv_core/onvif/soap.h"
#include "nv_core/text/text.h"

#include <functional>
#include <vector>

namespace nv::EventsSoap {
namespace {

// Each body declares its namespace as the default one, without prefixes.
std::string defaultNamespaced(const char* uri, const char* name, const std::function<void(pugi::xml_node)>& fill = {}) {
  return xmlFragment([&](pugi::xml_node d) {
    auto e = d.append_child(name);
    e.append_attribute("xmlns") = uri;
    if (fill) fill(e);
  });
}

void walk(const pugi::xml_node& node, const std::function<bool(const pugi::xml_node&)>& visit) {
  // Depth first, document order; `visit` answers false to stop.
  std::vector<pugi::xml_node> stack;
  for (auto c = node.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    if (!visit(n)) return;
    for (auto c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
}

std::string_view attributeLocal(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string> attributeByLocalName(const pugi::xml_node& n, std::string_view local) {
  for (const auto& a : n.attributes()) {
    if (attributeLocal(a.name()) == local) return std::string(a.value());
  }
  return std::nullopt;
}

// The state one notification gives: items are elements with Name and Value attributes (any prefix).
std::optional<bool> notificationState(const pugi::xml_node& notification) {
  std::optional<bool> state;
  std::vector<pugi::xml_node> stack{notification};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    const auto name = attributeByLocalName(n, "Name");
    const auto value = attributeByLocalName(n, "Value");
    if (name && value && (*value == "true" || *value == "false")) {
      const std::string lowered = text::lower(*name);
      if (text::contains(lowered, "state") || isMotionTopic(lowered)) {
        state = *value == "true";
        continue;  // a deciding item: its children are not searched
      }
      if (!state) state = *value == "true";
    }
    for (auto c = n.last_child(); c; c = c.previous_sibling()) {
      if (c.type() == pugi::node_element) stack.push_back(c);
    }
  }
  return state;
}

}  // namespace

std::string createPullPointSubscription(std::string_view initialTerminationTime) {
  return defaultNamespaced(ns::events, "CreatePullPointSubscription",
                           [&](pugi::xml_node e) { addChild(e, "InitialTerminationTime", initialTerminationTime); });
}

std::string pullMessages(std::chrono::seconds timeout) {
  return defaultNamespaced(ns::events, "PullMessages", [&](pugi::xml_node e) {
    addChild(e, "Timeout", "PT" + std::to_string(timeout.count()) + "S");
    addChild(e, "MessageLimit", "20");
  });
}

std::string unsubscribe() { return defaultNamespaced(ns::wsnBase, "Unsubscribe"); }

std::optional<std::chrono::milliseconds> grantedDuration(const pugi::xml_node& answer) {
  std::optional<UtcTime> current, termination;
  walk(answer, [&](const pugi::xml_node& n) {
    const std::string name = xml::localName(n);
    const bool isCurrent = name.ends_with("currenttime"), isTermination = name.ends_with("terminationtime");
    if (isCurrent || isTermination) {
      if (const auto t = xml::text(n)) {
        if (const auto parsed = parseIsoTime(*t)) (isCurrent ? current : termination) = *parsed;
      }
    }
    return true;
  });
  if (!current || !termination || *termination <= *current) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*termination - *current);
}

std::optional<std::string> subscriptionAddress(const pugi::xml_node& answer) {
  std::optional<std::string> found;
  walk(answer, [&](const pugi::xml_node& n) {
    if (!xml::localName(n).ends_with("address")) return true;
    if (const auto t = xml::text(n); t && text::startsWith(*t, "http")) found = *t;
    return !found;
  });
  return found;
}

bool isMotionTopic(std::string_view t) {
  const std::string lowered = text::lower(t);
  for (const auto word : kMotionTopicWords) {
    if (text::contains(lowered, word)) return true;
  }
  return false;
}

std::optional<bool> motionState(const pugi::xml_node& answer) {
  std::optional<bool> state;
  walk(answer, [&](const pugi::xml_node& n) {
    for (const auto& c : n.children()) {
      if (c.type() != pugi::node_element || attributeLocal(c.name()) != "Topic") continue;
      const auto topic = xml::text(c);
      if (topic && isMotionTopic(*topic)) {
        if (const auto s = notificationState(n)) state = s;
      }
      break;
    }
    return true;
  });
  return state;
}

}  // namespace nv::EventsSoap
