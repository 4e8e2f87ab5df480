/*
 * Turns what Beast's parser reports into a Request, and writes the head of a Response back as
 * bytes. The parser calls the on_..._impl hooks, which record the request line and fields as views
 * and gather the body into a string; fillRequest then copies the line and fields into a Request
 * that can outlive those views. framedSoundly and foldedHeader refuse messages whose bounds
 * another HTTP peer could read differently. The bytes being parsed must stay in place for as long
 * as the reader's views are used.
 */
#include "http/http_wire.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

namespace kep {

namespace http = boost::beast::http;

// Returns the first match; a missing field and one with an empty value both come back empty. Beast
// gives every name it doesn't know the same value, http::field::unknown, so such headers must be
// told apart by nameText.
std::string_view RequestReader::operator[](http::field name) const noexcept {
  for (const Field& f : fields_)
    if (f.name == name) return f.value;
  return {};
}

bool RequestReader::keepsAlive() const {
  const auto connection =
      std::find_if(fields_.begin(), fields_.end(), [](const Field& f) { return f.name == http::field::connection; });
  // Versions are ten times the major number plus the minor, so 11 is HTTP/1.1. Before 1.1 a
  // connection closes unless "keep-alive" is asked for; from 1.1 on it stays open unless "close"
  // is.
  if (version_ < 11)
    return connection != fields_.end() && http::token_list{string_view(connection->value)}.exists("keep-alive");
  return connection == fields_.end() || !http::token_list{string_view(connection->value)}.exists("close");
}

// Only views are stored here, nothing is copied. Clearing ec tells the parser to go on.
void RequestReader::on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                                    error_code& ec) {
  method_ = method;
  methodText_ = std::string_view(methodText.data(), methodText.size());
  target_ = std::string_view(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  ec = {};
}

void RequestReader::on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) {
  std::string_view kept(value.data(), value.size());
  const auto within = [this](std::string_view v) {
    // std::less_equal gives a total order even for pointers into different buffers, where a plain
    // <= promises nothing.
    return std::less_equal<>()(given_.data(), v.data()) &&
           std::less_equal<>()(v.data() + v.size(), given_.data() + given_.size());
  };
  // A value outside given_ lies in memory that belongs to the parser and may be reused, so it is
  // copied. The view then points into copied_, whose strings must therefore not move when more are
  // added.
  if (!kept.empty() && !within(kept)) kept = copied_.emplace_back(kept);
  fields_.push_back({name, std::string_view(nameText.data(), nameText.size()), kept});
  ec = {};
}

// As Beast's string body reads a body.
void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  ec = {};
  // Without a declared length, as with a chunked body, nothing is reserved and the body grows as
  // its pieces arrive.
  if (!length) return;
  if (*length > body_.max_size()) {
    ec = http::error::buffer_overflow;
    return;
  }
  body_.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code& ec) {
  ec = {};
  // Written as a subtraction because adding the two sizes could wrap around. Returning 0 with ec
  // set tells the parser that nothing was taken.
  if (body.size() > body_.max_size() - body_.size()) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  body_.append(body.data(), body.size());
  return body.size();
}

// Chunks are joined into the same body_ under the same limit; the count of bytes left in the chunk
// isn't needed.
std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

// Decides whether host, length and coding fields leave just one reading of where the message ends.
// No length and no coding is accepted.
bool framedSoundly(const std::vector<RequestReader::Field>& fields, unsigned version) {
  std::size_t hosts = 0, lengths = 0, encodings = 0;
  std::string_view length;
  for (const auto& f : fields) {
    if (f.name == http::field::host) ++hosts;
    // The && makes lengths++ run only for Content-Length fields; the old value 0 picks the first
    // one's text.
    if (f.name == http::field::content_length && lengths++ == 0) length = f.value;
    if (f.name == http::field::transfer_encoding) ++encodings;
  }
  if (hosts > 1 || (version >= 11 && hosts == 0)) return false;
  // One Content-Length of digits alone: Beast takes a list of equal values ("2, 2"), which a peer in front of
  // the hub may read otherwise (RFC 9110 lets a recipient refuse it, and so does the hub).
  if (lengths > 0) {
    if (lengths > 1 || length.empty()) return false;
    for (char c : length)
      if (c < '0' || c > '9') return false;
  }
  if (encodings == 0) return true;
  // Transfer-Encoding came with HTTP/1.1, and next to a Content-Length it would give the body two
  // possible ends.
  if (version < 11 || lengths > 0) return false;
  // Only "chunked" is understood, alone; any other coding before it could not be undone.
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& f : fields) {
    if (f.name != http::field::transfer_encoding) continue;
    std::string_view rest = f.value;
    for (;;) {
      const auto comma = rest.find(',');
      // Codings are counted across every Transfer-Encoding field, empty list items included:
      // "gzip, chunked" and "chunked," both count two and are refused.
      ++codings;
      chunked = toLower(trim(rest.substr(0, comma))) == "chunked";
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings == 1 && chunked;
}

// Gives the size of the head with its closing blank line, or 0 while that line hasn't arrived.
// "GET / HTTP/1.1" and the four bytes give 18; a found end is at least 4, so 0 is never ambiguous.
std::size_t headerEnd(std::string_view bytes) {
  const auto at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

// Pass the head alone: body bytes starting with a blank would count as a folded line.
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
  // Built digit by digit, with no terminator, so sizeof is the exact length. Version 11 gives
  // "1.1", and status 404 gives 404 / 100 % 10 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4.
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
  // These three are dropped from the route's headers because the arguments decide them below; a
  // second copy could contradict the first.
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
    // A name met earlier was already written together with its repeats, so set-cookie, vary,
    // set-cookie goes out as both set-cookie lines and then vary.
    for (std::size_t j = 0; j < i && !seen; ++j) seen = all[j].first == all[i].first;
    if (seen) continue;
    put(all[i]);
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (all[j].first == all[i].first) put(all[j]);
  }
  if (contentLength) {
    // The largest 64-bit value has 20 digits, so the conversion always fits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *contentLength).ptr;
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  // Only a departure from the version's default is written: staying open before 1.1, closing from
  // 1.1 on.
  if (version < 11) {
    if (keep) out += "Connection: keep-alive\r\n";
  } else if (!keep) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
}

// Assigns into the strings req already has, so one Request can serve a whole connection without
// new memory each time. Body, context, params and clientGone are left as they were, so the caller
// has to set or reset them.
void fillRequest(Request& req, const RequestReader& reader, std::string_view peerAddress, bool https) {
  req.method.assign(reader.methodText());
  const std::string_view target = reader.target();
  // Only the first "?" splits: "/a?b=1?c" gives path "/a" and query "b=1?c".
  const auto q = target.find('?');
  req.path.assign(target.substr(0, q));
  if (q != std::string_view::npos)
    req.query.assign(target.substr(q + 1));
  else
    req.query.clear();
  req.headers.clear();
  for (const auto& f : reader.fields()) req.headers.append(f.nameText, f.value);
  req.peerAddress.assign(peerAddress);
  req.viaConnection = true;
  req.https = https;
}

}  // namespace kep
