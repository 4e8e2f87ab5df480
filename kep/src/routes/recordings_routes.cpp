#include "routes/recordings_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/capped_body.h"
#include "http/kep_error.h"
#include "routes/recordings_footage_routes.h"
#include "cameras/camera_service.h"
#include "footage/gap_log.h"
#include "footage/segment_index.h"
#include "media/media_streams.h"
#include "nv_core/hub/footage_marks.h"
#include "recording/recording_service.h"
#include "recording/retention.h"
#include "state/recording_repository.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr std::string_view kFileUrl = "/api/v1/recordings/file/";

// Every time the routes write is UTC with milliseconds; query times are cut to that too.
UtcTime toMillis(UtcTime t) { return floor<milliseconds>(t); }

// Room made at once for many small pieces, written through a pointer: a month's timeline is some 17,000 segment
// objects of a dozen pieces each, and a capacity check per piece showed in its profile. `most` bounds what the
// writes put; the text is cut to what was written when the room goes.
class Room {
 public:
  // The day of the last time written, and its text: neighbouring segments share it.
  struct Day {
    sys_days day{days{std::numeric_limits<days::rep>::min()}};
    char text[11] = {};  // "YYYY-MM-DDT"
  };

  Room(std::string& out, std::size_t most, Day* day = nullptr) : out_(out), day_(day ? *day : own_) {
    const std::size_t used = out.size();
    out.resize(used + most);
    p_ = out.data() + used;
  }
  ~Room() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Room for a UTC time, an integer, a URI component and a JSON string of n bytes.
  static constexpr std::size_t kUtc = 40, kInteger = 24;
  static constexpr std::size_t uriComponent(std::size_t n) { return 3 * n; }
  static constexpr std::size_t jsonString(std::size_t n) { return 6 * n + 2; }

  void put(char c) { *p_++ = c; }
  void put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  void integer(std::int64_t value) { p_ = std::to_chars(p_, p_ + kInteger, value).ptr; }

  // The stored form (see formatDbTime) without snprintf.
  void utc(UtcTime t) {
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    if (day != day_.day) {
      const year_month_day ymd{day};
      const int y = static_cast<int>(ymd.year());
      if (y < 0 || y > 9999 || !ymd.ok()) {
        put(formatDbTime(t));
        return;
      }
      char* d = day_.text;
      digits(d, static_cast<unsigned>(y), 4);
      d[4] = '-';
      digits(d + 5, static_cast<unsigned>(ymd.month()), 2);
      d[7] = '-';
      digits(d + 8, static_cast<unsigned>(ymd.day()), 2);
      d[10] = 'T';
      day_.day = day;
    }
    const hh_mm_ss<milliseconds> tod{ms - day};
    put(std::string_view(day_.text, sizeof day_.text));
    char* p = p_;  // local, as in uriComponent
    digits(p, static_cast<unsigned>(tod.hours().count()), 2);
    p[2] = ':';
    digits(p + 3, static_cast<unsigned>(tod.minutes().count()), 2);
    p[5] = ':';
    digits(p + 6, static_cast<unsigned>(tod.seconds().count()), 2);
    p[8] = '.';
    digits(p + 9, static_cast<unsigned>(tod.subseconds().count()), 3);
    p[12] = 'Z';
    p_ = p + 13;
  }

