// The signed manifest, the version and URL rules, and the update service over a fetch of the test's own (the
// real fetch with its redirects and limits meets the feed stand-in in test_update.py).

#include "update/update_service.h"

#include <sys/mman.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "../platform/scratch_dir.h"
#include "../run_on.h"
#include "nv_core/pair/base64.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using kep::testing::ScratchDir;

// Exercises the update code without a network, from signed text to files on disk. A key pair made
// per test signs JSON payloads into compact JWS texts, and the manifest tests hand these, or
// damaged ones, straight to the verifier. The service tests put such texts into a map of URL to
// body, which a fetch coroutine serves while recording what was asked. A fixture ties that map to
// a service with a scratch state folder and runs its coroutines to the end on one io_context. A
// stage works from the manifest an earlier check accepted, so tests check before they stage.
// Results are read from the status JSON, the recorded requests and the files in the updates
// folder.
std::string b64url(std::string_view bytes, bool pad = false) {
  return nv::encodeBase64(bytes, nv::Base64Alphabet::url, pad);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  // Room for two hex digits and the terminating zero. The %02x keeps leading zeros, so byte 10
  // becomes "0a" and the text is 64 characters long for any input.
  char buf[3];
  for (unsigned char b : md) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// An Ed25519 key of the test's own, and compact JWS texts signed with it.
class Authority {
 public:
  Authority() {
    // key_ is still null when keygen runs, which makes OpenSSL allocate the key. This object then
    // owns it until the destructor frees it.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    // The length is both input and output: it tells OpenSSL how much room there is and comes back
    // as the bytes written. A raw Ed25519 public key is 32 bytes.
    std::size_t len = 32;
    pub_.resize(32);
    EVP_PKEY_get_raw_public_key(key_, pub_.data(), &len);
  }
  ~Authority() { EVP_PKEY_free(key_); }
  // The object owns a raw key pointer, so a copy would free the same key a second time.
  Authority(const Authority&) = delete;
  const std::vector<std::uint8_t>& publicKey() const { return pub_; }

  std::string sign(std::string_view text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing; naming one makes the call
    // fail. For the same reason the whole text goes through the one-shot EVP_DigestSign instead of
    // update calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // The payload and header are signed in the order their keys were inserted, since Json is the
  // ordered variant. With pad set, all three parts carry their base64 padding.
  std::string jws(const Json& payload, const Json& header = {{"alg", "EdDSA"}}, bool pad = false) const {
    return jwsOf(header.dump(), payload.dump(), pad);
  }
  // Signed as written, so that a text can say what no JSON value can (a key twice).
  std::string jwsOf(const std::string& header, const std::string& payload, bool pad = false) const {
    // The signature covers the encoded text "header.payload", not the decoded JSON, so padding is
    // part of what is signed and cannot be added afterwards.
    const std::string signing = b64url(header, pad) + "." + b64url(payload, pad);
    return signing + "." + b64url(sign(signing), pad);
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::vector<std::uint8_t> pub_;
};

// The default hash and length suit tests that stop before a download is judged. A test that stages
// successfully must pass the real hash of its package.
Json payload(std::string version, std::string url = "http://feed.test/pkg/norvalight-hub_0.13.0.deb",
             std::string sha = "00", std::int64_t bytes = 0) {
  Json artifact = {{"url", url}, {"sha256", sha}};
  // Zero means that the manifest states no length at all, which is different from signing a length
  // of 0.
  if (bytes) artifact["bytes"] = bytes;
  // nlohmann reads a braced list of pairs that each start with a string as an object, so
  // {{"linux-x64", artifact}} becomes {"linux-x64": {...}}.
  return {{"version", version}, {"notes", "Faster"}, {"artifacts", {{"linux-x64", artifact}}}};
}

TEST(UpdateManifest, OnlyAnEdDsaSignatureOfTheAuthorityOverTheTextAsWrittenVerifies) {
  Authority authority, other;
  const auto& key = authority.publicKey();
  const std::string good = authority.jws(payload("0.13.0"));
  // Whitespace around the text must not matter, as a manifest served from a file tends to end in a
  // newline.
  auto m = UpdateManifest::verify("  " + good + "\n", key);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "0.13.0");
  EXPECT_EQ(m->notes, "Faster");
  ASSERT_NE(m->artifactFor("linux-x64"), nullptr);
  // The payload names no kind, so "deb" here is filled in by the verifier.
  EXPECT_EQ(m->artifactFor("linux-x64")->kind, "deb");
  EXPECT_TRUE(UpdateManifest::verify(authority.jws(payload("0.13.0"), {{"alg", "EdDSA"}}, true), key)) << "padded";

  const auto dot = good.find('.');
  std::string flipped = good;
  // Changes the fifth character of the payload part. Swapping between A and B guarantees a real
  // change and leaves a valid base64url character, so the signature has to catch it.
  flipped[dot + 5] = flipped[dot + 5] == 'A' ? 'B' : 'A';
  // The rows about header fields and payload content are signed with the right key over exactly
  // their own text, so a good signature alone cannot let them through. In the rows with a repeated
  // key the last value is the acceptable one: a parser that silently keeps the last would see
  // "EdDSA" or "0.13.0" and accept, so the repetition itself must be refused.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"another key", other.jws(payload("0.13.0"))},
      {"HS256", authority.jws(payload("0.13.0"), {{"alg", "HS256"}})},
      {"no alg", authority.jws(payload("0.13.0"), {{"typ", "JWT"}})},
      {"four parts", good + ".AAAA"},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"payload changed", flipped},
      {"not base64", "!!!." + good.substr(dot + 1)},
      {"version not text", authority.jws({{"version", 13}})},
      {"no version", authority.jws({{"notes", "x"}})},
      {"notes not text", authority.jws({{"version", "0.13.0"}, {"notes", 1}})},
      {"publishedAt not text", authority.jws({{"version", "0.13.0"}, {"publishedAt", 1}})},
      {"artifact without sha", authority.jws({{"version", "0.13.0"}, {"artifacts", {{"linux-x64", {{"url", "u"}}}}}})},
      {"bytes not integer",
       authority.jws(
           {{"version", "0.13.0"}, {"artifacts", {{"linux-x64", {{"url", "u"}, {"sha256", "aa"}, {"bytes", "9"}}}}}})},
      {"payload not an object", authority.jws(Json::array({1}))},
      {"crit in the header", authority.jws(payload("0.13.0"), {{"alg", "EdDSA"}, {"crit", {"b64"}}, {"b64", false}})},
      {"header key twice", authority.jwsOf(R"({"alg":"none","alg":"EdDSA"})", payload("0.13.0").dump())},
      {"version twice", authority.jwsOf(R"({"alg":"EdDSA"})", R"({"version":"0.12.0","version":"0.13.0"})")},
      {"artifact key twice",
       authority.jwsOf(R"({"alg":"EdDSA"})",
                       R"({"version":"0.13.0","artifacts":{"linux-x64":{"url":"http://a/x.deb","sha256":"aa",)"
                       R"("url":"http://b/x.deb"}}})")},
      {"empty", ""},
  };
  // The row's name goes into the message, because the loop goes on after a failure and several
  // rows may fail in one run.
  for (const auto& [why, text] : refused) EXPECT_FALSE(UpdateManifest::verify(text, key)) << why;
  // One byte short of an Ed25519 key. The text itself is good, so the refusal is due to the key
  // alone.
  EXPECT_FALSE(UpdateManifest::verify(good, std::vector<std::uint8_t>(31, 1))) << "a short key";
}

TEST(UpdateManifest, VersionsCompareAsNumbers) {
  // The running version is 0.12.6. Compared as text, "0.12.10" would sort before it, since '1'
  // comes before '6'; as numbers 10 is greater than 6. Anything that is not three plain numbers
  // counts as not newer, even where the first number is higher, as in "1.0.0-rc1". The row of
  // twenty nines does not fit in 64 bits and must be turned down instead of wrapping around to
  // some smaller number. Outer spaces are ignored.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.12.6", false},
      {"0.12.10", true},
      {"0.13.0", true},
      {" 0.13.0 ", true},
      {"1.0", false},
      {"1.0.0-rc1", false},
      {"0.12.5", false},
      {"0.12.6.1", false},
      {"v0.13.0", false},
      {"0..13", false},
      {"99999999999999999999.0.0", false},
      {"1.0.0", true},
  };
  for (const auto& [v, newer] : cases) EXPECT_EQ(isNewerThanRunning(v), newer) << v;
  EXPECT_TRUE(nameableVersion("0.13.0"));
  // Stricter than the comparison above, which accepts the spaces: this text becomes part of a file
  // name, as in norvalight-hub_0.13.0.deb.
  EXPECT_FALSE(nameableVersion(" 0.13.0"));
  EXPECT_TRUE(nameableKind("deb"));
  // The kind becomes the file's extension, so a slash or dots could move the file out of its
  // folder. Capitals are refused too.
  EXPECT_FALSE(nameableKind("../deb"));
  EXPECT_FALSE(nameableKind("Deb"));
}

TEST(UpdateManifest, PlatformKeysAndArtifactUrls) {
  EXPECT_EQ(platformKey("aarch64"), "linux-arm64");
  EXPECT_EQ(platformKey("armv7l"), "linux-arm");
  EXPECT_EQ(platformKey("x86_64"), "linux-x64");
  EXPECT_EQ(artifactKind("linux-arm64"), "deb");
  EXPECT_EQ(artifactKind("windows-x64"), "msi");
  // A URL is turned down when it shows a different extension, not when it shows none: an asset
  // address ending in 1234 says nothing about its type and passes. Case is ignored, and so is the
  // query, so "pkg.deb?x=1.tar" is judged by "pkg.deb".
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://h/p/norvalight-hub_0.13.0.deb", true},
      {"https://h/p/NORVALIGHT.DEB", true},
      {"https://h/releases/assets/1234", true},
      {"https://h/p/pkg.deb/", true},
      {"https://h/p/pkg.tar.gz", false},
      {"https://h/p/pkg.deb?x=1.tar", true},
      {"pkg.rpm", false},
  };
  for (const auto& [url, fits] : urls) EXPECT_EQ(artifactUrlFits(url, "deb"), fits) << url;
}

