#pragma once
// File answers with single byte ranges, streamed from disk by the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "footage/footage_io.h"

namespace kep {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive; may come before start for an invalid range
  bool operator==(const ByteRange&) const = default;
};

std::optional<ByteRange> parseRange(std::optional<std::string_view> header, std::uint64_t length);

// The answer for a file whose length is known: 200, 206 or 416 and the headers; the body is a FileBody.
Response fileAnswer(const Request& req, const std::string& path, std::uint64_t length, std::string_view contentType,
                    const Headers* extraHeaders = nullptr);

// Asks the file's length on a worker (a disk may hang), allowing 5 s, then answers as fileAnswer. With `footage`,
// a file of the recordings: refused at once while its guard holds, and its body read through that guard.
boost::asio::awaitable<Response> serveFile(const Request& req, std::string path, std::string contentType,
                                           Headers extraHeaders = {}, std::shared_ptr<FootageIo> footage = nullptr);

}  // namespace kep
