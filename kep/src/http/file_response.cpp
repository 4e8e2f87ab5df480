/*
 * Answers a request for a file in full, in part, or with an error. serveFile first gets the file's
 * size from a stat run on a file worker, then fileAnswer applies the Range header to that size and
 * describes the bytes to send. The content itself is not read here; the response carries a
 * FileBody with path, offset and length.
 */
#include "http/file_response.h"

#include "footage/file_workers.h"
#include "footage/footage_io.h"
#include "http/kep_error.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

namespace kep {

namespace {

// An empty side of the range gives no value and is not an error; anything but a whole number that
// fits sets `bad`, which is left alone otherwise.
std::optional<std::uint64_t> readNumber(std::string_view s, bool& bad) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || p != s.data() + s.size()) bad = true;
  return n;
}

}  // namespace

// No value means the header is ignored and the whole file is sent, as for several ranges or
// another unit.
std::optional<ByteRange> parseRange(std::optional<std::string_view> header, std::uint64_t length) {
  if (!header || !header->starts_with("bytes=") || header->find(',') != std::string_view::npos) return std::nullopt;
  std::string_view rest = header->substr(6);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  bool bad = false;
  auto first = readNumber(trim(rest.substr(0, dash)), bad);
  auto second = readNumber(trim(rest.substr(dash + 1)), bad);
  if (bad) return std::nullopt;
  if (!first) {
    if (!second || *second < 1) return std::nullopt;
    // "bytes=-500" of 2000 bytes gives 1500-1999; asking for more than the file holds starts at 0.
    std::uint64_t start = *second < length ? length - *second : 0;
    return ByteRange{start, length == 0 ? 0 : length - 1};
  }
  // An open or too large end becomes the last byte: of 2000 bytes, "100-" and "100-9999" both give
  // 100-1999.
  std::uint64_t end = (second && *second < length) ? *second : (length == 0 ? 0 : length - 1);
  return ByteRange{*first, end};
}

Response fileAnswer(const Request& req, const std::string& path, std::uint64_t length, std::string_view contentType,
                    const Headers* extraHeaders) {
  Response r;
  r.headers.set("content-type", std::string(contentType));
  r.headers.set("accept-ranges", "bytes");
  if (extraHeaders)
    for (const auto& [k, v] : extraHeaders->all()) r.headers.set(k, v);
  auto range = parseRange(req.headers.get("range"), length);
  // An empty file has no byte 0, so any range that parses gets 416 there.
  if (range && (range->start >= length)) {
    r.status = 416;
    r.headers.set("content-range", "bytes */" + std::to_string(length));
    return r;
  }
  // A reversed range such as "5-2" fails this test and falls through to the whole file with 200.
  if (range && range->end >= range->start) {
    r.status = 206;
    r.headers.set("content-range", "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                                       std::to_string(length));
    // Both ends are inclusive, hence the 1: 0-99 is 100 bytes.
    r.file = FileBody{path, range->start, range->end - range->start + 1, nullptr};
    return r;
  }
  r.status = 200;
  r.file = FileBody{path, 0, length, nullptr};
  return r;
}

boost::asio::awaitable<Response> serveFile(const Request& req, std::string path, std::string contentType,
                                           Headers extraHeaders, std::shared_ptr<FootageIo> footage) {
  if (footage && footage->isStalled()) co_return plainTextResponse(503, "the disk holding this file is not answering");
  // stat() on a dead network share can block for minutes, so it runs on a file worker. The job owns the plain
  // record it fills; it may outlive this request.
  struct StatResult {
    int err = 0;
    std::uint64_t size = 0;
    bool regular = true;
  };
  // Shared with the job, so a stat that returns after the wait was given up still writes into a
  // live record.
  auto probe = std::make_shared<StatResult>();
  // A named job: GCC destroys a lambda temporary inside a co_await expression twice.
  std::function<void()> job = [probe, path, hangSwitch = footage ? footageHangSwitch() : std::nullopt] {
    waitWhileHangSwitch(hangSwitch);
    struct stat st {};
    const int rc = ::stat(path.c_str(), &st);
    probe->err = rc == 0 ? 0 : errno;
    probe->size = std::uint64_t(st.st_size);
    // A failed stat counts as regular, so that err alone reports it.
    probe->regular = rc != 0 || S_ISREG(st.st_mode);
  };
  const bool answered = co_await runOnFileWorker(std::move(job), std::chrono::milliseconds(5000));
  // Must come before any look at the record, which a late job may still be filling.
  if (!answered) co_return plainTextResponse(503, "the disk holding this file is not answering");
  if (probe->err != 0) co_return plainTextResponse(503, std::strerror(probe->err));
  if (!probe->regular) co_return plainTextResponse(503, std::strerror(EISDIR));
  Response r = fileAnswer(req, path, probe->size, contentType, &extraHeaders);
  // A 416 has no file, so it gets no reader.
  if (r.file && footage) r.file->reader = footageReader(std::move(footage));
  co_return r;
}

}  // namespace kep
