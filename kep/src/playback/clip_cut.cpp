/*
 * Plans how a clip is cut from recorded segments. planClip picks the segments, waits for the last
 * one if it is still being written, and then moves the in point back to a keyframe. Positions
 * within a file are offsets from its start, learnt from ffprobe's packet lines, a Matroska index
 * or facts remembered from earlier reads. Reads that give no answer lead to a fallback, so a plan
 * that cannot be improved is still returned and cut as it stands.
 */
#include "playback/clip_cut.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "footage/file_workers.h"
#include "playback/file_facts.h"
#include "playback/matroska_cues.h"
#include "nv_core/logging.h"
#include "platform/async_process.h"

namespace kep {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

// Packet lines of ffprobe within the limit; none when it cannot run or overruns. The exit code is not looked at.
asio::awaitable<std::optional<std::vector<Packet>>> readPackets(std::vector<std::string> args, milliseconds limit) {
  RunOptions options;
  options.timeout = limit;
  options.maxOutputBytes = 4 * 1024 * 1024;
  std::optional<std::vector<Packet>> packets;
  try {
    const ProcessResult r = co_await runProcess("ffprobe", std::move(args), options);
    packets = parsePackets(r.out);
  } catch (const ProcessError&) {
    // None is kept apart from an empty list: none means ffprobe gave no usable run, empty means it
    // ran and showed no packets. findKeyframeBefore gives up on the first and tries its next
    // window on the second.
    packets.reset();
  }
  co_return packets;
}

std::string secondsOf(microseconds t) { return secondsText(t); }

}  // namespace

// Reads one "time,flags" line: "12.480000,K__" gives 12480 ms and a keyframe. A time such as "N/A"
// or a negative one is rejected at its first character, and a line without a comma is taken as a
// time alone.
std::optional<Packet> parsePacket(std::string_view line) {
  line = trimmed(line);
  const auto comma = line.find(',');
  const std::string_view first = line.substr(0, comma);
  if (first.empty()) return std::nullopt;
  // A plain decimal number of seconds: digits with at most one point.
  bool point = false, digit = false;
  for (char c : first) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  // Rejects a lone ".", which passes the loop without a digit.
  if (!digit) return std::nullopt;
  const double seconds = std::strtod(std::string(first).c_str(), nullptr);
  Packet p;
  // Rounded to the nearest millisecond, so 1.033367 becomes 1033 ms and a packet may appear
  // slightly earlier or later than it is.
  p.at = milliseconds(std::llround(seconds * 1000.0));
  if (comma != std::string_view::npos) p.key = line.substr(comma + 1).find('K') != std::string_view::npos;
  return p;
}

std::vector<Packet> parsePackets(std::string_view output) {
  std::vector<Packet> out;
  std::size_t i = 0;
  // The "<=" lets the piece after the last line feed through, so an unterminated last line is
  // still read. When that piece is empty, parsePacket drops it.
  while (i <= output.size()) {
    std::size_t j = output.find('\n', i);
    if (j == std::string_view::npos) j = output.size();
    if (auto p = parsePacket(output.substr(i, j - i))) out.push_back(*p);
    i = j + 1;
  }
  return out;
}

// Does not rely on the order of the packets, and a keyframe exactly at the time counts. With
// keyframes at 0, 2000 and 4000 ms, asking for 3000 ms gives 2000 ms.
std::optional<microseconds> latestKeyframe(const std::vector<Packet>& packets, microseconds time) {
  std::optional<microseconds> best;
  for (const auto& p : packets)
    if (p.key && p.at <= time && (!best || p.at > *best)) best = p.at;
  return best;
}

// The interval is written "start%end"; with no end, nothing follows the percent sign and ffprobe
// reads to the end of the file.
std::vector<std::string> keyframeArgs(const std::string& path, microseconds start, std::optional<microseconds> end) {
  return {"-v",
          "error",
          "-select_streams",
          "v:0",
          "-show_entries",
          "packet=pts_time,flags",
          "-of",
          "csv=p=0",
          "-read_intervals",
          secondsOf(start) + "%" + (end ? secondsOf(*end) : std::string()),
          path};
}

