/*
 * Bounds how much of a request body is taken in and turns an oversized one into an answer.
 * readCappedBody passes the body through a CappedReader and a UTF-8 check; the BodyTooLarge it may
 * throw is caught by bodyCap around the route group.
 */
#include "http/capped_body.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "http/kep_error.h"

namespace kep {

void CappedReader::feed(std::string_view chunk) {
  total_ += chunk.size();
  // With limit 4096 and drainTo 65536, a body of 5000 bytes is read to its end and refused by
  // finish, while byte 65537 makes feed throw.
  if (overflow_ || total_ > limit_) {
    overflow_ = true;
    if (total_ > drainTo_) throw BodyTooLarge(limit_);
    return;
  }
  data_.append(chunk);
}

std::string CappedReader::finish() {
  if (overflow_) throw BodyTooLarge(limit_);
  return std::move(data_);
}

namespace {
bool underGroup(std::string_view path, std::string_view prefix) {
  // "/api/v1/pair/x" belongs to the group "/api/v1/pair", "/api/v1/pairing" does not.
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}
}  // namespace

std::size_t bodyReadLimitFor(std::string_view path) {
  if (underGroup(path, "/api/v1/pair") || underGroup(path, "/api/v1/login")) return kSmallBodyDrain;
  return kDefaultBodyLimit;
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else
      return false;
    // i + n is the last byte of the sequence; one cut off by the end of the text is invalid.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, which needs one byte), surrogates and values
    // past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string readCappedBody(const Request& req) {
  // An early refusal only: a missing or unreadable length, or one up to 65536, leaves the decision
  // to the reader.
  if (auto len = req.headers.get("content-length")) {
    std::uint64_t n = 0;
    auto v = trim(*len);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc{} && p == v.data() + v.size() && n > kSmallBodyDrain) throw BodyTooLarge(kSmallBodyLimit);
  }
  CappedReader reader(kSmallBodyLimit, kSmallBodyDrain);
  reader.feed(req.body);
  std::string body = reader.finish();
  if (!isValidUtf8(body)) throw std::invalid_argument("body must be JSON");
  return body;
}

Handler bodyCap(Handler inner) {
  return [inner = std::move(inner)](Request& req) -> boost::asio::awaitable<Response> {
    std::optional<BodyTooLarge> tooLarge;
    try {
      co_return co_await inner(req);
    } catch (const BodyTooLarge& e) {
      tooLarge = e;
    }
    co_return tooLargeResponse(*tooLarge);
  };
}

}  // namespace kep