// A feed of the test's making: a body per URL, each fetch recorded with its headers.
struct Feed {
  // A URL that is absent here answers as a 404, so erasing an entry is how a test makes a fetch
  // fail.
  std::map<std::string, std::string> bodies;
  // Filled before the body is looked up, so failed fetches count as well.
  std::vector<std::pair<std::string, FetchHeaders>> asked;
  // Runs between the two halves of a package, which lets a test act while a stage is suspended in
  // its download.
  std::function<asio::awaitable<void>()> duringDownload;
  // The returned function keeps a pointer to this Feed, so the Feed must stay where it is and
  // outlive each service that uses it.
  UpdateFetcher fetcher() {
    return
        [this](std::string url, FetchHeaders headers, std::uint64_t maxBytes, ChunkSink sink) -> asio::awaitable<void> {
          asked.emplace_back(url, headers);
          auto it = bodies.find(url);
          if (it == bodies.end()) throw UpdateFetchError("404 from " + url);
          // A copy, because the hook below may replace entries in the map while this coroutine
          // waits; both halves must come from the same body.
          const std::string body = it->second;
          // A cap of 0 means no cap.
          if (maxBytes && body.size() > maxBytes) throw UpdateFetchError("the answer is longer than the cap");
          const std::size_t half = body.size() / 2;
          sink(std::string_view(body).substr(0, half));
          // Limited to packages, so a manifest fetched by a check inside the hook does not set it
          // off.
          if (duringDownload && url.ends_with(".deb")) {
            // The coroutine reaches its captures through the callable it came from, so that
            // callable must stay alive until the await ends. Holding it in this frame ensures
            // that, whatever happens to the member meanwhile.
            auto during = std::move(duringDownload);
            co_await during();
          }
          sink(std::string_view(body).substr(half));
        };
  }
};

