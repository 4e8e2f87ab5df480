#pragma once
// The camera's name written on its own video: over the maker's door when it offers a name display, else as the
// hub's plain-text ONVIF overlay. Every write is read back before it counts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "nv_core/errors/api_error.h"
#include "nv_core/models/camera.h"
#include "nv_core/onvif/camera_osd_service.h"
#include "nv_core/onvif/osd_soap.h"

namespace kep {

// What a maker door reads of the name display.
struct OsdDoorState {
  std::string text;
  std::optional<nv::OsdCorner> corner;  // where the name is, when at one of `corners`
  std::vector<nv::OsdCorner> corners;   // where the door can put it
};

// The part of a maker client the name control uses. `close` gives a borrowed client back.
class OsdDoorClient {
 public:
  virtual ~OsdDoorClient() = default;
  // None: the door has no name display.
  virtual boost::asio::awaitable<std::optional<OsdDoorState>> readOsdName() = 0;
  virtual boost::asio::awaitable<void> writeOsdName(std::string text, std::optional<nv::OsdCorner> corner) = 0;
  virtual void close() = 0;
};

enum class OsdDoor { vendor, onvif };
enum class OsdSupport { supported, unsupported, unknown };
std::string_view osdDoorName(OsdDoor door);
std::string_view osdSupportName(OsdSupport support);

struct OsdNameStatus {
  OsdDoor door = OsdDoor::onvif;
  std::optional<bool> hasOverlay;
  OsdSupport nameSupport = OsdSupport::unknown;
  std::optional<std::string> text;
  OsdSupport cornerSupport = OsdSupport::unknown;
  std::optional<nv::OsdCorner> corner;
  std::vector<nv::OsdCorner> choices;  // in corner order
  std::optional<std::string> detail;

  nlohmann::ordered_json toJson() const;
  static OsdNameStatus fromVendor(const OsdDoorState& state);
  static OsdNameStatus fromOnvif(const nv::OnvifOsdState& state);
};

// An error reply ready for the client: status, text and the optional "reason" member.
struct OsdFailureReply {
  nv::ApiErrorKind kind = nv::ApiErrorKind::upstreamFailed;
  std::string error;
  std::optional<std::string> reason;
};

struct OsdWriteOutcome {
  std::optional<nv::OsdCorner> at;         // where the camera placed the name, when it said
  std::optional<OsdFailureReply> failure;  // set alone when the write failed
};

// The ONVIF account the calls use.
struct OsdLogin {
  std::string username;
  std::string password;
};

class OsdNameControl {
 public:
  using ClientMaker = std::function<std::shared_ptr<OsdDoorClient>(const nv::Camera&, const std::string& username,
                                                                   const std::string& password)>;
  // Reaches the camera's ONVIF overlays; a stand-in in tests.
  struct Overlays {
    std::function<boost::asio::awaitable<nv::CameraOsd>(std::string host, std::string text, std::string password,
                                                        std::optional<nv::OsdPosition>, bool mayRelocate,
                                                        std::string username)>
        write;
    std::function<boost::asio::awaitable<std::string>(std::string host, std::string password, std::string username)>
        remove;
    std::function<boost::asio::awaitable<nv::OnvifOsdState>(std::string host, std::string password,
                                                            std::string username)>
        read;
  };

  // Without `client`, every camera's door is taken as none; without `overlays`, the real ONVIF overlay service.
  explicit OsdNameControl(ClientMaker client = {}, std::optional<Overlays> overlays = std::nullopt);

  // Never throws.
  boost::asio::awaitable<OsdWriteOutcome> write(nv::Camera camera, OsdLogin login, nv::OsdCorner corner,
                                                std::string text, bool exactCorner = false) const;
  // Never throws: every outcome is a status.
  boost::asio::awaitable<OsdNameStatus> read(nv::Camera camera, OsdLogin login) const;
  // The text the removed overlay showed. Throws OsdWriteFailure and the ONVIF failures unchanged.
  boost::asio::awaitable<std::string> removeOverlay(nv::Camera camera, OsdLogin login) const;

 private:
  boost::asio::awaitable<std::optional<nv::OsdCorner>> writeOverVendor(const nv::Camera& camera, nv::OsdCorner corner,
                                                                       bool exactCorner, const std::string& text,
                                                                       const OsdLogin& login) const;
  boost::asio::awaitable<std::optional<nv::OsdCorner>> writeOverOnvif(const nv::Camera& camera, nv::OsdCorner corner,
                                                                      bool exactCorner, const std::string& text,
                                                                      const OsdLogin& login) const;
  std::shared_ptr<OsdDoorClient> clientFor(const nv::Camera& camera, const OsdLogin& login) const;

  ClientMaker client_;
  Overlays overlays_;
};

// The ONVIF position named like the corner, and back.
nv::OsdPosition osdPositionOf(nv::OsdCorner corner);
std::optional<nv::OsdCorner> osdCornerFromPosition(std::optional<nv::OsdPosition> position, std::optional<double> x,
                                                   std::optional<double> y);
// An error's short text for logs and status details: redacted, the password masked, its first line, trimmed,
// cut to 199 code points and "..." past 200.
std::string osdErrorWords(std::string_view text, std::string_view password);
std::string osdErrorWords(const std::exception_ptr& error, std::string_view password);
// The one-line text of a failure for replies: redacted, the password masked, first line, trimmed, uncut.
std::string failureWords(std::string_view text, std::string_view password);

// The most user-perceived characters (grapheme clusters) an on-screen name may have.
inline constexpr int kOsdNameLimit = 16;
std::size_t graphemeCount(std::string_view utf8);
bool osdNameFits(std::string_view text);

}  // namespace kep
