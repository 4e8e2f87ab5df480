/*
 * Writes and reads a gzipped ustar archive by pulling: each layer asks the one beneath for its
 * next piece. On the way out GzipTarStream draws from TarStream, which draws from the sources'
 * readers. On the way in a GzipReader can feed a TarReader, while gunzip and readTar do the same
 * on buffers held whole; both tar readers share parseHeader and regular, so they accept the same
 * headers. A TarReader stops at the archive's end mark, so it has to be drained before the gzip
 * layer can check its own end.
 */
#include "backup/tar.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kep {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 64 * 1024;

// Writes from the last digit back, padded with zeros and closed by a NUL: 600 in 11 digits becomes
// "00000001130". Higher digits that do not fit are dropped, so the caller bounds the value first.
void putOctal(std::string& h, std::size_t at, std::size_t digits, std::uint64_t value) {
  for (std::size_t i = digits; i-- > 0;) {
    h[at + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  h[at + digits] = '\0';
}

void putText(std::string& h, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), h.begin() + at);
}

unsigned checksumOf(std::string_view block) {
  unsigned sum = 0;
  // The checksum's own eight bytes count as spaces, because their value is not known while
  // summing. Bytes are taken as unsigned, so a name outside ASCII sums the same where char is
  // signed.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? 32u : static_cast<unsigned char>(block[i]);
  return sum;
}

std::string_view fieldText(std::string_view block, std::size_t at, std::size_t len) {
  std::string_view f = block.substr(at, len);
  // A field filled to its last byte has no NUL; find then gives npos and the whole width is used.
  return f.substr(0, std::min(f.find('\0'), f.size()));
}

std::uint64_t readOctal(std::string_view block, std::size_t at, std::size_t len) {
  std::string_view t = fieldText(block, at, len);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  // The whole trimmed text must be octal and fit 64 bits: "0000644 " gives 420, "0000648" throws.
  // A blank field has already returned 0.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 8);
  if (ec != std::errc() || end != t.data() + t.size())
    throw BackupFormatError("a tar header field is not octal: \"" + std::string(t) + "\"");
  return v;
}

}  // namespace

std::string tarHeader(const TarSource& source, std::int64_t mtimeSeconds) {
  // At 99 bytes the 100-byte name field still ends in a NUL.
  if (source.name.empty() || source.name.size() >= 100) throw std::invalid_argument("name: must be 1 to 99 bytes");
  if (source.size > kTarMaxMemberBytes)
    throw std::invalid_argument(source.name + " is 8 GiB or more, larger than a backup member can be");
  std::string h(kBlock, '\0');
  putText(h, 0, source.name);
  putText(h, 100, "0000600");
  putText(h, 108, "0000000");
  putText(h, 116, "0000000");
  putOctal(h, 124, 11, source.size);
  // A time before 1970 is written as 0, since the field has no sign.
  putOctal(h, 136, 11, static_cast<std::uint64_t>(std::max<std::int64_t>(mtimeSeconds, 0)));
  h[156] = '0';
  putText(h, 257, "ustar");
  putText(h, 263, "00");
  putText(h, 265, "root");
  putText(h, 297, "root");
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  const unsigned sum = checksumOf(h);
  // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  for (std::size_t i = 6, v = sum; i-- > 0; v >>= 3) h[148 + i] = static_cast<char>('0' + (v & 7));
  h[154] = ' ';
  h[155] = ' ';
  return h;
}

TarStream::TarStream(std::vector<TarSource> sources, std::int64_t mtimeSeconds)
    : sources_(std::move(sources)), mtime_(mtimeSeconds) {}

std::optional<std::string> TarStream::next() {
  // Each call hands out one piece. A 1000-byte member gives its 512-byte header, 1000 bytes of
  // content and 24 of padding; an empty one gives just the header, and the loop goes straight on
  // to the next source.
  while (index_ < sources_.size()) {
    const TarSource& s = sources_[index_];
    if (!reader_) {
      std::string header = tarHeader(s, mtime_);
      reader_ = s.open();
      count_ = 0;
      return header;
    }
    std::string chunk(kChunk, '\0');
    const std::size_t n = reader_(chunk.data(), chunk.size());
    if (n > 0) {
      count_ += n;
      chunk.resize(n);
      return chunk;
    }
    reader_ = nullptr;
    ++index_;
    // Known only at the member's end, when its header and content have already been handed out, so
    // a caller that catches this has an unusable archive.
    if (count_ != s.size)
      throw std::runtime_error(s.name + " changed while it was being archived: expected " + std::to_string(s.size) +
                               " bytes, read " + std::to_string(count_));
    if (count_ % kBlock != 0) return std::string(kBlock - count_ % kBlock, '\0');
  }
  if (trailerSent_) return std::nullopt;
  trailerSent_ = true;
  // Two zero blocks mark the end of the archive; later calls return none.
  return std::string(2 * kBlock, '\0');
}

struct GzipTarStream::Deflater {
  z_stream s{};
  // Set after a successful init, so the destructor never ends a stream that was not started.
  bool open = false;
  ~Deflater() {
    if (open) deflateEnd(&s);
  }
};

