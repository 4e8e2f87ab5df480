// The clock routes and the networks, subnet, probe and scan routes of the cameras router.

#include <set>

#include "routes/cameras_routes.h"
#include "cameras/camera_service.h"
#include "cameras/clock_keeper.h"
#include "nv_core/discovery/camera_scanner.h"
#include "nv_core/library/camera_db.h"
#include "state/network_repository.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// None for a missing or null field; an empty optional with `bad` set for another JSON type.
std::optional<std::string> textField(const Json& body, const char* key, std::optional<std::string>& bad) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = std::string(key) + " must be a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

const char* kLocalRangeRule =
    "range must be a local IPv4 range (private, link-local, 100.64.0.0/10 or loopback), "
    "such as 192.168.1.0/24";

Json foundJson(const nv::DiscoveredCamera& c) {
  Json j = Json::object();
  j["ip"] = c.ip;
  j["serviceUrl"] = c.serviceUrl;
  j["verified"] = c.verified;
  if (c.manufacturer) j["manufacturer"] = *c.manufacturer;
  if (c.model) j["model"] = *c.model;
  if (c.endpointReference) j["endpointReference"] = *c.endpointReference;
  return j;
}

}  // namespace

void addClockRoutes(Router& router, const CamerasRouterDeps& deps) {
  ClockKeeper* keeper = deps.clocks;
  if (!keeper) return;
  router.add("GET", "/clocks",
             [keeper](Request&) -> asio::awaitable<Response> { co_return okResponse(keeper->status()); });
  router.add("POST", "/clocks/sync", [keeper](Request&) -> asio::awaitable<Response> {
    auto [joined, run] = co_await keeper->requestSync();
    Json j = Json::object();
    j["joined"] = joined;
    j["run"] = run->toJson();
    co_return okResponse(std::move(j), joined ? 200 : 202);
  });
}

void addFindRoutes(Router& router, const CamerasRouterDeps& deps) {
  CameraService* service = deps.cameras;
  NetworkRepository* network = deps.network;
  auto interfaces = deps.interfaces ? deps.interfaces : [] { return Json::array(); };
  auto scan = deps.scan ? deps.scan : [](nv::ScanRequest r) { return nv::scanCameras(std::move(r)); };
  auto saved = [network] { return network ? network->scanSubnets() : std::vector<std::string>{}; };

  router.add("GET", "/networks", [interfaces, saved](Request&) -> asio::awaitable<Response> {
    Json j = Json::object();
    j["interfaces"] = interfaces();
    j["scanSubnets"] = saved();
    j["maxScanSubnets"] = kMaxScanSubnets;
    co_return okResponse(std::move(j));
  });

  router.add("PUT", "/networks/subnets", [network](Request& req) -> asio::awaitable<Response> {
    std::optional<Response> reply;
    auto body = objectBody(req.body, reply);
    if (!body) co_return std::move(*reply);
    auto list = body->find("subnets");
    if (list == body->end() || !list->is_array()) co_return errorResponse("subnets must be a list of CIDR ranges", 400);
    std::vector<std::string> sent;
    for (const auto& item : *list)
      if (item.is_string()) sent.push_back(item.get<std::string>());
    // Only local ranges are kept: a saved subnet is swept without a person asking each time.
    std::vector<std::string> local;
    for (const auto& s : sent)
      if (nv::isLocalRange(trimmed(s))) local.push_back(s);
    const std::vector<std::string> stored = network ? network->saveScanSubnets(local) : std::vector<std::string>{};
    const std::set<std::string> kept(stored.begin(), stored.end());
    Json rejected = Json::array();
    for (const auto& s : sent)
      if (!kept.contains(trimmed(s))) rejected.push_back(s);
    Json j = Json::object();
    j["scanSubnets"] = stored;
    j["rejected"] = std::move(rejected);
    co_return okResponse(std::move(j));
  });

  router.add("POST", "/probe", [service](Request& req) -> asio::awaitable<Response> {
    std::optional<Response> reply;
    auto body = objectBody(req.body, reply);
    if (!body) co_return std::move(*reply);
    std::optional<std::string> bad;
    const std::string host = trimmed(textField(*body, "host", bad).value_or(""));
    const std::string username = textField(*body, "username", bad).value_or("");
    const std::string password = textField(*body, "password", bad).value_or("");
    // A camera whose ONVIF service is not on the usual port is tested where it answers.
    std::optional<int> onvifPort;
    if (auto it = body->find("onvifPort"); it != body->end() && !it->is_null()) {
      const bool whole = it->is_number_integer() || it->is_number_unsigned();
      const long long v = whole ? it->get<long long>() : 0;
      if (v < 1 || v > 65535)
        bad = "onvifPort must be a port (1 to 65535) or null";
      else
        onvifPort = static_cast<int>(v);
    }
    if (bad) co_return errorResponse(*bad, 400);
    if (host.empty()) co_return errorResponse("host is required", 400);
    if (!isCameraHost(host)) co_return errorResponse("host must be an IP address or a DNS name, without a port", 400);
    ProbeReport report = co_await service->probe(host, username, password, onvifPort);
    co_return okResponse(report.toJson());
  });

  router.add("POST", "/scan", [scan, interfaces, saved](Request& req) -> asio::awaitable<Response> {
    std::optional<std::string> range;
    if (!trim(req.body).empty()) {
      std::optional<Response> reply;
      auto body = objectBody(req.body, reply);
      if (!body) co_return std::move(*reply);
      std::optional<std::string> bad;
      range = textField(*body, "range", bad);
      if (bad) co_return errorResponse(*bad, 400);
      if (range) range = trimmed(*range);
      if (range && range->empty()) range.reset();
    }
    // Only local space is swept, so a typed range cannot aim the hub's connections across the internet.
    if (range && !nv::isLocalRange(*range)) co_return errorResponse(kLocalRangeRule, 400);
    nv::ScanRequest request;
    request.range = range;
    if (!range) request.extraSubnets = saved();
    const std::vector<std::string> subnets = request.extraSubnets;
    std::vector<nv::DiscoveredCamera> found = co_await scan(std::move(request));
    Json list = Json::array();
    for (auto& c : found) {
      if (auto named = nv::CameraDb::instance().identify(c.model, c.manufacturer))
        c = c.withBrand(named->first, named->second);
      list.push_back(foundJson(c));
    }
    Json searched = Json::object();
    if (range) searched["range"] = *range;
    searched["interfaces"] = interfaces();
    searched["subnets"] = subnets;
    if (range) {
      searched["method"] = "a sweep of " + *range;
    } else if (subnets.empty()) {
      searched["method"] = "WS-Discovery, then a sweep of this hub's own subnet";
    } else {
      searched["method"] = "WS-Discovery, then a sweep of this hub's own subnet and " + nv::text::join(subnets, ", ");
    }
    Json j = Json::object();
    j["found"] = std::move(list);
    j["searched"] = std::move(searched);
    co_return okResponse(std::move(j));
  });
}

}  // namespace kep
