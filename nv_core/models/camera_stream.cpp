#include "nv_core/models/camera_stream.h"

#include "nv_core/models/hash_combine.h"
#include "nv_core/models/json_fields.h"

#include <algorithm>

namespace nv {

using detail::Json;

std::optional<StreamRole> streamRoleFromName(std::string_view name) { return enumFromName<StreamRole>(name); }

CameraStream CameraStream::fromJson(const Json& j) {
  if (!j.is_object()) throw JsonTypeError("", "expected an object");
  CameraStream s;
  s.name = detail::optText(j, "name").value_or("");
  s.url = detail::optText(j, "url").value_or("");
  s.role = detail::optEnum<StreamRole>(j, "role");
  s.streamNumber = detail::optTruncatedNumber(j, "streamNumber");
  s.lensNumber = detail::optTruncatedNumber(j, "lensNumber");
  s.width = detail::optTruncatedNumber(j, "width");
  s.height = detail::optTruncatedNumber(j, "height");
  s.sourceToken = detail::optText(j, "sourceToken");
  return s;
}

Json CameraStream::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["url"] = url;
  if (role) j["role"] = wireName(*role);
  if (streamNumber) j["streamNumber"] = *streamNumber;
  if (lensNumber) j["lensNumber"] = *lensNumber;
  if (sourceToken) j["sourceToken"] = *sourceToken;
  if (width) j["width"] = *width;
  if (height) j["height"] = *height;
  return j;
}

CameraStream CameraStream::labelled(const CoreStrings& l, StreamRole role, std::string url, StreamDetails details) {
  CameraStream s;
  s.name = streamDisplayName(l, details.lensNumber, role, details.streamNumber);
  s.url = std::move(url);
  s.role = role;
  s.streamNumber = details.streamNumber;
  s.lensNumber = details.lensNumber;
  s.width = details.width;
  s.height = details.height;
  s.sourceToken = std::move(details.sourceToken);
  return s;
}

CameraStream CameraStream::copyWith(const StreamChanges& c) const {
  CameraStream s = *this;
  if (c.url) s.url = *c.url;
  if (c.role) s.role = c.role;
  if (c.streamNumber) s.streamNumber = c.streamNumber;
  if (c.lensNumber) s.lensNumber = c.lensNumber;
  if (c.width) s.width = c.width;
  if (c.height) s.height = c.height;
  return s;
}

std::string streamDisplayName(const CoreStrings& l, std::optional<int> lensNumber, StreamRole role,
                              std::optional<int> streamNumber) {
  std::string base;
  switch (role) {
    case StreamRole::main: base = "Main"; break;
    case StreamRole::sub: base = "Sub"; break;
    case StreamRole::manual: base = "Manual"; break;
    case StreamRole::extra: base = l.streamLabel(streamNumber.value_or(1)); break;
  }
  return lensNumber ? l.lensLabel(*lensNumber, base) : base;
}

namespace {

bool hasUsableSize(const CameraStream& s) { return s.width && s.height && *s.width > 0 && *s.height > 0; }

// Wide enough that no product of two ints overflows.
long long pixelArea(const CameraStream& s) {
  return hasUsableSize(s) ? static_cast<long long>(*s.width) * *s.height : -1;
}

}  // namespace

std::vector<CameraStream> assignStreamRoles(std::vector<CameraStream> streams) {
  if (streams.empty()) return streams;
  if (std::any_of(streams.begin(), streams.end(), [](const CameraStream& s) { return s.role.has_value(); })) {
    return streams;
  }

  std::vector<std::string> tokens;
  for (const auto& s : streams) {
    if (s.sourceToken && std::find(tokens.begin(), tokens.end(), *s.sourceToken) == tokens.end()) {
      tokens.push_back(*s.sourceToken);
    }
  }

  std::vector<std::vector<std::size_t>> groups;  // input indices; one group per token, then the tokenless
  for (const auto& token : tokens) {
    std::vector<std::size_t> g;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].sourceToken == token) g.push_back(i);
    }
    groups.push_back(std::move(g));
  }
  std::vector<std::size_t> tokenless;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (!streams[i].sourceToken) tokenless.push_back(i);
  }
  if (!tokenless.empty()) groups.push_back(std::move(tokenless));

  std::vector<CameraStream> result = streams;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    auto& group = groups[gi];
    std::stable_sort(group.begin(), group.end(),
                     [&](std::size_t a, std::size_t b) { return pixelArea(streams[a]) > pixelArea(streams[b]); });
    const bool hasToken = gi < tokens.size();
    const std::optional<int> lens =
        tokens.size() > 1 && hasToken ? std::optional<int>(static_cast<int>(gi) + 1) : std::nullopt;
    const std::size_t n = group.size();
    for (std::size_t k = 0; k < n; ++k) {
      const CameraStream& s = streams[group[k]];
      if (!hasUsableSize(s) && !s.sourceToken) continue;  // keeps its place in the order, gets no role
      CameraStream out = s;
      out.role = k == 0 ? StreamRole::main : (k == n - 1 ? StreamRole::sub : StreamRole::extra);
      if (out.role == StreamRole::extra) out.streamNumber = static_cast<int>(k) + 1;
      if (lens) out.lensNumber = lens;
      result[group[k]] = std::move(out);
    }
  }
  return result;
}

}  // namespace nv

std::size_t std::hash<nv::CameraStream>::operator()(const nv::CameraStream& s) const noexcept {
  return nv::detail::hashAll(s.name, s.url, s.role, s.streamNumber, s.lensNumber, s.sourceToken, s.width, s.height);
}
