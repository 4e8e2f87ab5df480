#include "api/http_wire.h"

#include <vector>

namespace kep {

namespace http = boost::beast::http;

bool framedSoundly(const http::fields& f, unsigned version) {
  const std::size_t hosts = f.count(http::field::host);
  if (hosts > 1 || (version >= 11 && hosts == 0)) return false;
  // One Content-Length of digits alone: Beast takes a list of equal values ("2, 2"), which a peer in front of
  // the hub may read otherwise (RFC 9110 lets a recipient refuse it, and so does the hub).
  auto [clFirst, clLast] = f.equal_range(http::field::content_length);
  if (clFirst != clLast) {
    if (std::next(clFirst) != clLast) return false;
    const std::string_view v = clFirst->value();
    if (v.empty()) return false;
    for (char c : v)
      if (c < '0' || c > '9') return false;
  }
  auto [first, last] = f.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (version < 11 || clFirst != clLast) return false;
  std::vector<std::string> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      auto comma = rest.find(',');
      codings.push_back(toLower(trim(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Only "chunked" is understood; any other coding before it could not be undone.
  return codings.size() == 1 && codings.front() == "chunked";
}

std::size_t headerEnd(std::string_view bytes) {
  const auto at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

bool foldedHeader(std::string_view header) {
  // After the request line, a line that begins with a blank continues the line before it (obs-fold, RFC 9112
  // section 5.2). Beast joins such lines silently; a peer in front of the hub may not.
  for (auto at = header.find('\n'); at != std::string_view::npos && at + 1 < header.size();
       at = header.find('\n', at + 1)) {
    if (header[at + 1] == ' ' || header[at + 1] == '\t') return true;
  }
  return false;
}

Request toRequest(http::request<http::string_body>& breq, std::string peerAddress, bool https) {
  Request req;
  req.method = std::string(breq.method_string());
  std::string_view target = breq.target();
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& f : breq) req.headers.add(std::string_view(f.name_string()), std::string(f.value()));
  req.body = std::move(breq.body());
  req.peerAddress = std::move(peerAddress);
  req.viaConnection = true;
  req.https = https;
  return req;
}

}  // namespace kep
