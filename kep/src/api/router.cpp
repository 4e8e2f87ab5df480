#include "api/router.h"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "http/capped_body.h"
#include "http/kep_error.h"
#include "api/relay_stream_cap.h"
#include "api/web_assets.h"
#include "state/sqlite.h"

namespace kep {

namespace {

constexpr std::array<std::string_view, 7> kMethods = {"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH", "OPTIONS"};

// The path's first `depth` segments as they are written in it, without the leading "/"; none when it has fewer.
std::optional<std::string_view> leadingSegments(std::string_view path, std::size_t depth) {
  if (!path.starts_with('/')) return std::nullopt;
  const std::string_view rest = path.substr(1);
  if (depth == 0) return std::string_view{};
  std::size_t end = 0;
  for (std::size_t d = 0; d < depth; ++d) {
    if (d > 0) {
      if (end == rest.size()) return std::nullopt;
      ++end;  // past the "/"
    }
    const auto slash = rest.find('/', end);
    end = slash == std::string_view::npos ? rest.size() : slash;
  }
  return rest.substr(0, end);
}

}  // namespace

// The entries that may match a path, in table order: the few lists its leading segments name, merged.
class Router::Candidates {
 public:
  Candidates(const Router& router, std::string_view path) {
    for (std::size_t d = 0; d <= kKeyDepth; ++d) {
      const auto key = leadingSegments(path, d);
      if (!key) break;
      const auto it = router.byKey_[d].find(*key);
      if (it != router.byKey_[d].end() && !it->second.empty())
        lists_[count_++] = {it->second.data(), 0, it->second.size()};
    }
  }
  // The next entry's index; false once there is none.
  bool next(std::uint32_t& index) {
    List* least = nullptr;
    for (std::size_t i = 0; i < count_; ++i) {
      List& l = lists_[i];
      if (l.at < l.size && (!least || l.items[l.at] < least->items[least->at])) least = &l;
    }
    if (!least) return false;
    index = least->items[least->at++];
    return true;
  }

 private:
  struct List {
    const std::uint32_t* items = nullptr;
    std::size_t at = 0, size = 0;
  };
  std::array<List, kKeyDepth + 1> lists_{};
  std::size_t count_ = 0;
};

void Router::file(const std::vector<std::string_view>& literals) {
  const std::size_t depth = std::min(literals.size(), kKeyDepth);
  std::string key;
  for (std::size_t i = 0; i < depth; ++i) {
    if (i > 0) key += '/';
    key += literals[i];
  }
  byKey_[depth][key].push_back(static_cast<std::uint32_t>(entries_.size() - 1));
}

bool Router::underPrefix(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
    throw std::invalid_argument("not an HTTP method: " + std::string(method));
  if (!pattern.starts_with('/'))
    throw std::invalid_argument("route pattern must begin with /: " + std::string(pattern));
  Entry e;
  e.method = std::string(method);
  std::string_view rest = pattern.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Segment s;
    if (seg.starts_with('<') && seg.ends_with('>')) {
      std::string_view inner = seg.substr(1, seg.size() - 2);
      auto bar = inner.find('|');
      s.param = std::string(inner.substr(0, bar));
      if (bar != std::string_view::npos) {
        // Only "take the rest" is supported; anything else is a mistake in the table.
        if (inner.substr(bar + 1) != ".*" || slash != std::string_view::npos)
          throw std::invalid_argument("unsupported route pattern: " + std::string(pattern));
        s.rest = true;
      }
      if (s.param.empty()) throw std::invalid_argument("unnamed route parameter: " + std::string(pattern));
    } else {
      s.literal = std::string(seg);
    }
    e.segments.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  e.handler = std::move(handler);
  entries_.push_back(std::move(e));
  std::vector<std::string_view> literals;
  for (const Segment& seg : entries_.back().segments) {
    if (!seg.param.empty()) break;
    literals.push_back(seg.literal);
  }
  file(literals);
}

void Router::mount(std::string_view prefix, GroupHandler group) {
  if (!prefix.starts_with('/') || prefix.ends_with('/'))
    throw std::invalid_argument("group prefix must begin and not end with /: " + std::string(prefix));
  Entry e;
  e.prefix = std::string(prefix);
  e.group = std::move(group);
  entries_.push_back(std::move(e));
  std::vector<std::string_view> literals;
  std::string_view rest = std::string_view(entries_.back().prefix).substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    literals.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  file(literals);
}

bool Router::match(const std::vector<Segment>& segs, std::string_view path, Request& req) {
  if (!path.starts_with('/')) return false;
  // Walked twice: once to see whether the pattern fits, with nothing made, and only then for the parameters, so
  // that the many routes a request does not match cost no decoded copies.
  auto walk = [&](std::map<std::string, std::string, std::less<>>* params) {
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const Segment& s = segs[i];
      if (s.rest) {
        if (params) (*params)[s.param] = std::string(rest);
        return true;
      }
      auto slash = rest.find('/');
      const bool last = i + 1 == segs.size();
      if (last != (slash == std::string_view::npos)) return false;
      std::string_view seg = rest.substr(0, slash);
      if (!s.param.empty()) {
        if (seg.empty()) return false;
        if (params) (*params)[s.param] = percentDecode(seg);
      } else if (seg != s.literal) {
        return false;
      }
      rest = last ? std::string_view{} : rest.substr(slash + 1);
    }
    return true;
  };
  if (!walk(nullptr)) return false;
  std::map<std::string, std::string, std::less<>> params;
  walk(&params);
  req.params = std::move(params);
  return true;
}