  // As appendUriComponent: unreserved bytes stay, every other byte becomes %XX.
  void uriComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Through a local pointer: a store through the member could change the member itself, so the compiler would
    // read it back after every byte.
    char* p = p_;
    for (const unsigned char c : text) {
      if (kUriUnreserved[c]) {
        *p++ = static_cast<char>(c);
      } else {
        p[0] = '%';
        p[1] = kHex[c >> 4];
        p[2] = kHex[c & 15];
        p += 3;
      }
    }
    p_ = p;
  }

  // A JSON string; text that is not UTF-8 goes through the JSON library, which replaces what it cannot write.
  void jsonString(std::string_view s) {
    if (!isValidUtf8(s)) {
      put(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace));
      return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char* p = p_;  // local, as in uriComponent
    *p++ = '"';
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        p[0] = '\\';
        p[1] = ch;
        p += 2;
      } else if (c < 0x20) {
        std::memcpy(p, "\\u00", 4);
        p[4] = kHex[c >> 4];
        p[5] = kHex[c & 15];
        p += 6;
      } else {
        *p++ = ch;
      }
    }
    *p++ = '"';
    p_ = p;
  }

 private:
  static void digits(char* at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  }

  std::string& out_;
  Day own_;
  Day& day_;
  char* p_;
};

void appendJsonString(std::string& out, std::string_view s) { Room(out, Room::jsonString(s.size())).jsonString(s); }

void appendJson(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What one segment object can take at most.
std::size_t segmentRoom(const Segment& s) {
  return 128 + kFileUrl.size() + 2 * Room::kUtc + 2 * Room::kInteger + Room::uriComponent(s.path.size()) +
         Room::jsonString(s.lens ? s.lens->size() : 0) + Room::jsonString(s.quality.size()) +
         Room::jsonString(s.codec ? s.codec->size() : 0);
}

// One segment object as the timeline lists it.
void putSegment(Room& out, const Segment& s) {
  out.put(R"({"start":")");
  out.utc(s.start);
  out.put(R"(","end":")");
  out.utc(s.end());
  out.put(R"(","durationMs":)");
  out.integer(s.durationMs);
  out.put(R"(,"bytes":)");
  out.integer(s.bytes);
  out.put(R"(,"url":")");
  out.put(kFileUrl);
  out.uriComponent(s.path);  // letters, digits, %, and -_.~ only: nothing to escape
  out.put('"');
  if (s.lens) {
    out.put(R"(,"lens":)");
    out.jsonString(*s.lens);
  }
  out.put(R"(,"quality":)");
  out.jsonString(s.quality);
  if (s.codec) {
    out.put(R"(,"codec":)");
    out.jsonString(*s.codec);
  }
  out.put('}');
}

// Milliseconds covered by the union of the segments, fractions dropped per interval.
std::int64_t coveredMs(std::vector<const Segment*> segments) {
  const auto byStart = [](const Segment* a, const Segment* b) { return a->start < b->start; };
  // The index answers in start order already.
  if (!std::is_sorted(segments.begin(), segments.end(), byStart))
    std::stable_sort(segments.begin(), segments.end(), byStart);
  std::int64_t total = 0;
  std::optional<std::pair<UtcTime, UtcTime>> run;
  for (const Segment* s : segments) {
    const UtcTime start = s->start, end = s->end();
    if (!run) {
      run.emplace(start, end);
    } else if (start > run->second) {
      total += duration_cast<milliseconds>(run->second - run->first).count();
      run.emplace(start, end);
    } else if (end > run->second) {
      run->second = end;
    }
  }
  if (run) total += duration_cast<milliseconds>(run->second - run->first).count();
  return total;
}

struct StreamOfMarks {
  std::optional<std::string> lens;
  std::string quality;
  bool operator==(const StreamOfMarks&) const = default;
};

nv::UtcTime toCore(UtcTime t) { return nv::UtcTime(t.time_since_epoch()); }

Json marksJson(const std::vector<Segment>& segments, const std::vector<OpenSegment>& open,
               const std::vector<Json>& gaps, const std::optional<std::string>& lensFilter,
               const std::optional<std::string>& quality) {
  std::vector<nv::FootageGap> footageGaps;
  for (const auto& g : gaps) {
    const auto from = parseDbTime(g.value("from", std::string()));
    const auto to = parseDbTime(g.value("to", std::string()));
    if (!from || !to) continue;
    std::optional<std::string> cause;
    if (auto it = g.find("cause"); it != g.end() && it->is_string()) cause = it->get<std::string>();
    footageGaps.push_back(nv::FootageGap{toCore(*from), toCore(*to), std::move(cause)});
  }
  // The streams in the order they first appear, and each segment's span with its stream in one pass: a month
  // is some 17,000 segments, and the streams are few.
  std::vector<StreamOfMarks> streams;
  std::vector<std::vector<nv::RecordedSpan>> spansOf;
  auto streamOf = [&](const std::optional<std::string>& lens, const std::string& q) {
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (streams[i].quality == q && streams[i].lens == lens) return i;
    streams.push_back(StreamOfMarks{lens, q});
    spansOf.emplace_back();
    return streams.size() - 1;
  };
  for (const auto& s : segments) {
    const std::size_t stream = streamOf(s.lens, s.quality);
    spansOf[stream].push_back({toCore(s.start), toCore(s.end())});
  }
  for (const auto& o : open) streamOf(o.segment.lens, o.segment.quality);
  if (streams.empty()) {
    streams.push_back(StreamOfMarks{lensFilter, quality.value_or("sub")});
    spansOf.emplace_back();
  }

  Json out = Json::array();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const StreamOfMarks& stream = streams[i];
    const std::vector<nv::RecordedSpan>& spans = spansOf[i];
    std::vector<nv::OpenFootage> writing;
    for (const auto& o : open)
      if (o.segment.lens == stream.lens && o.segment.quality == stream.quality)
        // Closed files that have not settled into the index yet are part of what is being recorded now.
        writing.push_back(nv::OpenFootage{toCore(o.awaitingIndexSince.value_or(o.segment.start)), toCore(o.closesAt)});
    Json mark = Json::object();
    if (stream.lens) mark["lens"] = *stream.lens;
    mark["quality"] = stream.quality;
    const Json built = nv::FootageMarks::build(spans, footageGaps, writing).toJson();
    for (const auto& [k, v] : built.items()) mark[k] = v;
    out.push_back(std::move(mark));
  }
  return out;
}

