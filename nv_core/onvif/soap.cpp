#include "nv_core/onvif/soap.h"

#include "nv_core/errors/app_error.h"
#include "nv_core/text/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <ctime>
#include <sstream>

namespace nv {
namespace {

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

std::string serialise(const pugi::xml_node& node, unsigned flags) {
  StringWriter w;
  node.print(w, "", flags, pugi::encoding_utf8);
  return std::move(w.out);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

constexpr unsigned kRaw = pugi::format_raw | pugi::format_no_declaration;

// A document holding the declaration and an s:Envelope; returns the envelope.
pugi::xml_node startEnvelope(pugi::xml_document& doc) {
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto env = doc.append_child("s:Envelope");
  env.append_attribute("xmlns:s") = ns::soap12;
  return env;
}

std::string finishEnvelope(pugi::xml_document& doc, pugi::xml_node env, std::string_view bodyFragment) {
  auto body = env.append_child("s:Body");
  if (!bodyFragment.empty()) {
    const auto r =
        body.append_buffer(bodyFragment.data(), bodyFragment.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) throw FormatError(std::string("SOAP body fragment is not XML: ") + r.description());
  }
  return serialise(doc, pugi::format_raw);
}

}  // namespace

std::string xmlFragment(const std::function<void(pugi::xml_node)>& build) {
  pugi::xml_document doc;
  build(doc);
  return serialise(doc, kRaw);
}

pugi::xml_node addElement(pugi::xml_node parent, std::string_view prefix, std::string_view name, const char* uri) {
  const std::string p(prefix);
  auto e = parent.append_child((p + ":" + std::string(name)).c_str());
  e.append_attribute(("xmlns:" + p).c_str()) = uri;
  return e;
}

pugi::xml_node addChild(pugi::xml_node parent, std::string_view qualifiedName, std::string_view text) {
  auto e = parent.append_child(std::string(qualifiedName).c_str());
  if (!text.empty()) e.text().set(std::string(text).c_str());
  return e;
}

std::string plainSoapEnvelope(std::string_view bodyFragment) {
  pugi::xml_document doc;
  auto env = startEnvelope(doc);
  return finishEnvelope(doc, env, bodyFragment);
}

std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string input;
  input.append(nonce).append(created).append(password);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha1(), nullptr);
  return base64(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string soapTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string signedSoapEnvelopeAt(std::string_view bodyFragment, std::chrono::system_clock::time_point createdAt,
                                 std::string_view nonce, std::string_view password, std::string_view username) {
  if (username.empty()) return plainSoapEnvelope(bodyFragment);
  const std::string created = soapTime(createdAt);
  pugi::xml_document doc;
  auto env = startEnvelope(doc);
  auto header = env.append_child("s:Header");
  auto security = addElement(header, "wsse", "Security", ns::wsse);
  security.append_attribute("xmlns:wsu") = ns::wsu;
  security.append_attribute("s:mustUnderstand") = "1";
  auto token = security.append_child("wsse:UsernameToken");
  addChild(token, "wsse:Username", username);
  auto pass = addChild(token, "wsse:Password", passwordDigest(nonce, created, password));
  pass.append_attribute("Type") =
      "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
  auto n = addChild(token, "wsse:Nonce", base64(nonce));
  n.append_attribute("EncodingType") =
      "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
  addChild(token, "wsu:Created", created);
  return finishEnvelope(doc, env, bodyFragment);
}

std::string signedSoapEnvelope(std::string_view bodyFragment, std::chrono::seconds offset, std::string_view password,
                               std::string_view username) {
  std::array<unsigned char, 16> nonce{};
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  return signedSoapEnvelopeAt(bodyFragment, std::chrono::system_clock::now() + offset,
                              std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()), password,
                              username);
}

pugi::xml_node SoapAnswer::payload() const {
  return body.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
}

SoapAnswer parseSoapAnswer(std::string_view text) {
  if (text.size() > kSoapAnswerLimit) throw FormatError("the answer is larger than 1 MiB");
  SoapAnswer a;
  a.doc = std::make_shared<pugi::xml_document>();
  // No DTD processing: pugixml never expands entities beyond the five predefined ones, and a DOCTYPE is skipped.
  const auto r =
      a.doc->load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!r) throw FormatError(std::string("the answer is not XML (") + r.description() + ")");
  a.envelope = a.doc->document_element();
  if (xml::localName(a.envelope) != "envelope") throw FormatError("the answer is not a SOAP envelope");
  a.body = xml::child(a.envelope, "body");
  if (!a.body) throw FormatError("the answer has no SOAP body");
  return a;
}

