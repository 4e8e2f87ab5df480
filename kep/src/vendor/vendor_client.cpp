/*
 * Supplies what the camera clients share: building request URLs, answering HTTP Digest challenges,
 * filling text templates and reading typed settings from a JSON profile. A Digest answer is parsed
 * from the challenge, hashed step by step through hexDigest and assembled with quotedValue. The
 * typed profile readers all find their member through profile::at, which treats absent and null
 * alike, and a member of the wrong type ends in a VendorControlRefused that names the key. The
 * free functions keep no state between calls, so only their arguments decide the result.
 */
#include "vendor/vendor_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "cameras/vendor_lockout.h"
#include "nv_core/library/camera_db.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/text/text.h"
#include "nv_core/rtsp/rtsp_answer.h"

namespace kep {

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string hexDigest(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first, in lowercase. The case matters because digestAnswer feeds this text into
    // further hashes: byte 0xAF must become "af".
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

std::string quotedValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // Quotes and backslashes get a backslash in front, so a user name such as a"b cannot end the
    // quoted header value early.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// The base class is initialised first, so the message reads what before it is moved into what_.
VendorClientClosed::VendorClientClosed(std::string what, bool afterWrite)
    : std::runtime_error("the session with the camera was let go before " + what + " was sent" +
                         (afterWrite ? ", after a write had gone out" : "")),
      what_(std::move(what)),
      afterWrite_(afterWrite) {}

std::string SpotlightState::text() const {
  return "Spotlight(on: " + (on ? boolText(*on) : std::string("null")) + ", mode: " + mode.value_or("-") +
         ", brightness: " + (brightness ? std::to_string(*brightness) : std::string("-")) + ")";
}

std::string MicrophoneState::text() const { return "Microphone(on: " + boolText(on) + ", semantic: " + semantic + ")"; }

boost::asio::awaitable<std::optional<OsdNameState>> VendorControlClient::readOsdName() { co_return std::nullopt; }

boost::asio::awaitable<void> VendorControlClient::writeOsdName(std::string, std::optional<nv::OsdCorner>) {
  throw VendorUnsupported("no OSD door in this family profile");
  // Never reached, but it makes this function a coroutine, so the exception surfaces when the
  // result is awaited and not at the call itself.
  co_return;
}

bool isCameraPath(std::string_view path) {
  // The empty check must come first, as front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos || path.find('@') != std::string_view::npos) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
    // taken for control characters; as it is, UTF-8 text passes.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string profileGapMessage(std::string_view name, std::string_view kind) {
  return "the profile carries no \"" + std::string(name) + "\" " + std::string(kind) +
         "; see data/vendor-controls.json";
}

std::string VendorControlClient::urlFor(std::string_view path, std::string_view name) const {
  // A path that fails the check gives the same refusal as a missing endpoint, so an empty path
  // needs no check of its own.
  if (!isCameraPath(path)) throw VendorControlRefused(std::string(name), profileGapMessage(name));
  return "http://" + nv::urlHost(host_) + std::string(path);
}

bool isDigestChallenge(std::string_view v) { return nv::text::contains(nv::text::lower(v), "digest"); }

std::string digestRealm(std::string_view v) {
  // realm="([^"]*)", case-insensitive.
  const std::string low = nv::text::lower(v);
  // The search runs on the lowered copy but the value is cut from v, which keeps the realm's own
  // case. Lowering must therefore leave every byte at its offset.
  const auto at = low.find("realm=\"");
  if (at == std::string::npos) return "";
  const auto start = at + 7;
  const auto end = v.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(v.substr(start, end - start));
}

std::optional<std::string> digestAnswer(std::string_view challengeText, std::string_view username,
                                        std::string_view password, std::string_view method, std::string_view uri,
                                        std::string_view cnonce) {
  // The reader takes a whole header line, while the argument is only its value, so the name is put
  // back in front.
  const auto challenge = nv::readDigestChallenge("WWW-Authenticate: " + std::string(challengeText));
  if (!challenge) return std::nullopt;
  auto value = [&](const char* k) {
    auto it = challenge->find(k);
    return it == challenge->end() ? std::string() : it->second;
  };
  const std::string realm = value("realm"), nonce = value("nonce");
  const auto algorithmIt = challenge->find("algorithm");
  // A challenge without an algorithm means MD5. The uppercase form serves comparison only; the
  // header below repeats the camera's spelling.
  const std::string algorithm = nv::text::upper(algorithmIt == challenge->end() ? "MD5" : algorithmIt->second);
  const EVP_MD* md = nullptr;
  bool session = false;
  if (algorithm == "MD5" || algorithm == "MD5-SESS") md = EVP_md5();
  if (algorithm == "SHA-256" || algorithm == "SHA-256-SESS") md = EVP_sha256();
  // The length test keeps the subtraction from wrapping on short names: "MD5" has 3 characters,
  // "MD5-SESS" has 8 and its last five are compared.
  session = algorithm.size() > 5 && algorithm.substr(algorithm.size() - 5) == "-SESS";
  if (!md) return std::nullopt;

  bool qopOffered = challenge->contains("qop");
  bool qopAuth = false;
  {
    const std::string qop = value("qop");
    std::size_t start = 0;
    // For "auth,auth-int" the parts start at 0 and 5, then start becomes 14, past the length of
    // 13, and the loop ends. Whole parts are compared, so auth-int is not mistaken for auth.
    while (start <= qop.size()) {
      std::size_t comma = qop.find(',', start);
      if (comma == std::string::npos) comma = qop.size();
      if (nv::text::trim(std::string_view(qop).substr(start, comma - start)) == "auth") qopAuth = true;
      start = comma + 1;
    }
  }
  if (qopOffered && !qopAuth) return std::nullopt;  // only auth-int offered

  // The count always states the first use of a nonce, so an answer should serve one request and
  // the next needs a fresh challenge.
  const std::string nc = "00000001";
  std::string ha1 = hexDigest(md, std::string(username) + ":" + realm + ":" + std::string(password));
  if (session) ha1 = hexDigest(md, ha1 + ":" + nonce + ":" + std::string(cnonce));
  const std::string ha2 = hexDigest(md, std::string(method) + ":" + std::string(uri));
  // Without qop the older, shorter form applies, which leaves out the count, the client nonce and
  // the qop word.
  const std::string response =
      qopAuth ? hexDigest(md, ha1 + ":" + nonce + ":" + nc + ":" + std::string(cnonce) + ":auth:" + ha2)
              : hexDigest(md, ha1 + ":" + nonce + ":" + ha2);
  std::string out = "Digest username=" + quotedValue(username) + ", realm=" + quotedValue(realm) +
                    ", nonce=" + quotedValue(nonce) + ", uri=" + quotedValue(uri);
  if (algorithmIt != challenge->end()) out += ", algorithm=" + algorithmIt->second;
  if (qopAuth) out += ", qop=auth, nc=" + nc + ", cnonce=" + quotedValue(cnonce);
  out += ", response=" + quotedValue(response);
  if (challenge->contains("opaque")) out += ", opaque=" + quotedValue(value("opaque"));
  return out;
}

std::string fillTextTemplate(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Replacement is sequential, so a value containing a later key is expanded in turn: with A as
  // "[B]" and B as "1", "[A]" ends as "1".
  for (const auto& [key, value] : values) text = nv::text::replaceAll(std::move(text), "[" + key + "]", value);
  return text;
}

bool lampIsOn(std::string_view mode, const std::optional<std::string>& autoWord, std::string_view offWord) {
  // The off word is tested first and wins even if the auto word is the same. Automatic mode counts
  // as not on; without an auto word, every other mode counts as on.
  if (mode == offWord) return false;
  if (!autoWord) return true;
  return mode != *autoWord;
}

// ---- profile reading ----

namespace profile {

namespace {
[[noreturn]] void wrongType(std::string_view key, std::string_view type) {
  throw VendorControlRefused(std::string(key), "the profile's \"" + std::string(key) + "\" is not " +
                                                   std::string(type) + "; see data/vendor-controls.json");
}
}  // namespace

// Walks one object level per dot, so "osd_name.positions" takes two steps and a member whose own
// name holds a dot cannot be reached. The pointer leads into p and is valid only while p lives
// unchanged.
const nlohmann::json* at(const nlohmann::json& p, std::string_view key) {
  const nlohmann::json* node = &p;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string part(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // A non-object in the middle of the path counts as absent, not as a wrong type.
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end() || it->is_null()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

std::optional<std::string> text(const nlohmann::json& p, std::string_view key) {
  const auto* v = at(p, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key, "a text");
  return v->get<std::string>();
}

// Texts are returned bare because dump would wrap them in quotes; the number 3 becomes "3".
std::string jsonText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::optional<std::string> asText(const nlohmann::json& p, std::string_view key) {
  const auto* v = at(p, key);
  if (!v) return std::nullopt;
  return jsonText(*v);
}

// Absent stays distinct from false, so callers choose their own default.
std::optional<bool> boolean(const nlohmann::json& p, std::string_view key) {
  const auto* v = at(p, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(key, "a boolean");
  return v->get<bool>();
}

std::optional<double> number(const nlohmann::json& p, std::string_view key) {
  const auto* v = at(p, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) wrongType(key, "a number");
  return v->get<double>();
}

std::optional<std::vector<std::string>> texts(const nlohmann::json& p, std::string_view key) {
  const auto* v = at(p, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrongType(key, "a list of texts");
  std::vector<std::string> out;
  for (const auto& e : *v) {
    // One element of another type refuses the whole list. An empty array gives an empty list, not
    // none.
    if (!e.is_string()) wrongType(key, "a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace profile

}  // namespace kep