// The rows of the last timeline, read into again by the next: a month is some 17,000 paths, each an allocation
// when read into a new vector. Kept up to about two months of two streams (some 10 MB, which the allocator
// would keep for reuse in any case); a timeline that finds none taken by another reads into a new one.
struct TimelineRows {
  static constexpr std::size_t kMostKept = 40'000;
  std::vector<Segment> spare;
};

asio::awaitable<Response> timelineRoute(const RecordingsApiDeps& d, TimelineRows& kept, Request& req) {
  const std::string cameraId = req.params["rawId"];
  const auto fromText = req.queryParam("from");
  const auto toText = req.queryParam("to");
  const auto fromCore = fromText ? nv::parseIsoTime(*fromText) : std::nullopt;
  const auto toCoreTime = toText ? nv::parseIsoTime(*toText) : std::nullopt;
  if (!fromCore || !toCoreTime) co_return errorResponse("from and to are required, as ISO 8601 times", 400);
  const UtcTime from = toMillis(UtcTime(fromCore->time_since_epoch()));
  const UtcTime to = toMillis(UtcTime(toCoreTime->time_since_epoch()));
  if (!(from < to)) co_return errorResponse("from must be before to", 400);
  const std::string q = req.queryParam("quality").value_or("sub");
  const std::optional<std::string> quality = q == "all" ? std::nullopt : std::optional<std::string>(q);
  const std::optional<std::string> lens = req.queryParam("lens");

  std::vector<Segment> segments = std::move(kept.spare);
  d.segments->inRange(segments, cameraId, from, to, lens, quality);
  const UtcTime now = dbNow();
  std::optional<std::vector<Json>> gaps;
  if (d.gapLog) gaps = d.gapLog->window(cameraId, from, now, to);
  auto open = co_await d.recording->openSegmentsWithCloseTimes(cameraId, now, true);
  std::erase_if(open, [&](const OpenSegment& o) {
    return (lens && o.segment.lens != lens) || (quality && o.segment.quality != *quality);
  });

  // Written straight into the body: a month of two streams is some 17,000 segment objects.
  std::string body;
  // About 210 bytes a segment; a reserve that falls short copies the whole body once more.
  body.reserve(4096 + segments.size() * 256);
  {
    Room out(body, 128 + Room::jsonString(cameraId.size()) + 2 * Room::kUtc);
    out.put(R"({"cameraId":)");
    out.jsonString(cameraId);
    out.put(R"(,"from":")");
    out.utc(from);
    out.put(R"(","to":")");
    out.utc(to);
    out.put(R"(","segments":[)");
  }
  std::vector<const Segment*> all;
  all.reserve(segments.size());
  std::vector<std::string> lenses;
  Room::Day day;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Room for one object at a time: room for all at once would be twice the body, each byte of it touched.
    Room out(body, 1 + segmentRoom(segments[i]), &day);
    if (i) out.put(',');
    putSegment(out, segments[i]);
    all.push_back(&segments[i]);
    if (segments[i].lens && std::find(lenses.begin(), lenses.end(), *segments[i].lens) == lenses.end())
      lenses.push_back(*segments[i].lens);
  }
  body += ']';
  if (lens) {
    body += ",\"lens\":";
    appendJsonString(body, *lens);
  }
  if (gaps) {
    body += ",\"gaps\":";
    appendJson(body, Json(*gaps));
  }
  body += ",\"marks\":";
  appendJson(body, marksJson(segments, open, gaps.value_or(std::vector<Json>{}), lens, quality));
  body += ",\"lenses\":";
  appendJson(body, Json(lenses));
  body += ",\"coveredMs\":";
  body += std::to_string(coveredMs(std::move(all)));
  body += ",\"ok\":true}\n";
  if (segments.capacity() <= TimelineRows::kMostKept) kept.spare = std::move(segments);
  Response r = jsonTextResponse();
  r.body = std::move(body);
  co_return r;
}