boost::asio::awaitable<std::optional<Response>> Router::dispatch(Request& req) const {
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  Candidates candidates(*this, req.path);
  for (std::uint32_t i = 0; candidates.next(i);) {
    const Entry& e = entries_[i];
    if (e.group) {
      if (!underPrefix(req.path, e.prefix)) continue;
      // The group sees the path within it; the request's own is put back once it has answered or declined.
      std::string within = req.path.size() == e.prefix.size() ? std::string("/") : req.path.substr(e.prefix.size());
      req.path.swap(within);
      std::optional<Response> r = co_await e.group(req);
      req.path.swap(within);
      if (r) co_return r;
      continue;
    }
    if (e.method != method) continue;
    if (!match(e.segments, req.path, req)) continue;
    co_return co_await e.handler(req);
  }
  co_return std::nullopt;
}

const Handler* Router::plainRoute(Request& req, bool& grouped) const {
  grouped = false;
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  Candidates candidates(*this, req.path);
  for (std::uint32_t i = 0; candidates.next(i);) {
    const Entry& e = entries_[i];
    if (e.group) {
      if (underPrefix(req.path, e.prefix)) {
        grouped = true;
        return nullptr;
      }
      continue;
    }
    if (e.method != method) continue;
    if (match(e.segments, req.path, req)) return &e.handler;
  }
  return nullptr;
}

GroupHandler Router::asGroup() const {
  return [this](Request& req) { return dispatch(req); };
}

Response noSuchEndpoint(const Request& req) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = "no such endpoint";
  j["path"] = req.path;
  return jsonReply(j, 404);
}

namespace {

// A fixed answer from memory, with room for the headers the browser guard adds (four for a page), so that they do
// not copy it again.
Handler webFile(const std::string& name, std::string type, std::string cache) {
  const std::string_view bytes = webAsset(name);
  if (bytes.empty()) throw std::logic_error("no built-in web file named " + name);
  Response fixed;
  fixed.headers.set("content-type", type);
  if (!cache.empty()) fixed.headers.set("cache-control", cache);
  fixed.body = std::string(bytes);
  return [fixed = std::move(fixed)](Request&) -> boost::asio::awaitable<Response> {
    Response r;
    r.headers.reserve(fixed.headers.all().size() + 4);
    r = fixed;
    co_return r;
  };
}

}  // namespace

