// Camera answers through the SOAP parser and every reader of them: the lenient profile, stream URI and MAC
// readers, the typed readers (which may only throw their own errors), the fault texts, the clock answer, the
// HTTP date, the snapshot URI readers, the PullPoint readers and the encoder, overlay, preset and IR-cut readers.
#include "nv_core/onvif/clock_soap.h"
#include "nv_core/onvif/encoder_soap.h"
#include "nv_core/onvif/events_soap.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/onvif_messages.h"
#include "nv_core/onvif/osd_soap.h"
#include "nv_core/onvif/ptz_imaging_soap.h"
#include "nv_core/onvif/snapshot_service.h"
#include "nv_core/onvif/soap.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The raw readers take any text, XML or not.
  if (const auto clock = nv::CameraClockAnswer::parse(text)) (void)clock->summary();
  (void)nv::rawSoapFaultText(text);
  (void)nv::httpDateOf(text);
  (void)nv::isStillImage(text);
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
  (void)nv::SnapshotSoap::readSnapshotUri(answer.body);
  (void)nv::EventsSoap::grantedDuration(answer.body);
  (void)nv::EventsSoap::subscriptionAddress(answer.body);
  (void)nv::EventsSoap::motionState(answer.body);
  for (const auto& c : nv::EncoderSoap::readConfigurations(answer.body)) {
    (void)nv::encoderChoices(c, nv::EncoderSoap::readOptions(answer.body));
    (void)nv::EncoderSoap::setConfiguration(c, nv::EncoderChanges{c.height, c.width, 5, 10});
  }
  const auto overlays = nv::OsdSoap::readOsds(answer.body);
  const auto osdOptions = nv::OsdSoap::readOsdOptions(answer.body);
  if (!overlays.empty()) (void)nv::choosePosition(nv::OsdPosition::upperLeft, osdOptions, overlays.front(), overlays);
  (void)nv::PtzSoap::readPresets(answer.body);
  (void)nv::ImagingSoap::parseIrCutMode(nv::ImagingSoap::readIrCutFilter(answer.body));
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
  guard([&] { (void)nv::readTypedSnapshotUri(answer, false); });
  guard([&] { (void)nv::readTypedSnapshotUri(answer, true); });
  guard([&] { (void)nv::PtzSoap::readTypedPresets(answer); });
  return 0;
}
