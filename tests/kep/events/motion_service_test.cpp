// What the motion watches write about a camera: URL credentials and the account's password are hidden.

#include <gtest/gtest.h>

#include "events/motion_service.h"

namespace kep {
namespace {

nv::Camera cameraWith(const std::string& password) {
  nv::Camera c;
  c.ip = "10.0.0.5";
  c.name = "Porch";
  c.streams.push_back(nv::CameraStream{});
  // The password sits in the URL's user part, the only place this camera record carries it.
  c.streams.back().url = "rtsp://admin:" + password + "@10.0.0.5/main";
  return c;
}

TEST(ScrubForCamera, HidesThePasswordAlsoWhenTheMarkerHoldsIt) {
  struct Case {
    std::string password;
    std::string text;
  };
  // "red" and "act" occur in the marker itself; "x" is too short to be told from ordinary text.
  const std::vector<Case> cases = {{"S3cret-pw", "login S3cret-pw refused, S3cret-pw again"},
                                   {"red", "sign-in red refused: red"},
                                   {"act", "act act"},
                                   {"x", "x marks"}};
  for (const auto& c : cases) {
    const std::string out =
        scrubForCamera(c.text + " at rtsp://admin:" + c.password + "@10.0.0.5/main", cameraWith(c.password));
    // The one-letter password is left out of this check, as ordinary words may hold it; the URL
    // check below still applies to it.
    if (c.password.size() > 1) {
      std::string rest = out;
      // Markers are cut out first, or "red" and "act" would be found inside "<redacted>" itself
      // and look like a leak. The marker is 10 characters long, and the search starts over after
      // each cut.
      for (auto at = rest.find("<redacted>"); at != std::string::npos; at = rest.find("<redacted>")) rest.erase(at, 10);
      EXPECT_EQ(rest.find(c.password), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("admin:" + c.password), std::string::npos) << out;
  }
}

TEST(WatchSignature, ANameOnlyChangeKeepsTheWatchAndWhatItWatchesThroughDoesNot) {
  const nv::Camera base = cameraWith("pw");
  const auto signature = [](const nv::Camera& c, bool held = false) {
    // The callback's answer is fixed per call, so the held state can change while the camera stays
    // the same.
    return MotionService::watchSignature(c, [held](const nv::Camera&) { return held; });
  };
  nv::Camera renamed = base;
  renamed.name = "Back door";
  EXPECT_EQ(signature(renamed), signature(base));

  nv::Camera moved = base;
  moved.ip = "10.0.0.6";
  nv::Camera otherPort = base;
  otherPort.onvifPort = 8080;
  nv::Camera off = base;
  // Flipped, not set, so it differs from the base whatever the default is.
  off.detectMotion = !base.detectMotion;
  for (const nv::Camera* c : {&moved, &otherPort, &off}) EXPECT_NE(signature(*c), signature(base));
  // The same camera record gives another signature once its sign-in is held.
  EXPECT_NE(signature(base, true), signature(base));
}

}  // namespace
}  // namespace kep
