#pragma once
// The backup archive's byte layout: a ustar stream of regular files inside one gzip stream. The writer pulls
// each member from its reader chunk by chunk, so no member is ever held whole; the reader takes a decompressed
// archive apart into views of that one buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kep {

// A malformed archive or manifest; what() is the reader's message.
class BackupFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills up to n bytes; 0 at the end of the member.
using ChunkReader = std::function<std::size_t(char* into, std::size_t n)>;

struct TarSource {
  std::string name;
  std::uint64_t size = 0;       // the declared byte count
  std::function<ChunkReader()> open;  // a fresh reader of the member's bytes on each call
};

struct TarEntry {
  std::string name;
  std::string_view bytes;  // into the decompressed archive
};

inline constexpr std::uint64_t kTarMaxMemberBytes = 077777777777ULL;  // what 11 octal digits hold (8 GiB - 1)

// The 512-byte header. Throws std::invalid_argument "name: must be 1 to 99 bytes", or for a member too large for
// the size field.
std::string tarHeader(const TarSource& source, std::int64_t mtimeSeconds);

// The ustar stream of the sources in order, produced on demand.
class TarStream {
 public:
  TarStream(std::vector<TarSource> sources, std::int64_t mtimeSeconds);
  // The next piece of the stream; none at its end. Throws std::runtime_error when a member's length differs
  // from its declared size.
  std::optional<std::string> next();

 private:
  std::vector<TarSource> sources_;
  std::int64_t mtime_;
  std::size_t index_ = 0;
  ChunkReader reader_;
  std::uint64_t count_ = 0;
  bool trailerSent_ = false;
};

// The gzip compression (level 6, window 15, memory level 8) of a tar stream, produced on demand.
class GzipTarStream {
 public:
  explicit GzipTarStream(TarStream tar);
  ~GzipTarStream();
  GzipTarStream(const GzipTarStream&) = delete;
  GzipTarStream& operator=(const GzipTarStream&) = delete;
  std::optional<std::string> next();

 private:
  struct Deflater;
  TarStream tar_;
  std::unique_ptr<Deflater> z_;
  bool done_ = false;
};

// The whole decompressed content of a gzip stream. Throws BackupFormatError with zlib's message, or when the
// output would pass `cap` bytes.
std::string gunzip(std::string_view compressed, std::size_t cap);

// The regular-file members in archive order. Throws BackupFormatError.
std::vector<TarEntry> readTar(std::string_view tar);

// The user version in an SQLite file image's header, or none when it is no SQLite file.
std::optional<std::int64_t> readSchemaVersion(std::string_view image);

}  // namespace kep
