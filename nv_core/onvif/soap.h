#pragma once

// The SOAP 1.2 layer of the ONVIF client: envelopes written with pugixml (never by pasting text), the
// WS-Security UsernameToken digest, answers read with a size cap, SOAP faults, and the node helpers the
// readers share. The lenient helpers compare local names, so any namespace prefix works; the strict ones
// resolve prefixes to namespaces as the ONVIF schema requires.

#include "nv_core/text/text.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

namespace ns {
inline constexpr const char* soap12 = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* device = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char* media = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char* media2 = "http://www.onvif.org/ver20/media/wsdl";
inline constexpr const char* schema = "http://www.onvif.org/ver10/schema";
inline constexpr const char* imaging = "http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr const char* ptz = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr const char* events = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr const char* recording = "http://www.onvif.org/ver10/recording/wsdl";
inline constexpr const char* replay = "http://www.onvif.org/ver10/replay/wsdl";
inline constexpr const char* search = "http://www.onvif.org/ver10/search/wsdl";
inline constexpr const char* wsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char* wsu = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
}  // namespace ns

// Answers larger than this are refused unread.
inline constexpr std::size_t kSoapAnswerLimit = 1 << 20;
// What the hub keeps of a whole fault text (each part is cut to kCameraWordsLimit): an answer may be up to
// 1 MiB, a log line or a reply should not.
inline constexpr std::size_t kFaultTextLimit = 600;

// An XML fragment (no declaration) built on an empty document node.
std::string xmlFragment(const std::function<void(pugi::xml_node)>& build);

// An element `prefix:name` declaring xmlns:prefix = uri, appended to `parent`.
pugi::xml_node addElement(pugi::xml_node parent, std::string_view prefix, std::string_view name, const char* uri);
pugi::xml_node addChild(pugi::xml_node parent, std::string_view qualifiedName, std::string_view text = {});

// A SOAP 1.2 envelope without header: declaration, s:Envelope, s:Body holding the body fragment.
std::string plainSoapEnvelope(std::string_view bodyFragment);

// The WS-Security UsernameToken digest: base64(SHA-1(nonce + created + password)).
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);

// "2026-12-15T08:30:00Z"
std::string soapTime(std::chrono::system_clock::time_point t);

// A SOAP 1.2 envelope whose header carries a UsernameToken with a password digest created at the hub's clock
// shifted by `offset` (the camera's clock minus the hub's). An empty user name gives the plain envelope.
std::string signedSoapEnvelope(std::string_view bodyFragment, std::chrono::seconds offset, std::string_view password,
                               std::string_view username);
// The same with the nonce bytes and the time given, for tests.
std::string signedSoapEnvelopeAt(std::string_view bodyFragment, std::chrono::system_clock::time_point created,
                                 std::string_view nonce, std::string_view password, std::string_view username);

// A parsed answer. Throws FormatError for text that is not XML or has no SOAP body.
struct SoapAnswer {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node envelope;
  pugi::xml_node body;             // the Body element
  pugi::xml_node payload() const;  // the first element inside the Body
};
SoapAnswer parseSoapAnswer(std::string_view text);

// The fault's codes, then its reason texts, joined by " / " (each part and the whole cut to the limits above);
// "SOAP fault" for a fault without any; none when the answer holds no Fault.
std::optional<std::string> soapFaultText(const SoapAnswer& answer);

namespace xml {

// Lower case, without the namespace prefix.
std::string localName(const pugi::xml_node& node);
std::string localName(std::string_view qualified);
// The first child element whose local name (case-insensitive) equals `lowerName`.
pugi::xml_node child(const pugi::xml_node& node, std::string_view lowerName);
// Every element under `node` (depth-first, document order) whose local name equals `lowerName`.
std::vector<pugi::xml_node> descendants(const pugi::xml_node& node, std::string_view lowerName);
// The first element named `lowerName` (local name, any case) among the node's own children, else the first found
// the same way under each child in turn, depth first: the lenient readers' "find".
pugi::xml_node find(const pugi::xml_node& node, std::string_view lowerName);
// A decimal integer, white space around it allowed ("25.0" is none); none also past the int range.
std::optional<int> integer(std::optional<std::string> text);
// The trimmed text of an element: its own text, none when blank.
std::optional<std::string> text(const pugi::xml_node& node);
// The token attribute, any prefix, trimmed; none when missing or blank.
std::optional<std::string> tokenAttribute(const pugi::xml_node& node);

// The namespace an element's prefix is bound to, looking up through its ancestors.
std::string namespaceOf(const pugi::xml_node& node);
bool is(const pugi::xml_node& node, const char* uri, std::string_view name);
// The first child element with this namespace and exact local name.
pugi::xml_node strictChild(const pugi::xml_node& node, const char* uri, std::string_view name);
std::vector<pugi::xml_node> strictChildren(const pugi::xml_node& node, const char* uri, std::string_view name);

}  // namespace xml

}  // namespace nv
