#include "media/engine_http.h"
#include "nv_core/library/camera_db.h"
#include "nv_core/text/text.h"
#include "vendor/vendor_clients.h"

namespace kep {

VendorClientPtr vendorClientFor(boost::asio::any_io_executor executor, const VendorClientArgs& a) {
  const nv::CameraDb& db = nv::CameraDb::instance();
  std::optional<std::string> door = a.controlApi;
  if (!door) {
    if (auto pairing = db.controlPairingFor(a.manufacturer, a.model)) door = pairing->api;
  }
  if (!door) return nullptr;
  nlohmann::json profile = db.controlApis.profileFor(door).value_or(nlohmann::json::object());
  if (!profile.is_object()) profile = nlohmann::json::object();
  const std::string host = a.host.value_or("");
  const VendorSignIn signIn = vendorSignInOf(profile);
  if (*door == "reolink_http_json_cgi")
    return std::make_shared<ReolinkControlClient>(executor, host, a.username, a.password, 0, defaultVendorPost,
                                                  std::move(profile));
  if (*door == "hikvision_isapi_direct")
    return std::make_shared<HikvisionControlClient>(host, 1, vendorExchange(a.username, a.password, signIn),
                                                    std::move(profile));
  if (*door == "foscam_cgi_proxy_direct")
    return std::make_shared<FoscamControlClient>(host, a.username, a.password,
                                                 vendorExchange(std::nullopt, std::nullopt), std::move(profile));
  if (*door == "axis_vapix_direct")
    return std::make_shared<AxisControlClient>(host, vendorExchange(a.username, a.password, signIn),
                                               std::move(profile));
  if (*door == "dahua_http_cgi")
    return std::make_shared<DahuaControlClient>(host, 0, vendorExchange(a.username, a.password, signIn),
                                                std::move(profile));
  return nullptr;
}

VendorSignIn vendorSignInOf(const nlohmann::json& p) {
  const auto it = p.find("http_sign_in");
  const bool digest = it != p.end() && it->is_string() && nv::text::lower(it->get<std::string>()) == "digest";
  return digest ? VendorSignIn::digestOnly : VendorSignIn::digestOrBasic;
}

std::string formQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryComponent(k) + "=" + queryComponent(v);
  }
  return out;
}

}  // namespace kep