GzipTarStream::GzipTarStream(TarStream tar) : tar_(std::move(tar)), z_(std::make_unique<Deflater>()) {
  // Window bits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z_->s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("the compressor would not start");
  z_->open = true;
}

// Defined here because Deflater is an incomplete type in the header.
GzipTarStream::~GzipTarStream() = default;

std::optional<std::string> GzipTarStream::next() {
  std::string out;
  // The compressor may take in a chunk and emit nothing yet, so input is fed until some output
  // appears; a caller never gets an empty piece.
  while (out.empty() && !done_) {
    std::optional<std::string> in = tar_.next();
    const int flush = in ? Z_NO_FLUSH : Z_FINISH;
    std::string_view data = in ? std::string_view(*in) : std::string_view();
    z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_->s.avail_in = static_cast<uInt>(data.size());
    std::array<char, kChunk> buf;
    int rc = Z_OK;
    do {
      z_->s.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_->s.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z_->s, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("the compressor failed");
      // A full buffer means more output may be waiting, so deflate runs again until it leaves
      // room; by then it has used all of this input, which the next round replaces. The last round
      // goes on until the gzip trailer is out.
      out.append(buf.data(), buf.size() - z_->s.avail_out);
    } while (z_->s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (!in) done_ = true;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Lives on the heap at a fixed address: zlib's state points back to its z_stream, and next_in
// points into input, which carries unread compressed bytes from one read to the next.
struct GzipReader::Inflater {
  z_stream s{};
  bool open = false;
  bool ended = false;
  bool inputDone = false;
  std::array<char, kChunk> input;
  ~Inflater() {
    if (open) inflateEnd(&s);
  }
};

GzipReader::GzipReader(ChunkReader compressed, std::size_t cap)
    : in_(std::move(compressed)), cap_(cap), z_(std::make_unique<Inflater>()) {
  // Window bits 15 + 16: a gzip wrapper only.
  if (inflateInit2(&z_->s, 15 + 16) != Z_OK) throw BackupFormatError("the decompressor would not start");
  z_->open = true;
}

GzipReader::~GzipReader() = default;

std::size_t GzipReader::read(char* into, std::size_t n) {
  Inflater& z = *z_;
  if (z.ended || n == 0) return 0;
  auto refill = [&] {
    // Refills only when the buffer is used up, as it would otherwise overwrite bytes not yet
    // inflated.
    if (z.s.avail_in != 0 || z.inputDone) return;
    const std::size_t got = in_(z.input.data(), z.input.size());
    if (got == 0) z.inputDone = true;
    z.s.next_in = reinterpret_cast<Bytef*>(z.input.data());
    z.s.avail_in = static_cast<uInt>(got);
  };
  z.s.next_out = reinterpret_cast<Bytef*>(into);
  z.s.avail_out = static_cast<uInt>(std::min<std::size_t>(n, kChunk));
  const uInt room = z.s.avail_out;
  // Runs until there is at least one byte of output, because 0 tells the caller the stream has
  // ended; a gzip header alone uses input and yields nothing.
  while (z.s.avail_out == room) {
    refill();
    const int rc = inflate(&z.s, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      z.ended = true;
      // The trailer may fall exactly at the end of a piece, so one more is fetched to see whether
      // anything follows.
      refill();
      if (z.s.avail_in != 0) throw BackupFormatError("there is more data after the end of the gzip stream");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw BackupFormatError(z.s.msg ? z.s.msg : "not a gzip stream");
    if (rc == Z_BUF_ERROR && z.s.avail_in == 0 && z.inputDone) throw BackupFormatError("the gzip stream is cut short");
  }
  const std::size_t got = room - z.s.avail_out;
  // produced_ never passes cap_, so the subtraction cannot wrap. With a cap of 100 and 90
  // produced, a piece of 11 throws; the cap is passed by at most one piece in the caller's buffer.
  if (got > cap_ - produced_)
    throw BackupFormatError("it unpacks to more than " + std::to_string(cap_ / (1024 * 1024)) +
                            " MiB, far more than any hub's state");
  produced_ += got;
  return got;
}

ChunkReader fileChunks(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::filesystem::filesystem_error("cannot read", path, std::error_code(errno, std::generic_category()));
  // A std::function must be copyable, so copies share one descriptor and one file position; the
  // last copy to go closes it.
  auto handle = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  return [handle, path](char* into, std::size_t n) -> std::size_t {
    while (true) {
      const ssize_t got = ::read(*handle, into, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR)
        throw std::filesystem::filesystem_error("cannot read", path, std::error_code(errno, std::generic_category()));
    }
  };
}

std::string gunzip(std::string_view compressed, std::size_t cap) {
  bool given = false;
  GzipReader reader(
      [&](char* into, std::size_t n) -> std::size_t {
        // Handed over in pieces of at most n bytes.
        if (given && compressed.empty()) return 0;
        given = true;
        const std::size_t k = std::min(n, compressed.size());
        std::memcpy(into, compressed.data(), k);
        compressed.remove_prefix(k);
        return k;
      },
      cap);
  std::string out;
  std::array<char, kChunk> buf;
  while (const std::size_t got = reader.read(buf.data(), buf.size())) out.append(buf.data(), got);
  return out;
}

namespace {

struct Header {
  std::string name;
  std::uint64_t size = 0;
  char type = 0;
};

// A non-empty header block, tested.
Header parseHeader(std::string_view block) {
  // Compares five characters and not the byte after them, so "ustar" followed by a NUL or by a
  // space is accepted.
  if (block.substr(257, 5) != "ustar") throw BackupFormatError("not a ustar archive");
  if (readOctal(block, 148, 8) != checksumOf(block)) throw BackupFormatError("a tar header does not add up");
  Header h;
  h.size = readOctal(block, 124, 12);
  h.type = block[156];
  h.name = std::string(fieldText(block, 0, 100));
  std::string_view prefix = fieldText(block, 345, 155);
  // Long paths come in two parts: prefix "a/b" and name "c" give "a/b/c".
  if (!prefix.empty()) h.name = std::string(prefix) + "/" + h.name;
  return h;
}

bool regular(const Header& h) {
  if (h.type == '\0' || h.type == '0') return true;
  // Besides files, only directories pass, and callers skip those. Links, devices and extension
  // headers are refused.
  if (h.type != '5') throw BackupFormatError(h.name + " is not a regular file (type " + std::string(1, h.type) + ")");
  return false;
}

}  // namespace

std::vector<TarEntry> readTar(std::string_view tar) {
  std::vector<TarEntry> out;
  std::size_t offset = 0;
  while (tar.size() - offset >= kBlock) {
    std::string_view block = tar.substr(offset, kBlock);
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) break;
    const Header h = parseHeader(block);
    const std::size_t start = offset + kBlock;
    // Compared with what is left rather than added to start, so a huge size cannot overflow; it
    // also keeps the rounding below from wrapping.
    if (h.size > tar.size() - start) throw BackupFormatError("the archive ends inside " + h.name);
    if (regular(h)) {
      // Called for its check alone: a mode field that is not octal throws.
      readOctal(block, 100, 8);
      out.push_back(TarEntry{h.name, tar.substr(start, h.size)});
    }
    // Rounds up to whole blocks: 1000 becomes 1024, while 1024 and 0 stay. A last member without
    // its full padding is kept, and reading ends there.
    const std::uint64_t padded = (h.size + kBlock - 1) / kBlock * kBlock;
    if (padded > tar.size() - start) break;
    offset = start + padded;
  }
  return out;
}

std::size_t TarReader::fill(char* into, std::size_t n) {
  std::size_t got = 0;
  // A reader may return less than asked before its end, and a header block has to be complete.
  while (got < n) {
    const std::size_t k = in_(into + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

void TarReader::skip(std::uint64_t n, bool mustExist) {
  std::array<char, kChunk> buf;
  while (n > 0) {
    const std::size_t k = fill(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size())));
    if (k == 0) {
      if (mustExist) throw BackupFormatError("the archive ends inside " + name_);
      ended_ = true;  // the padding of the last member may be missing
      return;
    }
    n -= k;
  }
}

std::optional<TarReader::Member> TarReader::next() {
  while (!ended_) {
    // The caller may have read part of the member or none of it. Its content must be there; the
    // padding after it need not be.
    skip(remaining_, true);
    remaining_ = 0;
    skip(padding_, false);
    padding_ = 0;
    if (ended_) break;
    std::array<char, kBlock> block;
    if (fill(block.data(), kBlock) < kBlock ||
        std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
      ended_ = true;
      break;
    }
    const std::string_view view(block.data(), kBlock);
    const Header h = parseHeader(view);
    name_ = h.name;
    remaining_ = h.size;
    // 1000 bytes leave 488 in the last block, so 24 follow; the outer remainder turns 512 into 0
    // for a size of 1024.
    padding_ = (kBlock - h.size % kBlock) % kBlock;
    if (regular(h)) {
      readOctal(view, 100, 8);
      return Member{h.name, h.size};
    }
  }
  return std::nullopt;
}

std::size_t TarReader::read(char* into, std::size_t n) {
  // Stops at the member's last byte, so padding and the next header never reach the caller.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  if (want == 0) return 0;
  const std::size_t got = in_(into, want);
  if (got == 0) throw BackupFormatError("the archive ends inside " + name_);
  remaining_ -= got;
  return got;
}

void TarReader::drain() {
  std::array<char, kChunk> buf;
  // A GzipReader beneath finds a cut-off stream or data after it only when read to its end, which
  // the end mark of the tar comes before.
  while (in_(buf.data(), buf.size()) > 0) {
  }
  ended_ = true;
}

std::optional<std::int64_t> readSchemaVersion(std::string_view image) {
  static constexpr std::string_view kMagic("SQLite format 3\0", 16);
  // The length is given because the magic includes its closing NUL. 100 bytes is the size of the
  // SQLite header.
  if (image.size() < 100 || image.substr(0, 16) != kMagic) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(image.data() + 60);
  const std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  // Four bytes, highest first: 00 00 01 02 is 258. The value is signed, so FF FF FF FF is -1.
  return static_cast<std::int32_t>(v);
}

}  // namespace kep