// Steps the start back three seconds when the clip ends past what is indexed, or when nothing is.
// With an indexed end of 12:00:00, a clip from 11:59:50 to 12:00:05 starts at 11:59:47, while one
// ending at 12:00:00 keeps its start.
UtcTime clipStart(UtcTime from, std::optional<UtcTime> latestIndexedEnd, UtcTime to) {
  if (latestIndexedEnd && !(to > *latestIndexedEnd)) return from;
  return from - seconds(3);
}

asio::awaitable<std::optional<microseconds>> lastPacketTime(std::string path, microseconds from) {
  std::vector<std::string> args = keyframeArgs(path, from, std::nullopt);
  auto packets = co_await readPackets(std::move(args), seconds(10));
  if (!packets || packets->empty()) co_return std::nullopt;
  // Takes the maximum and not the last line, because packets come in stored order, which can
  // differ from presentation order.
  microseconds last = packets->front().at;
  for (const auto& p : *packets) last = std::max(last, p.at);
  co_return last;
}

asio::awaitable<std::optional<std::int64_t>> footageLength(std::string path) {
  // Shared with the job, which may outlive the five-second wait. The -1 stays when stat fails, so
  // an empty file still reports a length of 0.
  auto size = std::make_shared<std::int64_t>(-1);
  std::function<void()> job = [size, path] {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) *size = static_cast<std::int64_t>(st.st_size);
  };
  const bool answered = co_await runOnFileWorker(std::move(job), seconds(5));
  if (!answered || *size < 0) co_return std::nullopt;
  co_return *size;
}