asio::awaitable<Response> daysRoute(const RecordingsApiDeps& d, Request& req) {
  const std::string cameraId = req.params["rawId"];
  std::int64_t offset = 0;
  if (auto text = req.queryParam("offsetMinutes")) {
    std::string_view t = trim(*text);
    bool negative = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    // Digits only, and no more of them than the clamp needs: "abc" and overlong numbers read as 0 or the bound.
    const bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      std::int64_t v = 0;
      for (char c : t) {
        v = v * 10 + (c - '0');
        if (v > 840) break;
      }
      offset = std::clamp<std::int64_t>(negative ? -v : v, -840, 840);
    }
  }
  Json body = Json::object();
  body["cameraId"] = cameraId;
  body["days"] = d.segments->days(cameraId, minutes(offset));
  co_return okResponse(std::move(body));
}

// Each camera's measured rate: the rates of its streams (camera, lens, quality) summed.
Json measuredRates(const std::vector<StreamTally>& tallies) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> byKey;  // code-unit order of the keys
  std::map<std::string, std::string> cameraOfKey;
  for (const auto& t : tallies) {
    const std::string key = t.cameraId + "#" + t.lens.value_or("") + "#" + t.quality;
    auto& [bytes, ms] = byKey[key];
    bytes += t.bytes;
    ms += t.ms;
    cameraOfKey[key] = t.cameraId;
  }
  std::vector<std::string> order;
  std::map<std::string, double> rate;
  for (const auto& [key, sums] : byKey) {
    if (sums.second <= 0) continue;
    const std::string& camera = cameraOfKey[key];
    if (!rate.contains(camera)) order.push_back(camera);
    rate[camera] += static_cast<double>(sums.first) / static_cast<double>(sums.second) * 86'400'000.0;
  }
  Json out = Json::array();
  for (const auto& camera : order) {
    const double r = rate[camera];
    if (!(r > 0)) continue;
    out.push_back(Json{{"cameraId", camera}, {"bytesPerDay", static_cast<std::int64_t>(std::llround(r))}});
  }
  return out;
}

