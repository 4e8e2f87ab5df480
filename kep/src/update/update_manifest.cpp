/*
 * Turns the feed's signed text into an `UpdateManifest` and decides which of its contents the hub
 * may act on. `verify` splits the text, checks the header, proves the signature and only then
 * reads the payload; a failure at any step gives none, so no half-read manifest gets out. The
 * version, platform, URL and name rules are free functions without shared state, which the update
 * service applies before it downloads. Comparing versions and naming files both rest on
 * `parseVersion`, so a change there moves both.
 */
#include "update/update_manifest.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <set>

#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "nv_core/pair/base64.h"
#include "nv_core/text/text.h"

namespace kep {

using Json = nlohmann::ordered_json;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string lower(std::string_view s) { return nv::text::lower(s); }

std::string_view trimmed(std::string_view s) { return nv::text::trim(s); }

// base64url with or without its padding.
std::optional<std::string> urlDecode(std::string_view part) {
  if (part.empty()) return std::nullopt;
  return nv::decodeBase64(part, nv::Base64Alphabet::url);
}

// A signed text means one thing only: an object that names a key twice (which the parser would settle by
// keeping the last) is no manifest.
std::optional<Json> jsonObject(std::string_view part) {
  auto bytes = urlDecode(part);
  if (!bytes) return std::nullopt;
  // A stack with one set of keys per object still open: {"a":1,"b":{"a":2}} passes because the
  // inner "a" goes into its own set, while {"a":1,"a":2} fails at the second insert.
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Json::parse_event_t::key && !open.empty()) {
      if (!open.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  Json j = Json::parse(*bytes, watch, false);
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool ed25519Verifies(std::span<const std::uint8_t> key, std::string_view message, std::string_view signature) {
  // Ed25519 keys are 32 bytes and signatures 64; an empty authority key ends here too, so nothing
  // verifies without one.
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, PkeyFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so the digest argument stays null and the message goes through the
  // one-shot call instead of in pieces.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<UpdateArtifact> UpdateArtifact::fromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto url = j.find("url");
  auto sha = j.find("sha256");
  if (url == j.end() || !url->is_string() || sha == j.end() || !sha->is_string()) return std::nullopt;
  UpdateArtifact a;
  a.url = url->get<std::string>();
  // `stage` compares this as text with the lower-case hex of the download, so upper-case digits
  // must be folded here.
  a.sha256 = lower(sha->get<std::string>());
  if (auto b = j.find("bytes"); b != j.end()) {
    // A fraction such as 12.0 is refused. Zero and negative numbers pass and are later treated as
    // no signed length.
    if (!b->is_number_integer()) return std::nullopt;
    a.bytes = b->get<std::int64_t>();
  }
  if (auto k = j.find("kind"); k != j.end()) {
    if (!k->is_string()) return std::nullopt;
    a.kind = k->get<std::string>();
  }
  return a;
}

Json UpdateArtifact::toJson() const { return Json{{"url", url}, {"sha256", sha256}, {"bytes", bytes}, {"kind", kind}}; }

std::optional<UpdateManifest> UpdateManifest::verify(std::string_view text, std::span<const std::uint8_t> key) {
  text = trimmed(text);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto header = jsonObject(parts[0]);
  if (!header) return std::nullopt;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "EdDSA") return std::nullopt;
  // Extensions the header says must be understood: the hub understands none.
  if (header->contains("crit")) return std::nullopt;
  auto signature = urlDecode(parts[2]);
  // The signature covers the encoded text, not the decoded JSON: for "ab.cde.f" that is the first
  // 2 + 1 + 3 = 6 characters, "ab.cde".
  const std::string_view signedText = text.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!signature || !ed25519Verifies(key, signedText, *signature)) return std::nullopt;

  auto payload = jsonObject(parts[1]);
  if (!payload) return std::nullopt;
  UpdateManifest m;
  auto version = payload->find("version");
  if (version == payload->end() || !version->is_string()) return std::nullopt;
  m.version = version->get<std::string>();
  if (auto notes = payload->find("notes"); notes != payload->end()) {
    if (!notes->is_string()) return std::nullopt;
    m.notes = notes->get<std::string>();
  }
  if (auto published = payload->find("publishedAt"); published != payload->end() && !published->is_string())
    return std::nullopt;
  if (auto artifacts = payload->find("artifacts"); artifacts != payload->end()) {
    if (!artifacts->is_object()) return std::nullopt;
    for (auto& [platform, value] : artifacts->items()) {
      auto artifact = UpdateArtifact::fromJson(value);
      if (!artifact) return std::nullopt;
      m.artifacts.emplace_back(platform, std::move(*artifact));
    }
  }
  return m;
}

// The pointer leads into `artifacts` and dies with the manifest, so a caller that suspends must
// copy the artifact first, as `stage` does.
const UpdateArtifact* UpdateManifest::artifactFor(std::string_view platform) const {
  for (const auto& [key, artifact] : artifacts)
    if (key == platform) return &artifact;
  return nullptr;
}

std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view text) {
  text = trimmed(text);
  std::array<std::uint64_t, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    auto part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    // Digits beyond 64 bits give an out-of-range error here and so no version.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

bool isNewerThan(std::string_view candidate, std::string_view running) {
  auto c = parseVersion(candidate), r = parseVersion(running);
  if (!c || !r) return false;
  // Arrays compare from the left as numbers: 0.13.0 is above 0.12.6, and 0.9.9 is below it because
  // 9 < 12. Equal versions are not newer.
  return *c > *r;
}

bool isNewerThanRunning(std::string_view candidate) { return isNewerThan(candidate, "0.12.6"); }

std::string platformKey(std::string_view description) {
  const std::string d = lower(description);
  // Must come before the plain "arm" test, which "arm64" would also pass.
  if (d.find("arm64") != std::string::npos || d.find("aarch64") != std::string::npos) return "linux-arm64";
  if (d.find("arm") != std::string::npos) return "linux-arm";
  return "linux-x64";
}

std::string platformKey() {
  struct utsname u {};
  if (::uname(&u) != 0) return platformKey("");
  return platformKey(u.machine);
}

std::string artifactKind(std::string_view platform) { return platform.starts_with("windows") ? "msi" : "deb"; }

bool artifactUrlFits(std::string_view url, std::string_view kind) {
  std::string path(url);
  // Taking the path drops query and fragment, so "/a/hub.deb?x=1" is judged by "hub.deb". A text
  // that does not parse is judged whole.
  if (auto parsed = boost::urls::parse_uri_reference(url)) path = std::string(parsed->path());
  std::string last;
  std::size_t end = path.size();
  // Walks back over trailing slashes to the last segment that is not empty: "/a/b/" yields nothing
  // after its final slash, then "b".
  while (end > 0) {
    auto slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) {
      last = lower(std::string_view(path).substr(start, end - start));
      break;
    }
    if (slash == std::string::npos) break;
    end = slash;
  }
  // Names without a dot, such as the number that ends a release asset's address, say nothing about
  // the kind and pass.
  if (last.find('.') == std::string::npos) return true;
  return last.ends_with("." + lower(kind));
}

// `parseVersion` trims and would accept " 1.2.3"; the comparison refuses it, so that the text can
// go into the file name as it stands.
bool nameableVersion(std::string_view version) { return parseVersion(version) && trimmed(version) == version; }

bool nameableKind(std::string_view kind) {
  return !kind.empty() && kind.size() <= 16 &&
         std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace kep
