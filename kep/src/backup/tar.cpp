#include "backup/tar.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace kep {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 64 * 1024;

void putOctal(std::string& h, std::size_t at, std::size_t digits, std::uint64_t value) {
  for (std::size_t i = digits; i-- > 0;) {
    h[at + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  h[at + digits] = '\0';
}

void putText(std::string& h, std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), h.begin() + at); }

unsigned checksumOf(std::string_view block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? 32u : static_cast<unsigned char>(block[i]);
  return sum;
}

std::string_view fieldText(std::string_view block, std::size_t at, std::size_t len) {
  std::string_view f = block.substr(at, len);
  return f.substr(0, std::min(f.find('\0'), f.size()));
}

std::uint64_t readOctal(std::string_view block, std::size_t at, std::size_t len) {
  std::string_view t = fieldText(block, at, len);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 8);
  if (ec != std::errc() || end != t.data() + t.size())
    throw BackupFormatError("a tar header field is not octal: \"" + std::string(t) + "\"");
  return v;
}

}  // namespace

std::string tarHeader(const TarSource& source, std::int64_t mtimeSeconds) {
  if (source.name.empty() || source.name.size() >= 100) throw std::invalid_argument("name: must be 1 to 99 bytes");
  if (source.size > kTarMaxMemberBytes)
    throw std::invalid_argument(source.name + " is 8 GiB or more, larger than a backup member can be");
  std::string h(kBlock, '\0');
  putText(h, 0, source.name);
  putText(h, 100, "0000600");
  putText(h, 108, "0000000");
  putText(h, 116, "0000000");
  putOctal(h, 124, 11, source.size);
  putOctal(h, 136, 11, static_cast<std::uint64_t>(std::max<std::int64_t>(mtimeSeconds, 0)));
  h[156] = '0';
  putText(h, 257, "ustar");
  putText(h, 263, "00");
  putText(h, 265, "root");
  putText(h, 297, "root");
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  const unsigned sum = checksumOf(h);
  for (std::size_t i = 6, v = sum; i-- > 0; v >>= 3) h[148 + i] = static_cast<char>('0' + (v & 7));
  h[154] = ' ';
  h[155] = ' ';
  return h;
}

TarStream::TarStream(std::vector<TarSource> sources, std::int64_t mtimeSeconds)
    : sources_(std::move(sources)), mtime_(mtimeSeconds) {}

std::optional<std::string> TarStream::next() {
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
    if (count_ != s.size)
      throw std::runtime_error(s.name + " changed while it was being archived: expected " + std::to_string(s.size) +
                               " bytes, read " + std::to_string(count_));
    if (count_ % kBlock != 0) return std::string(kBlock - count_ % kBlock, '\0');
  }
  if (trailerSent_) return std::nullopt;
  trailerSent_ = true;
  return std::string(2 * kBlock, '\0');
}

struct GzipTarStream::Deflater {
  z_stream s{};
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

GzipTarStream::~GzipTarStream() = default;

std::optional<std::string> GzipTarStream::next() {
  std::string out;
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
      out.append(buf.data(), buf.size() - z_->s.avail_out);
    } while (z_->s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (!in) done_ = true;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string gunzip(std::string_view compressed, std::size_t cap) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) throw BackupFormatError("the decompressor would not start");
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};
  std::size_t fed = 0;
  auto feed = [&] {
    if (s.avail_in != 0 || fed == compressed.size()) return;
    const std::size_t more = std::min<std::size_t>(compressed.size() - fed, std::size_t{1} << 30);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + fed));
    s.avail_in = static_cast<uInt>(more);
    fed += more;
  };
  feed();
  std::string out;
  std::array<char, kChunk> buf;
  while (true) {
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&s, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw BackupFormatError(s.msg ? s.msg : "not a gzip stream");
    const std::size_t got = buf.size() - s.avail_out;
    if (got > cap - out.size())
      throw BackupFormatError("it unpacks to more than " + std::to_string(cap / (1024 * 1024)) +
                              " MiB, far more than any hub's state");
    out.append(buf.data(), got);
    if (rc == Z_STREAM_END) break;
    // With fresh room for output, no progress means the input ran out.
    if (rc == Z_BUF_ERROR && s.avail_in == 0 && fed == compressed.size())
      throw BackupFormatError("the gzip stream is cut short");
    feed();
  }
  return out;
}

std::vector<TarEntry> readTar(std::string_view tar) {
  std::vector<TarEntry> out;
  std::size_t offset = 0;
  while (tar.size() - offset >= kBlock) {
    std::string_view block = tar.substr(offset, kBlock);
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) break;
    if (block.substr(257, 5) != "ustar") throw BackupFormatError("not a ustar archive");
    if (readOctal(block, 148, 8) != checksumOf(block)) throw BackupFormatError("a tar header does not add up");
    const std::uint64_t size = readOctal(block, 124, 12);
    const char type = block[156];
    std::string name(fieldText(block, 0, 100));
    std::string_view prefix = fieldText(block, 345, 155);
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    const std::size_t start = offset + kBlock;
    if (size > tar.size() - start) throw BackupFormatError("the archive ends inside " + name);
    if (type == '\0' || type == '0') {
      readOctal(block, 100, 8);
      out.push_back(TarEntry{name, tar.substr(start, size)});
    } else if (type != '5') {
      throw BackupFormatError(name + " is not a regular file (type " + std::string(1, type) + ")");
    }
    const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (padded > tar.size() - start) break;
    offset = start + padded;
  }
  return out;
}

std::optional<std::int64_t> readSchemaVersion(std::string_view image) {
  static constexpr std::string_view kMagic("SQLite format 3\0", 16);
  if (image.size() < 100 || image.substr(0, 16) != kMagic) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(image.data() + 60);
  const std::uint32_t v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return static_cast<std::int32_t>(v);
}

}  // namespace kep