asio::awaitable<Response> summaryRoute(const RecordingsApiDeps& d) {
  Json body = co_await d.recording->currentJson();  // quiet times from the last bytes written
  if (auto days = d.settings->intSetting("recording.defaultDays")) body["defaultDays"] = *days;
  if (auto budget = d.settings->intSetting("recording.budgetBytes")) body["budgetBytes"] = *budget;
  const std::optional<StorageInfo> disk = co_await recordingsDiskNow(d, d.recording->root());
  if (disk) {
    body["diskFreeBytes"] = disk->freeBytes;
    body["diskTotalBytes"] = disk->totalBytes;
  }
  const auto tallies = d.segments->streamTallies();
  if (auto rate = bytesPerDayFromTallies(tallies)) body["bytesPerDay"] = *rate;
  body["measured"] = measuredRates(tallies);
  co_return okResponse(std::move(body));
}

}  // namespace

std::map<std::string, std::string>& recordingsCodecMemo() {
  static std::map<std::string, std::string> memo;
  return memo;
}

std::string gigabytesText(std::int64_t bytes) {
  if (bytes % 1'000'000'000 == 0) return std::to_string(bytes / 1'000'000'000) + " GB";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return buf;
}

asio::awaitable<std::optional<StorageInfo>> recordingsDiskNow(const RecordingsApiDeps& deps, std::string root) {
  auto executor = co_await asio::this_coro::executor;
  struct Race {
    explicit Race(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    std::optional<StorageInfo> info;
    std::exception_ptr error;
  };
  auto race = std::make_shared<Race>(executor);
  race->timer.expires_after(seconds(3));
  auto read = deps.storage ? deps.storage(std::move(root), seconds(5)) : readStorageAsync(std::move(root), seconds(5));
  // The reader keeps its own 5 s limit (its worker is given up then); the answer waits no longer than 3 s for it.
  asio::co_spawn(executor, std::move(read), [race](std::exception_ptr e, std::optional<StorageInfo> info) {
    race->done = true;
    race->error = e;
    race->info = std::move(info);
    race->timer.cancel();
  });
  boost::system::error_code ec;
  co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!race->done) co_return std::nullopt;
  if (race->error) std::rethrow_exception(race->error);
  co_return race->info;
}

GroupHandler recordingsApiRouter(RecordingsApiDeps deps) {
  recordingsCodecMemo();  // made with the table, kept until the process ends
  recordingsKeyframes();
  auto shared = std::make_shared<const RecordingsApiDeps>(std::move(deps));
  auto router = std::make_shared<Router>();
  router->add("GET", "/", [shared](Request&) { return summaryRoute(*shared); });
  router->add("GET", "/<rawId>/days", [shared](Request& req) { return daysRoute(*shared, req); });
  auto timelineRows = std::make_shared<TimelineRows>();
  router->add("GET", "/<rawId>/timeline",
              [shared, timelineRows](Request& req) { return timelineRoute(*shared, *timelineRows, req); });
  router->add("GET", "/<rawId>/export", recordingsExportRoute(shared));
  router->add("POST", "/cleanup", recordingsCleanupRoute(shared));
  router->add("GET", "/<rawId>/clip", recordingsClipRoute(shared));
  router->add("GET", "/file/<rawPath|.*>", recordingsFileRoute(shared));
  GroupHandler settings = recordingSettingsRouter(shared);
  return [router, settings](Request& req) -> asio::awaitable<std::optional<Response>> {
    std::optional<Response> r = co_await router->dispatch(req);
    if (!r) r = co_await settings(req);
    co_return r;
  };
}

void addRecordingsRoutes(Router& router, RecordingsApiDeps deps) {
  router.mount("/api/v1/recordings", recordingsApiRouter(std::move(deps)));
}

}  // namespace kep
