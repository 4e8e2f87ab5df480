#include "nv_core/clock/tzif_zone.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace nv {
namespace {

constexpr std::size_t kHeaderSize = 44;
// Real zone files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;
const char* const kZoneinfoRoot = "/usr/share/zoneinfo";

struct Header {
  int version = 0;
  std::uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t p) {
  return std::uint32_t{b[p]} << 24 | std::uint32_t{b[p + 1]} << 16 | std::uint32_t{b[p + 2]} << 8 | b[p + 3];
}

std::int64_t be64(std::span<const std::uint8_t> b, std::size_t p) {
  return static_cast<std::int64_t>(std::uint64_t{be32(b, p)} << 32 | be32(b, p + 4));
}

std::optional<Header> readHeader(std::span<const std::uint8_t> b, std::uint64_t p) {
  if (p > b.size() || b.size() - p < kHeaderSize) return std::nullopt;
  if (b[p] != 'T' || b[p + 1] != 'Z' || b[p + 2] != 'i' || b[p + 3] != 'f') return std::nullopt;
  Header h;
  const std::uint8_t v = b[p + 4];
  if (v == 0) {
    h.version = 0;
  } else if (v >= '2' && v <= '9') {
    h.version = v - '0';
  } else {
    return std::nullopt;
  }
  h.isutcnt = be32(b, p + 20);
  h.isstdcnt = be32(b, p + 24);
  h.leapcnt = be32(b, p + 28);
  h.timecnt = be32(b, p + 32);
  h.typecnt = be32(b, p + 36);
  h.charcnt = be32(b, p + 40);
  return h;
}

// Counts are at most 2^32 - 1 each, so these sums cannot overflow 64 bits.
std::uint64_t blockSize(const Header& h, std::uint64_t timeSize) {
  return h.timecnt * (timeSize + 1) + h.typecnt * 6 + h.charcnt + h.leapcnt * (timeSize + 4) + h.isstdcnt + h.isutcnt;
}

struct Block {
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> types;
  std::vector<std::int32_t> offsets;
};

// The block at `p`, whose whole size the caller has checked against the bytes present.
std::optional<Block> readBlock(std::span<const std::uint8_t> b, std::uint64_t p, const Header& h, int timeSize) {
  if (h.typecnt < 1 || h.typecnt > 256) return std::nullopt;
  if (h.isutcnt != 0 && h.isutcnt != h.typecnt) return std::nullopt;
  if (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) return std::nullopt;
  Block block;
  block.times.reserve(h.timecnt);
  for (std::uint64_t i = 0; i < h.timecnt; ++i, p += timeSize) {
    const std::int64_t t = timeSize == 4 ? static_cast<std::int32_t>(be32(b, p)) : be64(b, p);
    if (!block.times.empty() && t <= block.times.back()) return std::nullopt;
    block.times.push_back(t);
  }
  block.types.reserve(h.timecnt);
  for (std::uint64_t i = 0; i < h.timecnt; ++i, ++p) {
    if (b[p] >= h.typecnt) return std::nullopt;
    block.types.push_back(b[p]);
  }
  for (std::uint64_t i = 0; i < h.typecnt; ++i, p += 6) {
    block.offsets.push_back(static_cast<std::int32_t>(be32(b, p)));
  }
  return block;
}

}  // namespace

std::optional<TzifZone> TzifZone::parse(std::string_view bytes) {
  return parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<TzifZone> TzifZone::parse(std::span<const std::uint8_t> b) {
  const auto first = readHeader(b, 0);
  if (!first) return std::nullopt;
  const std::uint64_t v1Size = blockSize(*first, 4);
  std::optional<Block> block;
  TzifZone zone;
  if (first->version == 0) {
    if (b.size() - kHeaderSize < v1Size) return std::nullopt;
    block = readBlock(b, kHeaderSize, *first, 4);
  } else {
    const std::uint64_t second = kHeaderSize + v1Size;
    const auto h2 = readHeader(b, second);
    if (!h2 || h2->version < 2) return std::nullopt;
    const std::uint64_t start = second + kHeaderSize;
    const std::uint64_t size = blockSize(*h2, 8);
    if (b.size() - start < size) return std::nullopt;  // readHeader made sure start <= size of b
    block = readBlock(b, start, *h2, 8);
    const std::uint64_t footerAt = start + size;
    if (footerAt < b.size() && b[footerAt] == '\n') {
      const auto begin = b.begin() + static_cast<std::ptrdiff_t>(footerAt + 1);
      const auto close = std::find(begin, b.end(), std::uint8_t{'\n'});
      if (close != b.end() && close != begin) {
        zone.footer_ = std::string(begin, close);
        zone.footerRule_ = parsePosixRule(*zone.footer_);
      }
    }
  }
  if (!block) return std::nullopt;
  zone.times_ = std::move(block->times);
  zone.types_ = std::move(block->types);
  zone.offsets_ = std::move(block->offsets);
  return zone;
}

std::optional<TzifZone> TzifZone::read(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.resize(kMaxFileSize + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxFileSize) return std::nullopt;
  bytes.resize(got);
  return parse(std::string_view(bytes));
}

std::int64_t TzifZone::offsetAtSeconds(std::int64_t s) const {
  if (!times_.empty() && s <= times_.back()) {
    const auto k = std::upper_bound(times_.begin(), times_.end(), s) - times_.begin();
    return offsets_[k == 0 ? 0 : types_[static_cast<std::size_t>(k - 1)]];
  }
  if (footerRule_) return posixRuleOffsetAt(*footerRule_, s);
  return offsets_[types_.empty() ? 0 : types_.back()];
}

std::chrono::seconds TzifZone::offsetAt(SysClock::time_point t) const {
  return std::chrono::seconds(offsetAtSeconds(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count()));
}

bool isZoneName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  bool segmentEmpty = true;
  for (const char c : name) {
    if (c == '/') {
      if (segmentEmpty) return false;  // leading slash or an empty part
      segmentEmpty = true;
      continue;
    }
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '+' || c == '-';
    if (!allowed) return false;
    segmentEmpty = false;
  }
  return !segmentEmpty;
}

std::optional<PosixTimeZone> posixZoneFromZoneinfo(std::string_view name, std::optional<SysClock::time_point> now) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  if (!isZoneName(name)) return std::nullopt;
  const auto zone = TzifZone::read(std::filesystem::path(kZoneinfoRoot) / std::string(name));
  if (!zone) return std::nullopt;
  return posixZoneFromOffsets(now.value_or(SysClock::now()), [&](std::int64_t s) { return zone->offsetAtSeconds(s); });
}

}  // namespace nv
