#pragma once

// The built-in RTSP path templates of the camera families, and the RTSP URLs and candidate streams built from them.

#include "nv_core/models/camera_stream.h"
#include "nv_core/strings.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

struct RtspTemplate {
  std::string_view id{};
  std::string_view label{};                      // the maker's name as shown
  std::span<const std::string_view> paths{};     // main stream first
  std::span<const std::string_view> keywords{};  // lower case; found anywhere in "maker model"
};

// The eight templates in their fixed order.
std::span<const RtspTemplate> rtspTemplates();

// The first template (table order) one of whose keywords occurs in the lower-cased "maker model"; none when that
// text is blank or nothing matches. "reolink-legacy" has no keywords and is never chosen.
const RtspTemplate* templateFor(const std::optional<std::string>& maker,
                                const std::optional<std::string>& model = std::nullopt);

// "rtsp://user:pass@host:port/path" with both parts of the user information percent-encoded; without a user name
// there is no user information. The port is always written; the path gets a leading slash.
std::string rtspUrl(std::string_view host, int port, std::string_view path, std::string_view username,
                    std::string_view password);

// Candidate streams: with a template for the maker and model, one labelled stream per path (main, extras, sub);
// without one, every path of every template, named by the template's label and without roles.
std::vector<CameraStream> streamsFromTemplate(const CoreStrings& l, std::string_view host, int port,
                                              std::string_view username, std::string_view password,
                                              const std::optional<std::string>& manufacturer = std::nullopt,
                                              const std::optional<std::string>& model = std::nullopt);

}  // namespace nv
