#pragma once
// The hub's HTTP handler: the stages in their fixed order over the route table that the daemon fills.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/auth.h"
#include "http/http_types.h"
#include "nv_core/errors/api_error.h"

namespace kep {

// A mounted group answers, or declines with none so that the table goes on.
using GroupHandler = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

// An ordered table of routes and mounted groups; the first route that answers wins.
class Router {
 public:
  // `pattern` begins with "/"; `<name>` takes one segment, `<name|.*>` the rest of the path.
  // Throws std::invalid_argument for a malformed pattern or an unknown method.
  void add(std::string_view method, std::string_view pattern, Handler handler);
  void mount(std::string_view prefix, GroupHandler group);
  // None when no route answers.
  boost::asio::awaitable<std::optional<Response>> dispatch(Request& req) const;
  // Without a coroutine of its own: the plain route that answers the request (its parameters set) when no mounted
  // group's prefix comes before it, else none; `grouped` tells whether such a group was met, so that only
  // dispatch can say.
  const Handler* plainRoute(Request& req, bool& grouped) const;
  // The router as a group of an outer table.
  GroupHandler asGroup() const;

 private:
  struct Segment {
    std::string literal;
    std::string param;  // set for a parameter
    bool rest = false;
  };
  struct Entry {
    std::string method;  // empty for a mounted group
    std::vector<Segment> segments;
    std::string prefix;
    Handler handler;
    GroupHandler group;
  };
  // The entries are filed by the literal segments their pattern (or prefix) begins with, at most kKeyDepth of
  // them, joined by "/": byKey_[d] holds those filed under d segments. A path can match only the entries filed
  // under its own first 0 to kKeyDepth segments, so a look-up reads those few lists, merged in table order,
  // rather than the whole table.
  static constexpr std::size_t kKeyDepth = 3;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Bucket = std::unordered_map<std::string, std::vector<std::uint32_t>, KeyHash, std::equal_to<>>;
  class Candidates;

  static bool match(const std::vector<Segment>& segs, std::string_view path, Request& req);
  static bool underPrefix(std::string_view path, std::string_view prefix);
  void file(const std::vector<std::string_view>& literals);
  std::vector<Entry> entries_;
  std::array<Bucket, kKeyDepth + 1> byKey_;
};

// The status of each kind of error: the one place where a kind becomes HTTP.
int statusOf(nv::ApiErrorKind kind);
// {ok:false, error} with the status of the error's kind, as errorResponse writes it. The router answers a thrown
// ApiError with it; a route may return it.
Response errorResponse(const nv::ApiError& e, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// The 404 every unknown path gets.
Response noSuchEndpoint(const Request& req);

// A group whose bodies are read under the small cap: BodyTooLarge from it is answered 413.
GroupHandler bodyCappedGroup(GroupHandler group);

// GET of the hub's own page, its icon and its three logo images, built into the program and answered from memory.
void addWebFileRoutes(Router& router);

// The whole pipeline: guardBrowser, tokenAuth, the relay stream cap, the route table, and behind it the
// not-found answer. JSON of the wrong shape that escapes a route is answered 400.
Handler buildRouter(TokenAuthOptions auth, Router routes);

}  // namespace kep
