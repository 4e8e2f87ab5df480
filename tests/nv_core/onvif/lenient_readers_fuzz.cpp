// Camera answers through the SOAP parser and every reader of them: the lenient profile, stream URI and MAC
// readers, the typed readers (which may only throw their own errors) and the fault text.
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/onvif_messages.h"
#include "nv_core/onvif/soap.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nv::SoapAnswer answer;
  try {
    answer = nv::parseSoapAnswer(text);
  } catch (const std::exception&) {
    return 0;
  }
  (void)nv::profilesFromAnswer(answer.body);
  (void)nv::streamUriFromAnswer(answer.body);
  (void)nv::readMac(answer.body);
  (void)nv::readClockTime(answer.body);
  (void)nv::soapFaultText(answer);
  const auto guard = [](auto&& read) {
    try {
      read();
    } catch (const nv::OnvifTypeError&) {
    }
  };
  guard([&] { (void)nv::readTypedProfiles(answer, false); });
  guard([&] { (void)nv::readTypedProfiles(answer, true); });
  guard([&] { (void)nv::readTypedStreamUri(answer, false); });
  guard([&] { (void)nv::readTypedStreamUri(answer, true); });
  guard([&] { (void)nv::readDeviceInformation(answer); });
  guard([&] { (void)nv::readCapabilities(answer); });
  guard([&] { (void)nv::readServices(answer); });
  guard([&] { (void)nv::readPtzConfigurations(answer); });
  guard([&] { (void)nv::readHasContinuousZoomSpace(answer); });
  return 0;
}
