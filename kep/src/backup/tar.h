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
  std::uint64_t size = 0;             // the declared byte count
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

// A gzip stream decompressed piece by piece, its output counted against `cap` as it arrives, so memory stays
// one piece whatever the stream unpacks to. The stream must end where its input ends: data after the first
// gzip member is refused.
class GzipReader {
 public:
  GzipReader(ChunkReader compressed, std::size_t cap);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  // Fills up to n bytes; 0 once the stream has ended whole. Throws BackupFormatError with zlib's message, when
  // the output passes the cap, when the input stops early or when data follows the stream.
  std::size_t read(char* into, std::size_t n);

 private:
  struct Inflater;
  ChunkReader in_;
  std::size_t cap_;
  std::size_t produced_ = 0;
  std::unique_ptr<Inflater> z_;
};

// Reads a file in pieces (throws std::filesystem::filesystem_error when it does not open or read).
ChunkReader fileChunks(const std::string& path);

// The whole decompressed content of a gzip stream. Throws as GzipReader does.
std::string gunzip(std::string_view compressed, std::size_t cap);

// A tar stream read member by member from a reader of its bytes, with the same tests as readTar.
class TarReader {
 public:
  struct Member {
    std::string name;
    std::uint64_t size = 0;
  };
  explicit TarReader(ChunkReader source) : in_(std::move(source)) {}
  // The next regular-file member (directories skipped), the rest of the current one skipped; none at the end
  // of the archive. Throws BackupFormatError.
  std::optional<Member> next();
  // The current member's content; 0 at its end. Throws BackupFormatError when the archive ends inside it.
  std::size_t read(char* into, std::size_t n);
  // Reads whatever follows the end of the archive, so that the stream beneath is read to its own end.
  void drain();

 private:
  std::size_t fill(char* into, std::size_t n);  // up to n bytes, fewer only at the end of the source
  void skip(std::uint64_t n, bool mustExist);
  ChunkReader in_;
  std::string name_;
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
  bool ended_ = false;
};

// The regular-file members in archive order. Throws BackupFormatError.
std::vector<TarEntry> readTar(std::string_view tar);

// The user version in an SQLite file image's header, or none when it is no SQLite file.
std::optional<std::int64_t> readSchemaVersion(std::string_view image);

}  // namespace kep