std::optional<std::string> soapFaultText(const SoapAnswer& answer) {
  const auto faults = xml::descendants(answer.body, "fault");
  if (faults.empty()) return std::nullopt;
  const auto fault = faults.front();
  std::vector<std::string> parts;
  for (const char* name : {"value", "faultcode"}) {
    for (const auto& n : xml::descendants(fault, name)) {
      if (auto t = xml::text(n)) parts.push_back(text::cut(*t, kCameraWordsLimit));
    }
  }
  for (const char* name : {"text", "faultstring"}) {
    for (const auto& n : xml::descendants(fault, name)) {
      if (auto t = xml::text(n)) parts.push_back(text::cut(*t, kCameraWordsLimit));
    }
  }
  if (parts.empty()) return "SOAP fault";
  std::string out;
  for (const auto& p : parts) {
    out += (out.empty() ? "" : " / ") + p;
    if (out.size() > kFaultTextLimit) break;
  }
  return text::cut(out, kFaultTextLimit);
}

namespace xml {

std::string localName(std::string_view qualified) {
  const auto colon = qualified.rfind(':');
  return text::lower(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
}

std::string localName(const pugi::xml_node& node) { return localName(std::string_view(node.name())); }

pugi::xml_node child(const pugi::xml_node& node, std::string_view lowerName) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c) == lowerName) return c;
  }
  return {};
}

pugi::xml_node find(const pugi::xml_node& node, std::string_view lowerName) {
  std::vector<pugi::xml_node> stack{node};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (const auto own = child(n, lowerName)) return own;
    for (auto c = n.last_child(); c; c = c.previous_sibling()) {
      if (c.type() == pugi::node_element) stack.push_back(c);
    }
  }
  return {};
}

std::optional<int> integer(std::optional<std::string> t) {
  if (!t) return std::nullopt;
  const auto digits = text::trim(*t);
  int v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::vector<pugi::xml_node> descendants(const pugi::xml_node& node, std::string_view lowerName) {
  std::vector<pugi::xml_node> out;
  // An explicit stack: answers come from outside and may nest deeply.
  std::vector<pugi::xml_node> stack;
  for (auto c = node.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  while (!stack.empty()) {
    auto n = stack.back();
    stack.pop_back();
    if (n.type() != pugi::node_element) continue;
    if (localName(n) == lowerName) out.push_back(n);
    for (auto c = n.last_child(); c; c = c.previous_sibling()) stack.push_back(c);
  }
  return out;
}

std::optional<std::string> text(const pugi::xml_node& node) {
  if (!node) return std::nullopt;
  const auto t = text::trim(node.text().get());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> tokenAttribute(const pugi::xml_node& node) {
  for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string name = text::lower(a.name());
    if (!name.empty() && (name[0] == '@' || name[0] == '_')) name.erase(0, 1);
    if (localName(name) != "token") continue;
    const auto v = text::trim(a.value());
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::string namespaceOf(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  const std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (auto n = node; n; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return {};
}

bool is(const pugi::xml_node& node, const char* uri, std::string_view name) {
  if (!node || node.type() != pugi::node_element) return false;
  const std::string_view qualified = node.name();
  const auto colon = qualified.find(':');
  const auto local = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
  return local == name && namespaceOf(node) == uri;
}

pugi::xml_node strictChild(const pugi::xml_node& node, const char* uri, std::string_view name) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (is(c, uri, name)) return c;
  }
  return {};
}

std::vector<pugi::xml_node> strictChildren(const pugi::xml_node& node, const char* uri, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (is(c, uri, name)) out.push_back(c);
  }
  return out;
}

}  // namespace xml
}  // namespace nv
