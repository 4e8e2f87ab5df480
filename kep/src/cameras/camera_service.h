#pragma once

// The hub's camera list: adding a camera (confirming the address, reading what it says about itself, finding
// playable streams and checking the account on the video), learning its streams again, the small edits of the
// cameras API, removing it, and reconciling the media engine with what is stored. The stored cameras are the
// only state; every operation reads the stored camera, writes a changed copy back, and runs on the one loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cameras/camera_probe.h"
#include "media/media_streams.h"
#include "nv_core/models/camera.h"
#include "nv_core/models/camera_identity.h"
#include "nv_core/onvif/camera_info.h"
#include "nv_core/onvif/media_streams.h"
#include "nv_core/onvif/stream_resolution.h"
#include "nv_core/rtsp/rtsp_probe.h"
#include "nv_core/strings.h"

namespace kep {

class CameraRepository;

struct AddCameraRequest {
  std::string host;
  std::string username;
  std::string password;
  std::optional<std::string> name;
  std::optional<std::string> manualPath;
  std::optional<std::string> profileId;
  std::optional<int> onvifPort;
  std::optional<int> rtspPort;
};

struct AddCameraResult {
  std::optional<nv::Camera> camera;
  nv::StreamSource source = nv::StreamSource::none;
  std::optional<std::string> message;
  bool verified = false;
  bool signInRefused = false;
  // The camera's id is stored for another camera that still answers with it at its own address.
  bool conflict = false;
};

// `message` with every secret of URLs redacted and the given password removed wherever it appears.
std::string scrubbedText(std::string_view message, std::string_view password);

class CameraService {
 public:
  // What the service calls to reach cameras; tests hand in stand-ins.
  struct Reach {
    // `openPort`: the ONVIF port the user gave, asked first.
    std::function<boost::asio::awaitable<std::optional<nv::DiscoveredCamera>>(std::string host,
                                                                              std::optional<int> openPort)>
        confirm;
    std::function<boost::asio::awaitable<nv::ResolvedStreams>(nv::DiscoveredCamera, nv::Credentials,
                                                              nv::ResolveOptions)>
        resolve;
    std::function<boost::asio::awaitable<nv::CameraInfo>(nv::CameraAccount)> info;
    nv::RtspProbe probe;
    // The camera's own ONVIF streams, and a still (host, username, password) for the probe.
    std::function<boost::asio::awaitable<std::vector<nv::CameraStream>>(nv::FetchStreamsArgs)> streams;
    std::function<boost::asio::awaitable<std::optional<std::string>>(std::string, std::string, std::string)> still;
    static Reach real();
  };

  // `strings` name the streams found; the hub hands its own, which outlive the service.
  explicit CameraService(CameraRepository& repository, Reach reach = Reach::real(),
                         const nv::CoreStrings& strings = coreWording());
  static const nv::CoreStrings& coreWording();

  // Callbacks the daemon sets; an absent one is skipped (no holdsBackHook: nothing is held back).
  // The media engine's apply.
  std::function<boost::asio::awaitable<void>(std::vector<MediaStream>)> applyStreamsHook;
  std::function<boost::asio::awaitable<void>()> applyRecordingHook;
  std::function<boost::asio::awaitable<void>(std::string id)> forgetHook;
  std::function<void(const nv::Camera&)> addedHook;
  std::function<bool(const nv::Camera&)> holdsBackHook;
  std::function<boost::asio::awaitable<bool>(std::string id)> retryHook;
  std::function<bool(const nv::Camera&, bool relearn)> carryHook;

  std::vector<nv::Camera> list();
  // Moves whenever list() may answer otherwise (the repository's revision).
  std::uint64_t listRevision();
  std::optional<nv::Camera> byId(const std::string& id);

  boost::asio::awaitable<AddCameraResult> add(AddCameraRequest request);
  // What an add would find at the host with that account; stores nothing. The host is trimmed and valid.
  boost::asio::awaitable<ProbeReport> probe(std::string host, std::string username, std::string password,
                                            std::optional<int> onvifPort = std::nullopt);
  boost::asio::awaitable<bool> remove(std::string id);
  std::optional<nv::Camera> rename(const std::string& id, const std::string& name);
  boost::asio::awaitable<std::optional<nv::Camera>> setVideoFit(std::string id, nv::VideoFit fit);
  boost::asio::awaitable<std::optional<nv::Camera>> setMotion(std::string id, std::optional<bool> detectMotion,
                                                              std::optional<nv::MotionSource> source, bool clearSource,
                                                              std::optional<nv::MotionSensitivity> sensitivity,
                                                              bool clearSensitivity);
  boost::asio::awaitable<std::optional<nv::Camera>> setTransport(std::string id,
                                                                 std::optional<nv::StreamTransport> transport);
  boost::asio::awaitable<std::optional<nv::Camera>> setCredentials(std::string id, std::string username,
                                                                   std::string password);
  boost::asio::awaitable<std::optional<nv::Camera>> setPorts(std::string id, std::optional<int> onvifPort,
                                                             std::optional<int> rtspPort);
  std::optional<nv::Camera> setOsdCorner(const std::string& id, std::optional<nv::OsdCorner> corner);
  boost::asio::awaitable<std::optional<nv::Camera>> relearnStreams(std::string id);
  boost::asio::awaitable<std::optional<nv::Camera>> saveSubstreamPath(std::string id, std::string url, int width,
                                                                      int height);
  boost::asio::awaitable<void> reconcile();

  // True when the camera refused the account on its first stream.
  boost::asio::awaitable<bool> checkSignIn(std::string host, std::string username, std::string password,
                                           std::vector<nv::CameraStream> streams);

 private:
  boost::asio::awaitable<std::optional<nv::Camera>> relearn(nv::Camera camera, nv::Credentials account);
  boost::asio::awaitable<std::optional<nv::Camera>> savePortsWhileHeld(const nv::Camera& stored, nv::Camera changed);
  boost::asio::awaitable<void> askOnceIfHeld(const nv::Camera& camera);
  // True when the stored camera's address still answers with `id` (its endpoint reference or MAC).
  boost::asio::awaitable<bool> stillAnswersWith(nv::Camera stored, nv::CameraId id, nv::Credentials addAccount);
  void noteNewAccount(const std::string& host, const std::string& username);
  bool heldBack(const nv::Camera& camera) const { return holdsBackHook && holdsBackHook(camera); }

  CameraRepository& repository_;
  Reach reach_;
  const nv::CoreStrings& strings_;
};

// Streams of a catalogue profile: main, extras numbered by position, and the last as sub.
std::vector<nv::CameraStream> streamsFromProfile(const nv::CoreStrings& l, const std::vector<std::string>& paths,
                                                 int port, const std::string& host, const std::string& username,
                                                 const std::string& password);
// Every URL that parses with a host moved onto `port`.
std::vector<nv::CameraStream> streamsOnRtspPort(std::vector<nv::CameraStream> streams, int port);

}  // namespace kep
