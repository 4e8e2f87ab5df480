/*
 * Checks how capabilities are judged from a camera's media profiles and then corrected by what is
 * documented for its model. A builder makes typed profiles, the rule functions turn a list of them
 * into supported, unsupported with a reason, or unknown, and withDocumented combines such results
 * with the documented data. Resolution lists, gathered from typed profiles or from stored
 * summaries, are tested in between.
 */
#include "nv_core/library/documented_capabilities.h"
#include "nv_core/onvif/capability_probe.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

// inSet chooses which of the two encoder slots is filled; the other keeps its default. The
// conditional yields the member itself, so the assignment changes p and not a copy.
TypedProfile profile(std::optional<std::string> encoding, int w, int h, bool inSet = false, bool audio = false) {
  TypedProfile p;
  p.token = "p";
  TypedEncoder e{std::move(encoding), w, h};
  (inSet ? p.configurationSetEncoder : p.videoEncoder) = e;
  p.audio = audio;
  return p;
}

TEST(CapabilityRules, H265FromProfiles) {
  EXPECT_EQ(h265Capability({profile("H264", 1920, 1080), profile("H265", 640, 360, true)}), Capability::supported());
  EXPECT_EQ(h265Capability({profile("H264", 1920, 1080), profile("JPEG", 640, 360)}),
            Capability::unsupported(CapabilityReason::h265NotInUse));
  EXPECT_EQ(h265FromEncodings({"hevc"}), Capability::supported());
  // Profiles without an encoder are no evidence against H.265, so they give couldNotCheck, as an
  // empty list does, and not h265NotInUse.
  TypedProfile bare;
  EXPECT_EQ(h265Capability({bare, bare}), Capability::unknown(CapabilityReason::couldNotCheck));
  EXPECT_EQ(h265Capability({}), Capability::unknown(CapabilityReason::couldNotCheck));
}

TEST(CapabilityRules, AudioFromProfiles) {
  EXPECT_EQ(audioCapability({}), Capability::unknown(CapabilityReason::couldNotCheck));
  EXPECT_EQ(audioCapability({profile("H264", 1, 1)}), Capability::unsupported(CapabilityReason::noAudioStream));
  EXPECT_EQ(audioCapability({profile("H264", 1, 1), profile(std::nullopt, 0, 0, true, true)}), Capability::supported());
}

TEST(CapabilityRules, Resolutions) {
  // The second 1920x1080 and the 0x0 entry drop out, while 360x640 counts as a different size from
  // 640x360.
  const auto r = profileResolutions({profile("H264", 1920, 1080), profile("H264", 640, 360),
                                     profile("H264", 1920, 1080), profile("H264", 0, 0), profile("H264", 360, 640)});
  EXPECT_EQ(r, (std::vector<Resolution>{{1920, 1080}, {640, 360}, {360, 640}}));
  std::vector<ProfileSummary> records(3);
  records[0].width = 640;
  records[0].height = 360;
  records[1].width = 1280;  // no height: skipped
  records[2].width = 1280;
  records[2].height = 720;
  // The larger size comes first although its record came last.
  EXPECT_EQ(recordResolutions(records), (std::vector<Resolution>{{1280, 720}, {640, 360}}));
}

TEST(DocumentedCapabilities, LowersWhatTheModelContradicts) {
  CameraCapabilities probed;
  probed.ptz = Capability::unknown();
  probed.audio = Capability::unsupported(CapabilityReason::noAudioStream);
  struct Case {
    DocumentedCapabilities d;
    Capability ptz, audio;
  };
  DocumentedCapabilities onlyMode;
  onlyMode.ptzMode = "pt";
  onlyMode.autotrack = true;
  DocumentedCapabilities noPtz;
  noPtz.ptz = false;
  DocumentedCapabilities twoWay;
  twoWay.twoWay = true;
  DocumentedCapabilities micFalseTwoWay;
  micFalseTwoWay.mic = false;
  micFalseTwoWay.twoWay = true;
  DocumentedCapabilities noTwoWay;
  noTwoWay.twoWay = false;
  DocumentedCapabilities form;
  form.form = "dome";
  // twoWay set to true lowers audio to audioOffOnCamera, but a documented missing microphone gives
  // the stronger reason when both are set. A ptzMode, a form or a false twoWay changes neither
  // result.
  const std::vector<Case> cases{
      {onlyMode, probed.ptz, probed.audio},
      {noPtz, Capability::unsupported(CapabilityReason::noPtzOnModel), probed.audio},
      {twoWay, probed.ptz, Capability::unsupported(CapabilityReason::audioOffOnCamera)},
      {micFalseTwoWay, probed.ptz, Capability::unsupported(CapabilityReason::noMicrophoneOnModel)},
      {noTwoWay, probed.ptz, probed.audio},
      {form, probed.ptz, probed.audio},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto out = withDocumented(probed, cases[i].d);
    EXPECT_EQ(out.ptz, cases[i].ptz) << i;
    EXPECT_EQ(out.audio, cases[i].audio) << i;
  }
  // A capability the camera showed stays.
  CameraCapabilities shown = probed;
  shown.ptz = Capability::supported();
  shown.audio = Capability::supported();
  DocumentedCapabilities none;
  none.ptz = false;
  none.mic = false;
  EXPECT_EQ(withDocumented(shown, none).ptz, Capability::supported());
  EXPECT_EQ(withDocumented(shown, none).audio, Capability::supported());
}

}  // namespace
}  // namespace nv
