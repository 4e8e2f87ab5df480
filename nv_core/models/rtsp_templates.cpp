#include "nv_core/models/rtsp_templates.h"

#include "nv_core/net/url_credentials.h"

#include <array>
#include <cctype>

namespace nv {

namespace {

using P = std::string_view;
constexpr std::array<P, 2> kReolinkPaths{"/Preview_01_main", "/Preview_01_sub"};
constexpr std::array<P, 1> kReolinkWords{"reolink"};
constexpr std::array<P, 2> kReolinkLegacyPaths{"/h264Preview_01_main", "/h264Preview_01_sub"};
constexpr std::array<P, 2> kHikvisionPaths{"/Streaming/Channels/101", "/Streaming/Channels/102"};
constexpr std::array<P, 2> kHikvisionWords{"hikvision", "hiwatch"};
constexpr std::array<P, 2> kDahuaPaths{"/cam/realmonitor?channel=1&subtype=0", "/cam/realmonitor?channel=1&subtype=1"};
constexpr std::array<P, 3> kDahuaWords{"dahua", "amcrest", "lorex"};
constexpr std::array<P, 2> kTpLinkPaths{"/stream1", "/stream2"};
constexpr std::array<P, 4> kTpLinkWords{"tp-link", "tplink", "tapo", "vigi"};
constexpr std::array<P, 2> kXiongMaiPaths{"/11", "/12"};
constexpr std::array<P, 4> kXiongMaiWords{"xiongmai", "hamrol", "sofia", "general"};
constexpr std::array<P, 1> kAxisPaths{"/axis-media/media.amp"};
constexpr std::array<P, 1> kAxisWords{"axis"};
constexpr std::array<P, 2> kUniviewPaths{"/media/video1", "/media/video2"};
constexpr std::array<P, 2> kUniviewWords{"uniview", "unv"};

constexpr std::array<RtspTemplate, 8> kTemplates{{
    {"reolink", "Reolink", kReolinkPaths, kReolinkWords},
    {"reolink-legacy", "Reolink (legacy firmware)", kReolinkLegacyPaths, {}},
    {"hikvision-isapi", "Hikvision", kHikvisionPaths, kHikvisionWords},
    {"dahua", "Dahua", kDahuaPaths, kDahuaWords},
    {"tp-link", "TP-Link", kTpLinkPaths, kTpLinkWords},
    {"xiongmai", "XiongMai", kXiongMaiPaths, kXiongMaiWords},
    {"axis", "Axis", kAxisPaths, kAxisWords},
    {"uniview", "Uniview", kUniviewPaths, kUniviewWords},
}};

// Percent-encoding of a URI component: only the unreserved letters, digits and -_.~ stay; every other byte is
// escaped. A password's "'" or "!*()" left bare is refused by the media engine's configuration (or misread by
// ffmpeg), so the camera would be added with streams that never play.
std::string encodeComponent(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    const bool unreserved = (ch < 0x80 && std::isalnum(ch)) || ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (unreserved) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 0xF];
    }
  }
  return out;
}

}  // namespace

std::span<const RtspTemplate> rtspTemplates() { return kTemplates; }

const RtspTemplate* templateFor(const std::optional<std::string>& maker, const std::optional<std::string>& model) {
  std::string text = maker.value_or("") + " " + model.value_or("");
  bool blank = true;
  for (char& ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (!std::isspace(u)) blank = false;
    ch = static_cast<char>(std::tolower(u));
  }
  if (blank) return nullptr;
  for (const RtspTemplate& t : kTemplates) {
    for (std::string_view word : t.keywords) {
      if (text.find(word) != std::string::npos) return &t;
    }
  }
  return nullptr;
}

std::string rtspUrl(std::string_view host, int port, std::string_view path, std::string_view username,
                    std::string_view password) {
  std::string url = "rtsp://";
  if (!username.empty()) {
    url += encodeComponent(username);
    url += ':';
    url += encodeComponent(password);
    url += '@';
  }
  url += joinHostPort(host, port);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

std::vector<CameraStream> streamsFromTemplate(const CoreStrings& l, std::string_view host, int port,
                                              std::string_view username, std::string_view password,
                                              const std::optional<std::string>& manufacturer,
                                              const std::optional<std::string>& model) {
  std::vector<CameraStream> out;
  if (const RtspTemplate* t = templateFor(manufacturer, model)) {
    const std::size_t n = t->paths.size();
    for (std::size_t i = 0; i < n; ++i) {
      StreamRole role = i == 0 ? StreamRole::main : (i == n - 1 ? StreamRole::sub : StreamRole::extra);
      StreamDetails details;
      if (role == StreamRole::extra) details.streamNumber = static_cast<int>(i) + 1;
      out.push_back(CameraStream::labelled(l, role, rtspUrl(host, port, t->paths[i], username, password), details));
    }
    return out;
  }
  for (const RtspTemplate& t : kTemplates) {
    const std::size_t n = t.paths.size();
    for (std::size_t i = 0; i < n; ++i) {
      CameraStream s;
      s.name = std::string(t.label);
      if (n > 1) {
        s.name += ' ';
        s.name += i == 0 ? "Main" : (i == n - 1 ? "Sub" : l.streamLabel(static_cast<int>(i) + 1));
      }
      s.url = rtspUrl(host, port, t.paths[i], username, password);
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace nv
