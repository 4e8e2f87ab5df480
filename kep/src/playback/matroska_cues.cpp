#include "playback/matroska_cues.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>

namespace kep {

using namespace std::chrono;

namespace {

// Element ids, with their length marker, as the format writes them.
constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimestampScale = 0x2AD7B1;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kVideo = 0xE0;
constexpr std::uint32_t kPixelHeight = 0xBA;
constexpr std::uint32_t kTags = 0x1254C367;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCuePoint = 0xBB;
constexpr std::uint32_t kCueTime = 0xB3;
constexpr std::uint32_t kCueTrackPositions = 0xB7;
constexpr std::uint32_t kCueTrack = 0xF7;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint64_t kVideoTrack = 1;
constexpr std::uint64_t kAudioTrack = 2;

// What is read at most: the file's head, and each element the index needs. A day-long file with a keyframe
// every half second lists under 200,000 cue points in about 4 MB.
constexpr std::size_t kHeadBytes = 64 * 1024;
constexpr std::uint64_t kMaxSeekHead = 64 * 1024;
constexpr std::uint64_t kMaxInfo = 64 * 1024;
constexpr std::uint64_t kMaxTracks = 1024 * 1024;
constexpr std::uint64_t kMaxTags = 1024 * 1024;
constexpr std::uint64_t kMaxCues = 16 * 1024 * 1024;
constexpr int kMaxSeekHeads = 4;
// A block group read whole for its block's track: a frame and its references.
constexpr std::uint64_t kMaxCluster = 32 * 1024 * 1024;
// Block heads looked at before ffprobe is left to answer: a silent day-long file at 30 frames a second.
constexpr int kMaxBlocks = 3'000'000;
// Beyond any footage's length (a thousand years): a larger time is damage, and stays clear of overflow below.
constexpr std::uint64_t kMaxMilliseconds = 1000ULL * 86400 * 366 * 1000;

struct Header {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  bool unknownSize = false;
  std::size_t length = 0;  // of the id and the size fields
};

// A variable-length number at `at`: its value (with the length marker kept for ids) and its length.
std::optional<std::pair<std::uint64_t, std::size_t>> vint(std::string_view data, std::size_t at, bool keepMarker,
                                                          std::size_t maxLength) {
  if (at >= data.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(data[at]);
  std::size_t length = 1;
  unsigned char marker = 0x80;
  while (length <= maxLength && !(first & marker)) {
    ++length;
    marker >>= 1;
  }
  if (length > maxLength || at + length > data.size()) return std::nullopt;
  std::uint64_t value = keepMarker ? first : (first & (marker - 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return std::pair{value, length};
}

std::optional<Header> header(std::string_view data, std::size_t at) {
  const auto id = vint(data, at, true, 4);
  if (!id) return std::nullopt;
  const auto size = vint(data, at + id->second, false, 8);
  if (!size) return std::nullopt;
  Header h;
  h.id = static_cast<std::uint32_t>(id->first);
  h.length = id->second + size->second;
  // Every bit of the value set means the size was not known when the element was written.
  h.unknownSize = size->first == (std::uint64_t{1} << (7 * size->second)) - 1;
  h.size = size->first;
  return h;
}

std::optional<std::uint64_t> unsignedValue(std::string_view bytes) {
  if (bytes.size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The children of an element's body, each with its own body; false when one runs past the end (damage).
template <typename Visit>
bool children(std::string_view body, Visit&& visit) {
  std::size_t at = 0;
  while (at < body.size()) {
    const auto h = header(body, at);
    if (!h || h->unknownSize || h->size > body.size() - at - h->length) return false;
    visit(h->id, body.substr(at + h->length, h->size));
    at += h->length + h->size;
  }
  return true;
}

class Reader {
 public:
  Reader(const ReadAt& read, std::uint64_t fileSize, std::string head)
      : read_(read), fileSize_(fileSize), head_(std::move(head)) {}

  // Up to `length` bytes from `offset`, fewer at the file's end.
  std::optional<std::string> peek(std::uint64_t offset, std::size_t length) const {
    if (offset >= fileSize_) return std::nullopt;
    if (offset + length <= head_.size()) return head_.substr(offset, length);
    return read_(offset, length);
  }

  // The header of the element at `offset`.
  std::optional<Header> headerAt(std::uint64_t offset) const {
    const auto got = peek(offset, 12);
    if (!got) return std::nullopt;
    return header(*got, 0);
  }

  // The body of the element of that id whose header lies at `offset`, at most `maxBody` long and read whole.
  std::optional<std::string> body(std::uint64_t offset, std::uint32_t id, std::uint64_t maxBody) const {
    const auto h = headerAt(offset);
    if (!h || h->id != id || h->unknownSize || h->size > maxBody) return std::nullopt;
    const std::uint64_t start = offset + h->length;
    if (start > fileSize_ || h->size > fileSize_ - start) return std::nullopt;
    if (start + h->size <= head_.size()) return head_.substr(start, h->size);
    auto got = read_(start, static_cast<std::size_t>(h->size));
    if (!got || got->size() != h->size) return std::nullopt;
    return got;
  }

 private:
  const ReadAt& read_;
  std::uint64_t fileSize_;
  std::string head_;
};

// Where the elements the index needs begin: those the head holds, then those its seek heads point at.
std::map<std::uint32_t, std::uint64_t> elementPlaces(const Reader& reader, std::string_view head,
                                                     std::uint64_t segmentData) {
  std::map<std::uint32_t, std::uint64_t> at;
  for (std::size_t p = segmentData; p < head.size();) {
    const auto h = header(head, p);
    if (!h) break;
    at.emplace(h->id, p);
    if (h->id == kCluster) break;
    if (h->unknownSize) break;
    p += h->length + h->size;
  }
  std::vector<std::uint64_t> seekHeads;
  if (auto it = at.find(kSeekHead); it != at.end()) seekHeads.push_back(it->second);
  for (std::size_t i = 0; i < seekHeads.size() && i < kMaxSeekHeads; ++i) {
    const auto body = reader.body(seekHeads[i], kSeekHead, kMaxSeekHead);
    if (!body) continue;
    children(*body, [&](std::uint32_t id, std::string_view seek) {
      if (id != kSeek) return;
      std::optional<std::uint64_t> target, position;
      children(seek, [&](std::uint32_t field, std::string_view value) {
        if (field == kSeekId && value.size() <= 4) target = unsignedValue(value);
        if (field == kSeekPosition) position = unsignedValue(value);
      });
      if (!target || !position || *position > UINT64_MAX - segmentData) return;
      const std::uint64_t place = segmentData + *position;
      if (*target != kSeekHead)
        at.emplace(static_cast<std::uint32_t>(*target), place);
      else if (std::find(seekHeads.begin(), seekHeads.end(), place) == seekHeads.end())
        seekHeads.push_back(place);
    });
  }
  return at;
}

std::uint64_t timestampScale(const Reader& reader, const std::map<std::uint32_t, std::uint64_t>& at) {
  std::uint64_t scale = 1'000'000;  // nanoseconds a tick, when the file does not say
  if (auto it = at.find(kInfo); it != at.end())
    if (const auto body = reader.body(it->second, kInfo, kMaxInfo))
      children(*body, [&](std::uint32_t id, std::string_view value) {
        if (id == kTimestampScale)
          if (auto v = unsignedValue(value); v && *v > 0) scale = *v;
      });
  return scale;
}

// One entry of the file's track list, with what the readers ask of it.
struct Track {
  std::optional<std::uint64_t> number, type, height;
  std::string codecId;
};

// The file's track list in its order; none when the file lists no tracks or the list runs past its bounds.
std::optional<std::vector<Track>> trackList(const Reader& reader, const std::map<std::uint32_t, std::uint64_t>& at) {
  const auto it = at.find(kTracks);
  if (it == at.end()) return std::nullopt;
  const auto body = reader.body(it->second, kTracks, kMaxTracks);
  if (!body) return std::nullopt;
  std::vector<Track> tracks;
  const bool whole = children(*body, [&](std::uint32_t id, std::string_view entry) {
    if (id != kTrackEntry) return;
    Track& t = tracks.emplace_back();
    children(entry, [&](std::uint32_t field, std::string_view value) {
      if (field == kTrackNumber) t.number = unsignedValue(value);
      if (field == kTrackType) t.type = unsignedValue(value);
      if (field == kCodecId) t.codecId = value.substr(0, value.find('\0'));
      if (field == kVideo)
        children(value, [&](std::uint32_t inner, std::string_view v) {
          if (inner == kPixelHeight) t.height = unsignedValue(v);
        });
    });
  });
  if (!whole) return std::nullopt;
  return tracks;
}

// The numbers of the tracks of one type, in the order the file lists them; none as for trackList.
std::optional<std::vector<std::uint64_t>> tracksOfType(const Reader& reader,
                                                       const std::map<std::uint32_t, std::uint64_t>& at,
                                                       std::uint64_t wanted) {
  const auto tracks = trackList(reader, at);
  if (!tracks) return std::nullopt;
  std::vector<std::uint64_t> found;
  for (const Track& t : *tracks)
    if (t.type == wanted && t.number) found.push_back(*t.number);
  return found;
}

// The number of the first video track, as the cue points name it.
std::optional<std::uint64_t> videoTrack(const Reader& reader, const std::map<std::uint32_t, std::uint64_t>& at) {
  const auto video = tracksOfType(reader, at, kVideoTrack);
  if (!video || video->empty()) return std::nullopt;
  return video->front();
}

// A Matroska file's reader and the places of the elements the readers need.
struct Opened {
  Reader reader;
  std::map<std::uint32_t, std::uint64_t> at;
};

// None for what is no Matroska file.
std::optional<Opened> openSegment(const ReadAt& read, std::uint64_t fileSize) {
  auto head = read(0, static_cast<std::size_t>(std::min<std::uint64_t>(kHeadBytes, fileSize)));
  if (!head) return std::nullopt;
  const auto ebml = header(*head, 0);
  if (!ebml || ebml->id != kEbml || ebml->unknownSize || ebml->size > head->size() - ebml->length) return std::nullopt;
  const std::size_t segmentAt = ebml->length + ebml->size;
  const auto segment = header(*head, segmentAt);
  if (!segment || segment->id != kSegment) return std::nullopt;
  Opened o{Reader(read, fileSize, *head), {}};
  o.at = elementPlaces(o.reader, *head, segmentAt + segment->length);
  return o;
}

// A cue point's time when it names the video track; `damaged` is set when its fields run past their bounds or its
// time cannot be read.
std::optional<std::uint64_t> videoCueTime(std::string_view point, std::uint64_t track, bool& damaged) {
  std::optional<std::uint64_t> time;
  bool ofVideo = false;
  const bool whole = children(point, [&](std::uint32_t field, std::string_view value) {
    if (field == kCueTime) time = unsignedValue(value);
    if (field != kCueTrackPositions) return;
    const bool inner = children(value, [&](std::uint32_t id, std::string_view v) {
      if (id == kCueTrack && unsignedValue(v) == track) ofVideo = true;
    });
    if (!inner) damaged = true;
  });
  if (!whole || (ofVideo && !time)) damaged = true;
  return ofVideo ? time : std::nullopt;
}

}  // namespace

std::optional<std::vector<microseconds>> matroskaKeyframes(const ReadAt& read, std::uint64_t fileSize) {
  const auto file = openSegment(read, fileSize);
  if (!file) return std::nullopt;
  const Reader& reader = file->reader;
  const auto& at = file->at;

  const auto cuesAt = at.find(kCues);
  if (cuesAt == at.end()) return std::nullopt;  // not closed yet: ffmpeg writes the index last
  const auto track = videoTrack(reader, at);
  if (!track) return std::nullopt;
  const std::uint64_t scale = timestampScale(reader, at);
  const auto cues = reader.body(cuesAt->second, kCues, kMaxCues);
  if (!cues) return std::nullopt;

  std::vector<microseconds> keyframes;
  bool damaged = false;
  const bool whole = children(*cues, [&](std::uint32_t id, std::string_view point) {
    if (id != kCuePoint || damaged) return;
    const auto time = videoCueTime(point, *track, damaged);
    if (!time) return;
    std::uint64_t nanos = 0;
    if (__builtin_mul_overflow(*time, scale, &nanos) || nanos / 1'000'000 > kMaxMilliseconds) {
      damaged = true;
      return;
    }
    // Whole milliseconds, rounded as ffprobe's times are read.
    keyframes.push_back(milliseconds(static_cast<std::int64_t>(nanos / 1'000'000 + (nanos % 1'000'000 >= 500'000))));
  });
  // A damaged index may have lost cue points: only a whole one stands for every keyframe.
  if (!whole || damaged || keyframes.empty()) return std::nullopt;
  std::sort(keyframes.begin(), keyframes.end());
  keyframes.erase(std::unique(keyframes.begin(), keyframes.end()), keyframes.end());
  return keyframes;
}

namespace {

// What `answer` reads of the file through pread; none when it cannot be opened or is empty.
template <typename Answer>
auto fromFile(const std::string& path, Answer&& answer) -> decltype(answer(std::declval<const ReadAt&>(), 0)) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end <= 0) return std::nullopt;
  ReadAt read = [fd](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  };
  return answer(read, static_cast<std::uint64_t>(end));
}

}  // namespace

std::optional<std::vector<microseconds>> matroskaFileKeyframes(const std::string& path) {
  return fromFile(path, matroskaKeyframes);
}

std::optional<MatroskaAudio> matroskaAudio(const ReadAt& read, std::uint64_t fileSize) {
  const auto file = openSegment(read, fileSize);
  if (!file) return std::nullopt;
  const Reader& reader = file->reader;
  const auto audio = tracksOfType(reader, file->at, kAudioTrack);
  if (!audio) return std::nullopt;
  if (audio->empty()) return MatroskaAudio{};
  const auto first = file->at.find(kCluster);
  if (first == file->at.end()) return std::nullopt;
  auto isAudio = [&](std::string_view block) {
    const auto track = vint(block, 0, false, 8);
    return track && std::find(audio->begin(), audio->end(), track->first) != audio->end();
  };
  // The elements from the first cluster on, in the file's order, each block's head read alone (its track): a
  // silent track is known only at the file's end, as ffprobe knows it, without reading every frame.
  std::uint64_t offset = first->second;
  int blocks = 0;
  while (offset < fileSize) {
    const auto top = reader.headerAt(offset);
    // One still being written, or damage: ffprobe is asked.
    if (!top || top->unknownSize || top->size > fileSize - offset - top->length) return std::nullopt;
    if (top->id == kCluster) {
      const std::uint64_t end = offset + top->length + top->size;
      for (std::uint64_t at = offset + top->length; at < end;) {
        if (++blocks > kMaxBlocks) return std::nullopt;
        const auto child = reader.peek(at, 20);
        const auto h = child ? header(*child, 0) : std::nullopt;
        if (!h || h->unknownSize || h->size > end - at - h->length) return std::nullopt;
        if (h->id == kSimpleBlock && isAudio(std::string_view(*child).substr(h->length)))
          return MatroskaAudio{true, true};
        if (h->id == kBlockGroup) {
          const auto group = reader.body(at, kBlockGroup, kMaxCluster);
          if (!group) return std::nullopt;
          bool heard = false;
          const bool whole = children(*group, [&](std::uint32_t id, std::string_view b) {
            if (id == kBlock && isAudio(b)) heard = true;
          });
          if (!whole) return std::nullopt;
          if (heard) return MatroskaAudio{true, true};
        }
        at += h->length + h->size;
      }
    }
    offset += top->length + top->size;
  }
  return MatroskaAudio{true, false};
}

std::optional<MatroskaVideo> matroskaVideo(const ReadAt& read, std::uint64_t fileSize) {
  const auto file = openSegment(read, fileSize);
  if (!file) return std::nullopt;
  const Reader& reader = file->reader;
  // A bit rate in the tags (as other writers than ffmpeg leave one) is one ffprobe reports: it is asked then.
  if (const auto tags = file->at.find(kTags); tags != file->at.end()) {
    const auto body = reader.body(tags->second, kTags, kMaxTags);
    if (!body || body->find("BPS") != std::string::npos) return std::nullopt;
  }
  const auto tracks = trackList(reader, file->at);
  if (!tracks) return std::nullopt;
  const auto video = std::find_if(tracks->begin(), tracks->end(), [](const Track& t) { return t.type == kVideoTrack; });
  if (video == tracks->end()) return std::nullopt;
  // The names ffprobe gives the codecs the recorders copy; any other is left to it.
  const char* codec = video->codecId == "V_MPEG4/ISO/AVC"    ? "h264"
                      : video->codecId == "V_MPEGH/ISO/HEVC" ? "hevc"
                                                             : nullptr;
  if (!codec || !video->height || *video->height == 0 || *video->height >= 100'000) return std::nullopt;
  return MatroskaVideo{codec, static_cast<std::int64_t>(*video->height)};
}

std::optional<MatroskaVideo> matroskaFileVideo(const std::string& path) { return fromFile(path, matroskaVideo); }

std::optional<MatroskaAudio> matroskaFileAudio(const std::string& path) { return fromFile(path, matroskaAudio); }

}  // namespace kep
