#pragma once
// A Matroska export sent while ffmpeg writes it: the working file is written front to back (never gone back
// over), and the body passes on what lies in it as it grows, so the first bytes leave at once instead of after
// the whole hour has been copied.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/byte_stream.h"
#include "platform/file_reader.h"
#include "playback/export_plan.h"

namespace kep {

// Exports whose footage is at most this many bytes are made whole first and sent with their length: they take a
// moment only, and a finished Matroska carries its index and length.
constexpr std::int64_t kStreamedExportBytes = 32'000'000;

// Starts the cut into `out` and answers its body; `reader` reads `out` (through the footage guard). The body
// ends once ffmpeg has ended and everything it wrote has been passed on; a failed cut, or storage that stops
// answering, fails the body. Cancelling it stops ffmpeg. `out` is left for its owner to remove.
boost::asio::awaitable<std::shared_ptr<ByteStream>> streamExport(ExportPlan plan, std::string root, std::string out,
                                                                 std::shared_ptr<FileReader> reader, RunWatch watch);

}  // namespace kep
