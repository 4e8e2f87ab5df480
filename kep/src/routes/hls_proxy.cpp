/*
 * Passes a player's HLS requests to the media engine's HTTP port and returns the answers under
 * this server's own paths. hlsProxy takes the stream name and the remaining path from the request,
 * maps them to an engine path and fetches it. Media comes back as it is, while a playlist goes
 * through rewritePlaylist, which points relative entries at this proxy and adds the caller's
 * token, so the player's next requests arrive the same way.
 */
#include <boost/asio/this_coro.hpp>

#include "http/kep_error.h"
#include "http/capped_body.h"
#include "routes/live_routes.h"
#include "media/engine_http.h"

namespace kep {
namespace asio = boost::asio;

namespace {

// Makes a relative entry into prefix + base + entry. Absolute ones, with http, https or a leading
// slash, keep their form and get no token.
std::string point(std::string_view text, std::string_view prefix, std::string_view base, std::string_view token) {
  const std::string t(trim(text));
  if (t.empty()) return t;
  if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("/")) return t;
  std::string out = std::string(prefix) + std::string(base) + t;
  if (!token.empty()) {
    // Before any fragment, so the player sends it.
    const auto hash = out.find('#');
    // A '?' counts only before the fragment. With token T, "a.ts?n=1#x" becomes
    // "a.ts?n=1&token=T#x". With neither mark both searches give npos, which is not less than
    // itself, so '?' is chosen.
    const std::string param = std::string(out.find('?') < hash ? "&" : "?") + "token=" + queryComponent(token);
    out.insert(hash == std::string::npos ? out.size() : hash, param);
  }
  return out;
}

// Each round copies up to the opening quote, appends the rewritten value and cuts the line behind
// the closing quote, so several URI attributes in one tag are handled.
std::string rewriteTag(std::string_view line, std::string_view prefix, std::string_view base, std::string_view token) {
  std::string out;
  constexpr std::string_view key = "URI=\"";
  while (true) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) break;
    const auto valueStart = at + key.size();
    const auto close = line.find('"', valueStart);
    // Without a closing quote the rest of the line is copied unchanged below.
    if (close == std::string_view::npos) break;
    out.append(line.substr(0, valueStart));
    out += point(line.substr(valueStart, close - valueStart), prefix, base, token);
    out.push_back('"');
    line.remove_prefix(close + 1);
  }
  out.append(line);
  return out;
}

// "/api/" + rest with "." and ".." segments resolved; each segment encoded again for the request line.
std::pair<std::string, std::string> resolvedEnginePath(std::string_view rest) {
  // "api" can be popped as well: "hls/../../x" gives "/x" and "hls/../streams" gives
  // "/api/streams". Both miss the "/api/hls/" start that hlsProxy demands.
  std::vector<std::string> parts{"api"};
  std::string_view r = rest;
  bool trailingSlash = r.ends_with('/');
  while (!r.empty()) {
    const auto slash = r.find('/');
    const std::string_view seg = r.substr(0, slash);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (seg != "." && !seg.empty()) {
      parts.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    r.remove_prefix(slash + 1);
  }
  std::string plain, encoded;
  for (const auto& p : parts) {
    plain += "/" + p;
    std::string e = queryComponent(p);
    // A '+' stands for a space only in a query; in a path it is a literal plus, hence %20.
    for (std::size_t i = 0; (i = e.find('+', i)) != std::string::npos;) e.replace(i, 1, "%20");
    encoded += "/" + e;
  }
  if (trailingSlash) {
    plain += "/";
    encoded += "/";
  }
  return {plain, encoded};
}

// The client's query without its own access token, every name and value encoded afresh.
std::string forwardedQuery(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = percentDecode(pair.substr(0, eq), true);
    // Compared after decoding, so "%74oken=x" is dropped too. "token=abc&id=7&flag" leaves
    // "id=7&flag".
    if (name == "token") continue;
    if (!out.empty()) out += "&";
    out += queryComponent(name);
    if (eq != std::string_view::npos) out += "=" + queryComponent(percentDecode(pair.substr(eq + 1), true));
  }
  return out;
}

std::string mediaType(std::string_view contentType) {
  const auto semi = contentType.find(';');
  return std::string(trim(contentType.substr(0, semi)));
}

}  // namespace

// A newline is put back only where one was found, so a text without a final newline gets none.
std::string rewritePlaylist(std::string_view text, std::string_view prefix, std::string_view base,
                            std::string_view token) {
  std::string out;
  while (true) {
    const auto lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    out += line.starts_with('#') ? rewriteTag(line, prefix, base, token) : point(line, prefix, base, token);
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    text.remove_prefix(lf + 1);
  }
  return out;
}