asio::awaitable<bool> waitForOpenSegment(steady_clock::time_point deadline, std::string root, Segment segment,
                                         UtcTime to) {
  const auto need = duration_cast<microseconds>(to - segment.start);
  // The wanted end as an offset into the segment. An end within the first 200 ms is accepted
  // without looking at the file, the same slack the packet test below allows.
  if (need <= milliseconds(200)) co_return true;
  const std::string path = root + "/" + segment.path;
  std::optional<std::int64_t> seen;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const auto length = co_await footageLength(path);
    if (!length) break;
    // ffprobe runs only when the length has changed since the last probe; the first pass always
    // probes because nothing has been seen yet.
    if (length != seen) {
      // Probing only the tail keeps each pass short. For a need of 30 s it reads from 24.8 s and
      // is satisfied by a packet at 29.8 s or later.
      const microseconds from = need > milliseconds(5200) ? need - milliseconds(5200) : microseconds::zero();
      const auto last = co_await lastPacketTime(path, from);
      if (last && *last >= need - milliseconds(200)) co_return true;
      seen = length;
    }
    // Tested after the probe, so the file is looked at once even when the deadline has passed, and
    // a probe under way at the deadline is not cut short by it.
    if (steady_clock::now() >= deadline) break;
    pause.expires_after(milliseconds(250));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Asks the cheapest source first: remembered facts, then the file's own index, then ffprobe.
// Without a file stat the first two are skipped and nothing is remembered.
asio::awaitable<std::optional<microseconds>> findKeyframeBefore(std::string path, microseconds time) {
  // What earlier reads of the file as it is now saw answers without ffprobe; what this read sees is kept.
  const auto stat = co_await footageFileStat(path);
  FileFacts& facts = footageFileFacts();
  if (stat) {
    if (auto known = facts.keyframeBefore(path, *stat, time)) co_return known;
    // A closed segment lists every keyframe in its own index: the file answers for all of itself at once.
    if (auto listed = co_await readOnFootageWorker(path, matroskaFileKeyframes)) {
      facts.rememberPackets(path, *stat, microseconds::zero(), microseconds::max(), *listed);
      // Once the index has been read its answer is final, even when it is none; ffprobe is not
      // asked as well.
      co_return facts.keyframeBefore(path, *stat, time);
    }
  }
  // One millisecond past the time, so that a keyframe exactly there is inside the interval.
  // latestKeyframe drops whatever lies after the time.
  const microseconds end = time + milliseconds(1);
  std::vector<microseconds> starts;
  // Tries a short window first and the whole stretch only if that holds no keyframe. For 50 s the
  // reads start at 30 s and then at 0; at 20 s or less there is just the one from 0.
  if (time > seconds(20)) starts.push_back(time - seconds(20));
  starts.push_back(microseconds::zero());
  for (const microseconds start : starts) {
    std::vector<std::string> args = keyframeArgs(path, start, end);
    auto packets = co_await readPackets(std::move(args), seconds(15));
    if (!packets) co_return std::nullopt;  // a time-out or no ffprobe: the next window would fare no better
    if (stat && !packets->empty()) {
      // The smallest time is searched for, since the first packet listed need not be the earliest.
      // It marks where the remembered range begins: claiming more would turn an unread stretch
      // into one without keyframes.
      microseconds first = packets->front().at;
      std::vector<microseconds> keys;
      for (const auto& p : *packets) {
        first = std::min(first, p.at);
        if (p.key) keys.push_back(p.at);
      }
      // The read stands for the file from its first packet (from the start when it read from there) up to the
      // time asked: ffprobe read through it.
      facts.rememberPackets(path, *stat, start == microseconds::zero() ? start : first, time, std::move(keys));
    }
    if (auto k = latestKeyframe(*packets, time)) co_return k;
  }
  co_return std::nullopt;
}

asio::awaitable<ExportPlan> snapToKeyframe(ExportPlan plan, std::string root, KeyframeMemo* memo) {
  // An in point of zero already begins at the start of the file, and a plan without segments has
  // no file to search.
  if (plan.inpoint == microseconds::zero() || plan.segments.empty()) co_return plan;
  const std::string path = root + "/" + plan.segments.front().path;
  const microseconds inpoint = plan.inpoint;
  std::optional<microseconds> k;
  if (memo) {
    KeyframeMemo::Ask ask = [path, inpoint]() { return findKeyframeBefore(path, inpoint); };
    k = co_await memo->lookup(path, inpoint, std::move(ask));
  } else {
    k = co_await findKeyframeBefore(path, inpoint);
  }
  // The keyframe is at or before the in point, so the clip may begin earlier than asked but not
  // later.
  if (k) co_return plan.withInpoint(*k);
  log("clip: no keyframe found before " + std::to_string(duration_cast<milliseconds>(inpoint).count()) + " ms in " +
      loggable(plan.segments.front().path, 1000) +
      "; cutting from the in point, so the stored start is the in point and not the first picture");
  co_return plan;
}

asio::awaitable<std::optional<ExportPlan>> planClip(std::string root, std::vector<Segment> footage, UtcTime from,
                                                    std::optional<std::string> lens, std::vector<Segment> open,
                                                    std::optional<UtcTime> latest, std::string quality, UtcTime to) {
  const UtcTime start = clipStart(from, latest, to);
  auto plan = ExportPlan::plan(footage, start, lens, quality, to);
  if (!plan) co_return std::nullopt;
  const Segment last = plan->segments.back();
  // Only the plan's last segment is compared with the open ones, by path, as it is the one that
  // has to reach the end of the clip.
  const auto writing = std::find_if(open.begin(), open.end(), [&](const Segment& s) { return s.path == last.path; });
  if (writing != open.end()) {
    const Segment openSegment = *writing;
    const auto deadline = steady_clock::now() + seconds(4);
    const bool reached = co_await waitForOpenSegment(deadline, root, openSegment, to);
    // Falling short is not a failure: the line is logged and the clip is cut from what has reached
    // the disk.
    if (!reached) {
      std::string when = isoUtc(to);
      if (when.size() > 10 && when[10] == 'T') when[10] = ' ';
      log("clip: " + loggable(last.path, 1000) + " had not reached " + when +
          " on the disk within 4s; cutting what is there");
    }
  }
  ExportPlan snapped = co_await snapToKeyframe(std::move(*plan), root);
  co_return snapped;
}

// The rows may come in any order, as the latest end is searched for. No lens means every lens
// counts. The result is none when no row matches, which clipStart treats like an end that is not
// indexed yet.
std::optional<UtcTime> latestIndexedEnd(const std::vector<Segment>& rows, const std::optional<std::string>& lens,
                                        std::string_view quality) {
  std::optional<UtcTime> latest;
  for (const auto& r : rows) {
    if (r.kind != SegmentKind::segment || r.quality != quality || (lens && r.lens != lens)) continue;
    if (!latest || r.end() > *latest) latest = r.end();
  }
  return latest;
}

std::string isoUtc(UtcTime t) { return formatDbTime(t); }

}  // namespace kep