void addWebFileRoutes(Router& router) {
  const std::string logoCache = "public, max-age=31536000, immutable";
  router.add("GET", "/", webFile("index.html", "text/html; charset=utf-8", ""));
  router.add("GET", "/favicon.svg", webFile("favicon.svg", "image/svg+xml", "public, max-age=86400"));
  router.add("GET", "/brand/logo-1x.f9f77250.png", webFile("logo-1x.png", "image/png", logoCache));
  router.add("GET", "/brand/logo-2x.aa702648.png", webFile("logo-2x.png", "image/png", logoCache));
  router.add("GET", "/brand/logo-3x.98a480b8.png", webFile("logo-3x.png", "image/png", logoCache));
}

GroupHandler bodyCappedGroup(GroupHandler group) {
  return [group = std::move(group)](Request& req) -> boost::asio::awaitable<std::optional<Response>> {
    std::optional<BodyTooLarge> tooLarge;
    try {
      co_return co_await group(req);
    } catch (const BodyTooLarge& e) {
      tooLarge = e;
    }
    co_return tooLargeResponse(*tooLarge);
  };
}

int statusOf(nv::ApiErrorKind kind) {
  using enum nv::ApiErrorKind;
  switch (kind) {
    case badRequest: return 400;
    case signInNeeded: return 401;
    case forbidden: return 403;
    case notFound: return 404;
    case conflict: return 409;
    case gone: return 410;
    case tooLarge: return 413;
    case unsupportedType: return 415;
    case unprocessable: return 422;
    case failed: return 500;
    case notSupported: return 501;
    case upstreamFailed: return 502;
    case unavailable: return 503;
  }
  return 500;
}

Response errorResponse(const nv::ApiError& e, const Json& extra) {
  return errorResponse(e.what(), statusOf(e.kind()), extra);
}

Handler buildRouter(TokenAuthOptions auth, Router routes) {
  auto router = std::make_shared<const Router>(std::move(routes));

  Handler routed = [router](Request& req) -> boost::asio::awaitable<Response> {
    std::optional<std::string> shapeError;
    bool databaseBusy = false;
    try {
      // Every route other than the capped groups reads at most the general cap; the server enforces both.
      // A route of the outer table is awaited directly; only a mounted group goes through dispatch.
      bool grouped = false;
      if (const Handler* route = router->plainRoute(req, grouped)) co_return co_await (*route)(req);
      if (grouped)
        if (auto r = co_await router->dispatch(req)) co_return std::move(*r);
      co_return noSuchEndpoint(req);
    } catch (const BodyTooLarge& e) {
      co_return tooLargeResponse(e);
    } catch (const nv::ApiError& e) {
      // A route or a service refused in its own terms; the kind says the status.
      co_return errorResponse(e);
    } catch (const nlohmann::json::exception&) {
      // A body of the wrong shape that a route read without checking is the caller's fault, not the hub's.
      shapeError = "the request body is not JSON of the expected shape";
    } catch (const SqliteError& e) {
      if (!e.isBusy()) throw;
      databaseBusy = true;
    }
    if (databaseBusy) {
      // Another program (a backup, a sqlite3 shell) holds the write lock; the same request works once it lets go.
      Headers retry;
      retry.set("retry-after", "1");
      co_return errorResponse("the hub's database is locked by another program; try again in a moment", 503,
                              Json::object(), &retry);
    }
    co_return errorResponse(*shapeError, 400);
  };
  // The relay stream cap sits between authentication and the router; it looks only at relayed requests.
  auto cap = std::make_shared<RelayStreamCap>();
  Handler capped = [cap, inner = cap->middleware(std::move(routed))](Request& req) { return inner(req); };
  Handler authed = tokenAuth(std::move(auth), std::move(capped));
  return guardBrowser(std::move(authed));
}

}  // namespace kep