Handler hlsProxy(HlsProxyDeps deps) {
  // The lambda below is a coroutine that reads shared from its closure, so the handler must stay
  // alive until its running requests have ended.
  auto shared = std::make_shared<HlsProxyDeps>(std::move(deps));
  return [shared](Request& req) -> asio::awaitable<Response> {
    const HlsProxyDeps& d = *shared;
    std::vector<std::string> segments;
    {
      std::string_view path = req.path;
      if (path.starts_with('/')) path.remove_prefix(1);
      while (true) {
        const auto slash = path.find('/');
        // Decoded after the split, so an encoded slash does not start a new segment.
        segments.push_back(percentDecode(path.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
      }
    }
    // The first "hls" divides the path: "/live/cam1/hls/hls/a.ts" gives the name cam1, the prefix
    // "/live/cam1/hls/" and the rest "hls/a.ts", which becomes the engine's "/api/hls/a.ts".
    std::size_t hls = 0;
    while (hls < segments.size() && segments[hls] != "hls") ++hls;
    if (hls == segments.size() || hls == 0) co_return plainTextResponse(404, "no such stream");
    const std::string& name = segments[hls - 1];
    if (!d.hasLiveStream(name)) co_return errorResponse("no such stream", 404);
    std::string rest, prefix;
    for (std::size_t i = hls + 1; i < segments.size(); ++i) rest += (i > hls + 1 ? "/" : "") + segments[i];
    for (std::size_t i = 0; i <= hls; ++i) prefix += "/" + segments[i];
    prefix += "/";

    std::string target;
    std::string enginePath;
    // No rest means the entry playlist, asked for by stream name. A relative entry in it such as
    // "hls/b.m3u8" is rewritten under prefix and comes back through the branch below.
    if (rest.empty()) {
      enginePath = "/api/stream.m3u8";
      target = enginePath + "?src=" + queryComponent(name) + "&mp4=";
    } else {
      auto [plain, encoded] = resolvedEnginePath(rest);
      if (!plain.starts_with("/api/hls/")) co_return plainTextResponse(404, "no such stream file");
      enginePath = plain;
      target = encoded;
      if (const std::string q = forwardedQuery(req.query); !q.empty()) target += "?" + q;
    }

    EngineHttpAnswer answer;
    std::optional<std::string> failure;
    try {
      const EngineHttpRequest req{"GET", target, "", ""};
      const EngineHttpLimits limits{
          .connect = d.timeLimit, .response = d.timeLimit, .body = d.timeLimit, .maxBody = d.maxBytes};
      const auto executor = co_await asio::this_coro::executor;
      answer = co_await engineHttp(executor, d.apiPort, req, limits);
      // A body cut off by the limit is flagged, not thrown; it counts as a failure, so no partial
      // file is passed on.
      if (answer.bodyTimedOut) failure = "the answer did not end within the time limit";
    } catch (const EngineHttpError& e) {
      failure = e.what();
    }
    if (failure) co_return plainTextResponse(503, "the media engine is not answering: " + *failure);
    if (answer.status != 200)
      co_return plainTextResponse(answer.status, "the engine answered " + std::to_string(answer.status));

    const std::string type = mediaType(answer.contentType);
    const auto slash = type.find('/');
    const std::string subtype = slash == std::string::npos ? std::string() : toLower(type.substr(slash + 1));
    // Either sign is enough: a subtype such as "x-mpegurl" in any letter case, or a path ending in
    // .m3u8.
    const bool playlist = subtype.find("mpegurl") != std::string::npos || enginePath.ends_with(".m3u8");
    Response r;
    r.status = 200;
    if (playlist) {
      if (!isValidUtf8(answer.body)) throw std::runtime_error("the engine's playlist is not UTF-8");
      const auto lastSlash = rest.rfind('/');
      // Entries are relative to the playlist's own folder: "hls/x/list.m3u8" gives "hls/x/".
      const std::string base = lastSlash == std::string::npos ? std::string() : rest.substr(0, lastSlash + 1);
      // A player that cannot set headers (a browser's <video>, a TV) signed this request with `token`; the
      // files the playlist names need it as well.
      r.body = rewritePlaylist(answer.body, prefix, base, req.queryParam("token").value_or(""));
      r.headers.set("content-type", "application/vnd.apple.mpegurl");
    } else {
      r.body = std::move(answer.body);
      r.headers.set("content-type", type.empty() ? std::string("application/octet-stream") : type);
    }
    r.headers.set("cache-control", "no-store");
    co_return r;
  };
}

}  // namespace kep
