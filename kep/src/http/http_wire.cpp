#include "http/http_wire.h"

#include <charconv>
#include <vector>

#include <boost/beast/http/status.hpp>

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

void appendResponseHead(std::string& out, unsigned version, int status, const Headers& headers,
                        std::optional<std::uint64_t> contentLength, bool chunked, bool keep) {
  const auto code = static_cast<unsigned>(status);
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100 % 10),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  const auto& all = headers.all();
  auto framing = [](const std::string& name) {
    return name == "content-length" || name == "connection" || name == "transfer-encoding";
  };
  auto put = [&out](const std::pair<std::string, std::string>& h) {
    out += h.first;
    out += ": ";
    out += h.second;
    out += "\r\n";
  };
  // Names are stored lower-cased, so a repeat is the same bytes; it goes out beside the first of its name.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (framing(all[i].first)) continue;
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = all[j].first == all[i].first;
    if (seen) continue;
    put(all[i]);
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (all[j].first == all[i].first) put(all[j]);
  }
  if (contentLength) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *contentLength).ptr;
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (version < 11) {
    if (keep) out += "Connection: keep-alive\r\n";
  } else if (!keep) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
}

Request toRequest(http::request<http::string_body>& breq, std::string peerAddress, bool https) {
  Request req;
  req.method = std::string(breq.method_string());
  std::string_view target = breq.target();
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  req.headers.reserve(static_cast<std::size_t>(std::distance(breq.begin(), breq.end())));
  for (const auto& f : breq) req.headers.add(std::string_view(f.name_string()), std::string(f.value()));
  req.body = std::move(breq.body());
  req.peerAddress = std::move(peerAddress);
  req.viaConnection = true;
  req.https = https;
  return req;
}

}  // namespace kep
