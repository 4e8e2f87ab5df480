/*
 * Keeps the hub's knowledge of updates in a few members and changes it in two steps. `check`
 * fetches the feed, has `UpdateManifest::verify` prove it and keeps the result with its raw text;
 * `stage` then works from that kept manifest, streams the package to disk and hash together
 * through `download`, and puts the files in place. Both record what went wrong in `refusal_` and
 * answer with `toJson`. The members carry no lock and other calls can run at each `co_await`, so
 * calls belong on one thread or strand, and what is needed after a suspension is copied first.
 */
#include "update/update_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "config/hub_version.h"
#include "log/hub_log.h"
#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const std::string kRunning(kHubVersion);

std::string hostOf(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  std::string host(parsed->host_address());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

std::string pathOf(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  // Left percent-encoded, so an escaped slash cannot pass for a real one in the "/releases/"
  // searches.
  return std::string(parsed->encoded_path());
}

std::string_view trimmed(std::string_view s) { return nv::text::trim(s); }

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "writing " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Written whole under "<path>.part", flushed, then moved over the old file.
void writeThroughPart(const fs::path& path, std::string_view text) {
  const std::string part = path.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + part);
  try {
    writeAll(fd, text, part);
    // Flushed before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "flushing " + part);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "closing " + part);
  fs::rename(part, path);
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex(const unsigned char* bytes, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

UpdateService::UpdateService(asio::any_io_executor executor, UpdateServiceOptions options, UpdateFetcher fetch)
    : options_(std::move(options)), fetch_(std::move(fetch)) {
  if (!fetch_) {
    const UpdateFetchLimits limits = options_.limits;
    const std::optional<std::string> feed = options_.feedUrl;
    // The captures are copies, but they live in `fetch_` and the running coroutine reads them
    // there, so the service must outlive its fetches.
    fetch_ = [executor, limits, feed](std::string url, FetchHeaders headers, std::uint64_t maxBytes,
                                      ChunkSink sink) -> asio::awaitable<void> {
      UpdateFetchLimits these = limits;
      these.maxBytes = maxBytes;
      // Otherwise `httpFetch` would take the first URL of each fetch as home, and an artifact's
      // own address would decide where its redirects may lead.
      if (these.home.empty() && feed) these.home = *feed;
      co_await httpFetch(executor, std::move(url), std::move(headers), these, std::move(sink));
    };
  }
}

std::string UpdateService::updatesDirectory() const { return (fs::path(options_.stateDirectory) / "updates").string(); }

Json UpdateService::toJson() const {
  Json j = Json::object();
  j["current"] = kRunning;
  j["feed"] = configured() ? "configured" : "no update authority in this build";
  if (checkedAt_) j["checkedAt"] = *checkedAt_;
  if (manifest_ && isNewerThanRunning(manifest_->version)) {
    j["latest"] = manifest_->version;
    j["notes"] = manifest_->notes;
    // Says only that an entry for this platform exists; `stage` still checks its URL, version and
    // kind.
    j["canStage"] = manifest_->artifactFor(options_.platform) != nullptr;
  }
  if (staged_) j["staged"] = *staged_;
  if (refusal_) j["refusal"] = *refusal_;
  return j;
}

FetchHeaders UpdateService::fetchHeaders(std::string_view url) const {
  FetchHeaders headers;
  // The token must not reach another host, such as one a manifest names for its artifact.
  if (hostOf(url) != kReleaseApiHost) return headers;
  if (options_.token) {
    const std::string token(trimmed(*options_.token));
    if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
  }
  // An asset's address answers with JSON about the asset unless raw bytes are asked for.
  const bool asset = pathOf(url).find("/releases/assets/") != std::string::npos;
  headers.emplace_back("accept", asset ? "application/octet-stream" : "application/vnd.github+json");
  headers.emplace_back("X-GitHub-Api-Version", "2022-11-28");
  return headers;
}

asio::awaitable<std::string> UpdateService::fetchWhole(std::string url) {
  // Shared because `ChunkSink` is a copyable function: whichever copy is called appends to the
  // same string.
  auto body = std::make_shared<std::string>();
  ChunkSink sink = [body](std::string_view piece) { body->append(piece); };
  // Worked out before the call, because the order of arguments is open and `url` could already be
  // moved from.
  FetchHeaders headers = fetchHeaders(url);
  co_await fetch_(std::move(url), std::move(headers), options_.manifestCap, std::move(sink));
  co_return std::move(*body);
}

asio::awaitable<std::string> UpdateService::fetchBytes() {
  if (!options_.feedUrl || options_.feedUrl->empty())
    throw UpdateFetchError("no update feed is configured (NVHUB_UPDATE_FEED)");
  std::string url = *options_.feedUrl;
  const std::string path = pathOf(url);
  // True for "/repos/o/r/releases/latest", whose answer lists assets; false for
  // "/repos/o/r/releases/assets/5", which is already the file.
  const bool release = hostOf(url) == kReleaseApiHost && path.find("/releases/") != std::string::npos &&
                       path.find("/releases/assets/") == std::string::npos;
  if (release) {
    const std::string answer = co_await fetchWhole(url);
    Json j = Json::parse(answer, nullptr, false);
    std::optional<std::string> asset;
    if (j.is_object() && j.contains("assets") && j["assets"].is_array())
      for (const auto& a : j["assets"])
        if (a.is_object() && a.value("name", Json()) == "manifest" && a.contains("url") && a["url"].is_string()) {
          asset = a["url"].get<std::string>();
          break;
        }
    if (!asset) throw UpdateFetchError("the release has no asset named manifest");
    url = *asset;
  }
  co_return co_await fetchWhole(url);
}

asio::awaitable<Json> UpdateService::check() {
  refusal_.reset();
  if (!configured()) co_return toJson();
  std::optional<std::string> failure;
  try {
    const std::string text = co_await fetchBytes();
    if (auto m = UpdateManifest::verify(text, options_.authorityKey)) {
      manifest_ = std::move(*m);
      // Changed together with `manifest_` and with no suspension between them, so that `stage`
      // never pairs one manifest with another's text.
      rawManifest_ = std::string(trimmed(text));
      if (isNewerThanRunning(manifest_->version))
        nv::coreLog("update available: " + printable(manifest_->version) + " (running " + kRunning + ")");
    } else {
      // `manifest_` is left alone here and on a failed fetch, so the last verified one can still
      // be staged.
      refusal_ = "the feed's manifest did not verify";
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) refusal_ = "could not reach the update feed: " + *failure;
  checkedAt_ = nv::formatIsoUtc(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  co_return toJson();
}

asio::awaitable<std::string> UpdateService::download(std::string url, std::string file, std::uint64_t maxBytes,
                                                     bool signedLength) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + file);
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    throw std::runtime_error("SHA-256 is not available");
  }
  auto written = std::make_shared<std::uint64_t>(0);
  // A `std::function` must be copyable, so the sink holds the bare pointer; `sha` stays the owner
  // and outlives the fetch.
  EVP_MD_CTX* digest = sha.get();
  ChunkSink sink = [fd, digest, written, maxBytes, signedLength, file](std::string_view piece) {
    *written += piece.size();
    if (*written > maxBytes)
      throw std::runtime_error(signedLength
                                   ? "the artifact is longer than its signed " + std::to_string(maxBytes) + " bytes"
                                   : "the artifact is longer than " + std::to_string(maxBytes) + " bytes");
    // Reached only within the limit, so the file never grows past it: with 100 bytes allowed,
    // pieces of 60 and 50 make 110 and the second is not written.
    writeAll(fd, piece, file);
    EVP_DigestUpdate(digest, piece.data(), piece.size());
  };
  std::exception_ptr failure;
  try {
    FetchHeaders headers = fetchHeaders(url);
    // 0 turns the fetcher's own cap off; the sink keeps the limit and can name the signed length.
    // A body that is too short shows up as a wrong hash.
    co_await fetch_(std::move(url), std::move(headers), 0, std::move(sink));
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "flushing " + file);
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed on both paths; an earlier failure takes precedence over an error from closing.
  const int closed = ::close(fd);
  if (failure) std::rethrow_exception(failure);
  if (closed != 0) throw std::system_error(errno, std::generic_category(), "closing " + file);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(sha.get(), md, &n);
  co_return hex(md, n);
}

asio::awaitable<Json> UpdateService::stage() {
  if (!manifest_ || !isNewerThanRunning(manifest_->version)) {
    refusal_ = "nothing newer than " + kRunning + " is known; check first";
    co_return toJson();
  }
  const std::string version = manifest_->version;
  const UpdateArtifact* found = manifest_->artifactFor(options_.platform);
  if (!found) {
    refusal_ = "the feed has no " + version + " build for " + options_.platform;
    co_return toJson();
  }
  // A copy, because a `check` during the download may replace `manifest_` and leave `found`
  // dangling.
  const UpdateArtifact artifact = *found;
  if (!artifactUrlFits(artifact.url, artifact.kind)) {
    refusal_ = "the feed's " + options_.platform + " build for " + version + " is not a ." + artifact.kind + " (" +
               artifact.url + ")";
    co_return toJson();
  }
  // A version or kind becomes part of a file name only in the forms a file name can safely take.
  if (!nameableVersion(version) || !nameableKind(artifact.kind)) {
    refusal_ = "the feed's " + options_.platform + " build for " + printable(version) +
               " has a version or kind that cannot name a file";
    co_return toJson();
  }
  // Two runs would write the same part file. Nothing suspends between the test and the set, so a
  // second call cannot slip in.
  if (busy_) co_return toJson();
  busy_ = true;
  // The manifest that names this artifact, even if a check replaces the known one while the download runs.
  const std::string raw = rawManifest_;
  // The installer is told the package's full path, also when the state folder was given relative.
  std::error_code absoluteError;
  fs::path dir = fs::absolute(updatesDirectory(), absoluteError);
  if (absoluteError) dir = updatesDirectory();
  const fs::path package = dir / ("norvalight-hub_" + version + "." + artifact.kind);
  const fs::path packagePart = package.string() + ".part";
  const bool signedLength = artifact.bytes > 0;
  // A signed length of 5000 caps the download at 5000 bytes; zero or less falls back to
  // `packageCap`.
  const std::uint64_t maxBytes = signedLength ? static_cast<std::uint64_t>(artifact.bytes) : options_.packageCap;
  std::optional<std::string> failure;
  try {
    fs::create_directories(dir);
    std::string partPath = packagePart.string();
    const std::string digest = co_await download(artifact.url, std::move(partPath), maxBytes, signedLength);
    if (digest != artifact.sha256) {
      refusal_ = "the downloaded artifact does not match its manifest hash";
      nv::coreLog("update stage refused: sha256 " + digest + " != " + printable(artifact.sha256));
      removeQuietly(packagePart);
    } else {
      // The name without ".part" is given only to a file whose hash matched.
      fs::rename(packagePart, package);
      writeThroughPart(dir / "manifest.jws", raw);
      // Last, so that the package and manifest are in place before the request names them. Its
      // lines are path, digest and version.
      writeThroughPart(dir / "apply-request", package.string() + "\n" + digest + "\n" + version + "\n");
      staged_ = version;
      nv::coreLog("update " + version +
                  " staged and verified; the system installer applies it, and this hub restarts as the new version");
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    refusal_ = "staging failed: " + *failure;
    nv::coreLog("update stage failed: " + printable(*failure));
    // A package already renamed stays; only unfinished files go.
    removeQuietly(packagePart);
    removeQuietly(dir / "manifest.jws.part");
    removeQuietly(dir / "apply-request.part");
  }
  // Every way out after `busy_` was set must pass here, or later calls would return without
  // staging.
  busy_ = false;
  co_return toJson();
}

}  // namespace kep
