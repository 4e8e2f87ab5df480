#pragma once

// Updates: the hub learns from its feed whether a newer hub exists, believes it only when the manifest is signed
// by the update authority, and on an admin's request downloads this machine's package, proves it against the
// signed SHA-256 and leaves it with the manifest and a request file in <state>/updates for the installer
// outside the hub. The hub never installs anything itself. Everything but the staging files lives in memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "update/update_fetch.h"
#include "update/update_manifest.h"

namespace kep {

// The host of the release API: only requests to it carry the token and the release headers.
inline constexpr std::string_view kReleaseApiHost = "api.github.com";

struct UpdateServiceOptions {
  std::string stateDirectory;
  std::optional<std::string> feedUrl;  // none: no feed is configured
  std::optional<std::string> token;
  std::vector<std::uint8_t> authorityKey;  // empty: no update authority, nothing is fetched
  std::string platform = platformKey();
  UpdateFetchLimits limits;                         // per request: steps, body idle limit, redirects
  std::uint64_t manifestCap = 1024 * 1024;          // the manifest and a release's answer are held whole
  std::uint64_t packageCap = 512ull * 1024 * 1024;  // a package whose manifest signs no length
};

// One GET: the body in pieces to the sink, at most `maxBytes` of it when that is not 0.
using UpdateFetcher = std::function<boost::asio::awaitable<void>(std::string url, FetchHeaders headers,
                                                                 std::uint64_t maxBytes, ChunkSink sink)>;

class UpdateService {
 public:
  using Json = nlohmann::ordered_json;

  // Without a fetcher, httpFetch on the executor with the options' limits.
  UpdateService(boost::asio::any_io_executor executor, UpdateServiceOptions options, UpdateFetcher fetch = {});

  bool configured() const { return !options_.authorityKey.empty(); }
  Json toJson() const;
  // Fetches and verifies the feed; the status afterwards.
  boost::asio::awaitable<Json> check();
  // Downloads, proves and stages the package of the known manifest; the status afterwards.
  boost::asio::awaitable<Json> stage();

  std::string updatesDirectory() const;
  // The release API's headers (and the token) for a URL on its host; nothing for any other.
  FetchHeaders fetchHeaders(std::string_view url) const;

 private:
  boost::asio::awaitable<std::string> fetchBytes();
  boost::asio::awaitable<std::string> fetchWhole(std::string url);
  // Streams the body into the file and gives its SHA-256 in lower-case hex.
  boost::asio::awaitable<std::string> download(std::string url, std::string file, std::uint64_t maxBytes,
                                               bool signedLength);

  UpdateServiceOptions options_;
  UpdateFetcher fetch_;
  std::optional<UpdateManifest> manifest_;
  std::string rawManifest_;
  std::optional<std::string> checkedAt_;
  std::optional<std::string> refusal_;
  std::optional<std::string> staged_;
  bool busy_ = false;
};

}  // namespace kep
