#include "nv_core/library/documented_capabilities.h"

namespace nv {

CameraCapabilities withDocumented(const CameraCapabilities& probed, const DocumentedCapabilities& d) {
  if (!d.mic && !d.twoWay && !d.ptz && !d.light && !d.form) return probed;
  Capability ptz = probed.ptz;
  if (probed.ptz.state != CapabilityState::supported && d.ptz == false) {
    ptz = Capability::unsupported(CapabilityReason::noPtzOnModel);
  }
  std::optional<bool> mic = d.mic;
  if (!mic && d.twoWay == true) mic = true;
  Capability audio = probed.audio;
  if (probed.audio.state != CapabilityState::supported && mic) {
    // A model with a microphone whose camera offers no audio has it switched off.
    audio = Capability::unsupported(*mic ? CapabilityReason::audioOffOnCamera : CapabilityReason::noMicrophoneOnModel);
  }
  CapabilitiesChanges changes;
  changes.audio = audio;
  changes.ptz = ptz;
  return probed.copyWith(changes);
}

}  // namespace nv
