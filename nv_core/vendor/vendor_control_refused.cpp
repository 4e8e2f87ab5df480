#include "nv_core/vendor/vendor_control_refused.h"

namespace nv {

namespace {

std::string textForm(const std::string& what, const std::string& message, const std::optional<int>& code) {
  std::string out = "the camera refused " + what;
  if (code) out += " (code " + std::to_string(*code) + ")";
  return out + ": " + message;
}

}  // namespace

VendorControlRefused::VendorControlRefused(std::string what, std::string message, Details details)
    : std::runtime_error(textForm(what, message, details.code)),
      what_(std::move(what)),
      message_(std::move(message)),
      details_(details) {}

}  // namespace nv