// The order of the members matters: the service is declared last, so it is destroyed first, while
// the io_context and the Feed it refers to still exist.
struct Hub {
  ScratchDir dir;
  asio::io_context io;
  Authority authority;
  Feed feed;
  std::unique_ptr<UpdateService> service;
  explicit Hub(bool withKey = true, std::string feedUrl = "http://feed.test/manifest") {
    UpdateServiceOptions o;
    o.stateDirectory = dir.str();
    o.feedUrl = feedUrl;
    // Set for all hubs, so a test can show that the token is withheld from hosts that should not
    // get it.
    o.token = "secret-token";
    if (withKey) o.authorityKey = authority.publicKey();
    o.platform = "linux-x64";
    service = std::make_unique<UpdateService>(io.get_executor(), o, feed.fetcher());
  }
  Json check() { return test::runOn(io, service->check()); }
  Json stage() { return test::runOn(io, service->stage()); }
  fs::path updates(const std::string& name) const { return dir.path() / "updates" / name; }
  std::vector<std::string> updateFiles() const {
    std::vector<std::string> names;
    // With an error code the iterator does not throw when the folder is missing but is at its end,
    // so no folder and an empty folder both give an empty list.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / "updates", ec)) names.push_back(e.path().filename());
    // Directory order is unspecified, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison with the expected content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(UpdateService, WithoutAnAuthorityNothingIsFetched) {
  Hub hub(false);
  Json s = hub.check();
  // The whole object is compared, so an additional field such as checkedAt or a refusal would fail
  // here. Ordered objects also compare by key order.
  EXPECT_EQ(s, (Json{{"current", "0.12.6"}, {"feed", "no update authority in this build"}}));
  EXPECT_TRUE(hub.feed.asked.empty());
}

TEST(UpdateService, ACheckKeepsOnlyAVerifiedManifestAndClearsTheRefusal) {
  Hub hub;
  const std::string manifest = hub.authority.jws(payload("0.13.0"));
  hub.feed.bodies["http://feed.test/manifest"] = manifest + "\n";
  Json s = hub.check();
  EXPECT_EQ(s["latest"], "0.13.0");
  EXPECT_EQ(s["notes"], "Faster");
  EXPECT_EQ(s["canStage"], true);
  EXPECT_TRUE(s.contains("checkedAt"));
  EXPECT_FALSE(s.contains("refusal"));
  // No release headers and no token for a host that is not the release API's.
  EXPECT_TRUE(hub.feed.asked.at(0).second.empty());

  Authority other;
  // Offers a higher version under a foreign key. The refusal is reported, yet the version learnt
  // from the earlier good manifest stays.
  hub.feed.bodies["http://feed.test/manifest"] = other.jws(payload("0.14.0"));
  s = hub.check();
  EXPECT_EQ(s["refusal"], "the feed's manifest did not verify");
  EXPECT_EQ(s["latest"], "0.13.0");
  // An unreachable feed is handled like a bad signature: a new refusal, with the last verified
  // version kept.
  hub.feed.bodies.clear();
  s = hub.check();
  EXPECT_EQ(s["refusal"], "could not reach the update feed: 404 from http://feed.test/manifest");
  EXPECT_EQ(s["latest"], "0.13.0");
  // Properly signed but equal to the running version, so the check succeeds: it clears the refusal
  // and also withdraws 0.13.0 as the latest.
  hub.feed.bodies["http://feed.test/manifest"] = hub.authority.jws(payload("0.12.6"));
  s = hub.check();
  EXPECT_FALSE(s.contains("refusal"));
  EXPECT_FALSE(s.contains("latest"));
}

TEST(UpdateService, AStageLeavesThePackageTheManifestItWasStagedFromAndTheRequestLast) {
  Hub hub;
  const std::string package(200000, 'p');
  const std::string url = "http://feed.test/pkg/norvalight-hub_0.13.0.deb";
  const std::string first = hub.authority.jws(payload("0.13.0", url, sha256Hex(package), package.size()));
  hub.feed.bodies["http://feed.test/manifest"] = first;
  hub.feed.bodies[url] = package;
  // The feed already serves both the manifest and the package, but a stage does not check on its
  // own; without a manifest from an earlier check it refuses.
  EXPECT_EQ(hub.stage()["refusal"], "nothing newer than 0.12.6 is known; check first");
  hub.check();
  // A check that ends while the package downloads brings a newer manifest; the staged one is the first.
  const std::string second = hub.authority.jws(payload("0.14.0"));
  hub.feed.duringDownload = [&]() -> asio::awaitable<void> {
    hub.feed.bodies["http://feed.test/manifest"] = second;
    co_await hub.service->check();
  };
  Json s = hub.stage();
  EXPECT_EQ(s["staged"], "0.13.0");
  EXPECT_FALSE(s.contains("refusal"));
  // The two fields part here: the check in the middle of the download moved the latest to 0.14.0,
  // while the stage finished with the 0.13.0 it had started.
  EXPECT_EQ(s["latest"], "0.14.0");
  const fs::path pkg = hub.updates("norvalight-hub_0.13.0.deb");
  EXPECT_EQ(slurp(pkg), package);
  // Must be the signed text the package belongs to, byte for byte. Writing the newest known
  // manifest instead would pair the 0.13.0 package with a 0.14.0 signature.
  EXPECT_EQ(slurp(hub.updates("manifest.jws")), first);
  // One value per line: the package path, its hash in lower-case hex, then the version, each ended
  // by a newline.
  EXPECT_EQ(slurp(hub.updates("apply-request")), pkg.string() + "\n" + sha256Hex(package) + "\n0.13.0\n");
  EXPECT_EQ(hub.updateFiles(),
            (std::vector<std::string>{"apply-request", "manifest.jws", "norvalight-hub_0.13.0.deb"}));
}

TEST(UpdateService, AStageAskedWhileOneRunsAnswersAtOnceAndFetchesNothing) {
  Hub hub;
  const std::string package = "package bytes";
  const std::string url = "http://feed.test/pkg/norvalight-hub_0.13.0.deb";
  hub.feed.bodies["http://feed.test/manifest"] = hub.authority.jws(payload("0.13.0", url, sha256Hex(package)));
  hub.feed.bodies[url] = package;
  hub.check();
  Json inner;
  std::size_t askedBefore = 0, askedAfter = 0;
  hub.feed.duringDownload = [&]() -> asio::awaitable<void> {
    // Read inside the hook, when the outer stage's own package request has already been recorded,
    // so any difference afterwards belongs to the inner call.
    askedBefore = hub.feed.asked.size();
    inner = co_await hub.service->stage();
    askedAfter = hub.feed.asked.size();
  };
  EXPECT_EQ(hub.stage()["staged"], "0.13.0");
  // The inner call reports neither success nor failure; it just returns the status as it stands
  // while the outer stage is still at work.
  EXPECT_FALSE(inner.contains("staged"));
  EXPECT_FALSE(inner.contains("refusal"));
  EXPECT_EQ(askedAfter, askedBefore);
}

TEST(UpdateService, TheRequestNamesThePackageByItsFullPathAlsoFromARelativeStateFolder) {
  Hub hub;
  hub.dir.enter();
  UpdateServiceOptions o;
  o.stateDirectory = "state";
  o.feedUrl = "http://feed.test/manifest";
  o.authorityKey = hub.authority.publicKey();
  o.platform = "linux-x64";
  // A second service with a relative state folder, sharing the hub's feed, key and io_context. The
  // hub's own service is not used in this test.
  UpdateService relative(hub.io.get_executor(), o, hub.feed.fetcher());
  const std::string package = "package bytes";
  const std::string url = "http://feed.test/pkg/norvalight-hub_0.13.0.deb";
  hub.feed.bodies["http://feed.test/manifest"] = hub.authority.jws(payload("0.13.0", url, sha256Hex(package)));
  hub.feed.bodies[url] = package;
  test::runOn(hub.io, relative.check());
  EXPECT_EQ(test::runOn(hub.io, relative.stage())["staged"], "0.13.0");
  // The expected path is built from the scratch folder, so the request must not contain the bare
  // "state/updates/..." that the option would give.
  const fs::path staged = hub.dir.path() / "state" / "updates";
  EXPECT_EQ(slurp(staged / "apply-request"),
            (staged / "norvalight-hub_0.13.0.deb").string() + "\n" + sha256Hex(package) + "\n0.13.0\n");
}

TEST(UpdateService, ARefusedPackageLeavesNothingBehind) {
  const std::string package(5000, 'p');
  std::string changed = package;
  // The length stays at 5000, so the hash is the one thing that can give the change away.
  changed[1234] = 'q';
  struct Case {
    std::string why;
    std::string served;
    std::int64_t signedBytes;
    std::string refusal;
  };
  // A signedBytes of 0 leaves the length out of the manifest. In the second row 5001 bytes meet a
  // signed 5000; the expected words are the service's own, not those of the Feed's cap, so the
  // service must count what it receives. An empty body stands for a package the feed does not
  // have.
  const std::vector<Case> cases = {
      {"one byte changed", changed, 0, "the downloaded artifact does not match its manifest hash"},
      {"longer than signed", package + "x", static_cast<std::int64_t>(package.size()),
       "staging failed: the artifact is longer than its signed 5000 bytes"},
      {"missing", "", 0, "staging failed: 404 from http://feed.test/pkg/norvalight-hub_0.13.0.deb"},
  };
  for (const auto& c : cases) {
    Hub hub;
    const std::string url = "http://feed.test/pkg/norvalight-hub_0.13.0.deb";
    hub.feed.bodies["http://feed.test/manifest"] =
        hub.authority.jws(payload("0.13.0", url, sha256Hex(package), c.signedBytes));
    if (!c.served.empty()) hub.feed.bodies[url] = c.served;
    hub.check();
    Json s = hub.stage();
    EXPECT_EQ(s["refusal"], c.refusal) << c.why;
    EXPECT_FALSE(s.contains("staged")) << c.why;
    // Covers the half-written file as well as the manifest and the request: after a failure the
    // folder must hold none of them.
    EXPECT_TRUE(hub.updateFiles().empty()) << c.why << ": " << ::testing::PrintToString(hub.updateFiles());
  }
}

TEST(UpdateService, WithoutASignedLengthThePackageIsHeldTo512MiBAndWrittenAsAPart) {
  constexpr std::size_t kCap = 512u * 1024 * 1024;
  // Address space only: the piece past the cap is refused before a byte of it is read.
  void* raw = ::mmap(nullptr, kCap + 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  Hub hub;
  const std::string url = "http://feed.test/pkg/norvalight-hub_0.13.0.deb";
  // This hash is never compared with anything, because the length ends the stage first.
  hub.feed.bodies["http://feed.test/manifest"] = hub.authority.jws(payload("0.13.0", url, std::string(64, 'a')));
  hub.check();
  std::vector<std::string> whileWriting;
  UpdateServiceOptions o;
  o.stateDirectory = hub.dir.str();
  o.feedUrl = "http://feed.test/manifest";
  o.authorityKey = hub.authority.publicKey();
  o.platform = "linux-x64";
  // This fetch ignores the cap it is handed, which leaves the limit to the sink alone.
  UpdateService service(hub.io.get_executor(), o,
                        [&](std::string u, FetchHeaders, std::uint64_t, ChunkSink sink) -> asio::awaitable<void> {
                          if (u != url) {
                            sink(hub.feed.bodies.at(u));
                            co_return;
                          }
                          // A small first piece gets the file created, so the listing on the next
                          // line can show its name during the download. Together with the
                          // following piece the total is 4 bytes over 536870912.
                          sink("head");
                          whileWriting = hub.updateFiles();
                          sink(std::string_view(static_cast<const char*>(raw), kCap));
                        });
  test::runOn(hub.io, service.check());
  const Json s = test::runOn(hub.io, service.stage());
  ::munmap(raw, kCap + 4096);
  EXPECT_EQ(s["refusal"], "staging failed: the artifact is longer than 536870912 bytes");
  EXPECT_EQ(whileWriting, std::vector<std::string>{"norvalight-hub_0.13.0.deb.part"});
  EXPECT_TRUE(hub.updateFiles().empty()) << ::testing::PrintToString(hub.updateFiles());
}

TEST(UpdateService, AManifestThatCannotNameAPackageIsRefusedBeforeAnyDownload) {
  struct Case {
    Json payload;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {payload("0.13.0", "http://feed.test/pkg/hub.tar.gz"),
       "the feed's linux-x64 build for 0.13.0 is not a .deb (http://feed.test/pkg/hub.tar.gz)"},
      {{{"version", "0.13.0"}, {"artifacts", {{"linux-arm64", {{"url", "u"}, {"sha256", "aa"}}}}}},
       "the feed has no 0.13.0 build for linux-x64"},
      {{{"version", "0.13.0"},
        {"artifacts", {{"linux-x64", {{"url", "http://feed.test/x"}, {"sha256", "aa"}, {"kind", "../deb"}}}}}},
       "the feed's linux-x64 build for 0.13.0 has a version or kind that cannot name a file"},
  };
  for (const auto& c : cases) {
    Hub hub;
    hub.feed.bodies["http://feed.test/manifest"] = hub.authority.jws(c.payload);
    hub.check();
    // Taken after the check, so an unchanged count proves that the stage refused without a
    // request.
    const auto asked = hub.feed.asked.size();
    EXPECT_EQ(hub.stage()["refusal"], c.refusal);
    EXPECT_EQ(hub.feed.asked.size(), asked);
  }
}

TEST(UpdateService, TheTokenAndReleaseHeadersGoOnlyToTheReleaseApi) {
  Hub hub(true, "https://api.github.com/repos/o/r/releases/latest");
  const std::string assetUrl = "https://api.github.com/repos/o/r/releases/assets/77";
  // The wanted asset comes second, so it has to be found by its name and not by its position.
  hub.feed.bodies["https://api.github.com/repos/o/r/releases/latest"] =
      Json{{"assets", {{{"name", "notes"}, {"url", "x"}}, {{"name", "manifest"}, {"url", assetUrl}}}}}.dump();
  hub.feed.bodies[assetUrl] = hub.authority.jws(payload("0.13.0"));
  EXPECT_EQ(hub.check()["latest"], "0.13.0");
  ASSERT_EQ(hub.feed.asked.size(), 2u);
  // The two requests differ in what they accept: JSON for the release listing, raw bytes for the
  // asset, which GitHub would otherwise describe as JSON.
  EXPECT_EQ(hub.feed.asked[0].second, (FetchHeaders{{"authorization", "Bearer secret-token"},
                                                    {"accept", "application/vnd.github+json"},
                                                    {"X-GitHub-Api-Version", "2022-11-28"}}));
  EXPECT_EQ(hub.feed.asked[1].second, (FetchHeaders{{"authorization", "Bearer secret-token"},
                                                    {"accept", "application/octet-stream"},
                                                    {"X-GitHub-Api-Version", "2022-11-28"}}));
  // The host merely begins with the API's name, so comparing prefixes would hand it the token. The
  // next line has a matching path on another host; the whole host must match.
  EXPECT_TRUE(hub.service->fetchHeaders("https://api.github.com.evil.test/x").empty());
  EXPECT_TRUE(hub.service->fetchHeaders("https://objects.example.net/releases/assets/77").empty());

  // An asset with the right name but a number for its URL counts as no asset.
  hub.feed.bodies["https://api.github.com/repos/o/r/releases/latest"] = R"({"assets":[{"name":"manifest","url":7}]})";
  EXPECT_EQ(hub.check()["refusal"], "could not reach the update feed: the release has no asset named manifest");
}

}  // namespace
}  // namespace kep
