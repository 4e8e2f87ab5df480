/*
 * Turns two stills into boxes around what changed between them, and turns such boxes into JSON
 * text and back. ffmpeg shrinks a still to a grid of kGridCells bytes, one gray level per cell,
 * row by row; the comparison accepts no other length. It rejects pairs that differ as a whole,
 * then groups changed cells, merges close groups and reports the largest as fractions of the
 * frame. The text writer and the direct reader must agree on key order and spacing, because text
 * in another spelling takes the slower way through the JSON library.
 */
#include "events/motion_regions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "nv_core/logging.h"
#include "platform/async_process.h"
#include "state/text_util.h"

namespace kep {

namespace {

using Json = nlohmann::ordered_json;

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Edges are inclusive, so minX 3 and maxX 5 span three cells. The start values lie outside the
// grid so that the first cell sets all four edges; area() has a meaning only after that.
struct Box {
  int minX = 1'073'741'824, maxX = -1, minY = 1'073'741'824, maxY = -1;
  int count = 0;
  int area() const { return (maxX - minX + 1) * (maxY - minY + 1); }
};

// Visits up to eight cells around one: three at a corner, five along an edge. Without the range
// check, a cell in the first column would reach into the end of another row.
template <class F>
void forNeighbours(int index, F&& f) {
  const int x = index % kGridWidth, y = index / kGridWidth;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= kGridWidth || ny >= kGridHeight) continue;
      f(ny * kGridWidth + nx);
    }
}

}  // namespace

// Four decimals: 0.123456 becomes 1234.56, then 1235, then 0.1235.
double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

// The keys keep this order in the output, which the direct reader below relies on.
Json MotionRegion::toJson() const {
  return Json{{"label", "motion"}, {"x", round4(x)}, {"y", round4(y)},
              {"w", round4(w)},    {"h", round4(h)}, {"score", round4(score)}};
}

// Position and size are required; a missing or non-numeric score leaves the default in place.
std::optional<MotionRegion> MotionRegion::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"x", "y", "w", "h"})
    if (!value.contains(key) || !value[key].is_number()) return std::nullopt;
  MotionRegion r;
  r.x = value["x"].get<double>();
  r.y = value["y"].get<double>();
  r.w = value["w"].get<double>();
  r.h = value["h"].get<double>();
  // Written as negations so that a NaN size is refused along with zero and negative ones.
  if (!(r.w > 0) || !(r.h > 0)) return std::nullopt;
  if (value.contains("score") && value["score"].is_number()) r.score = value["score"].get<double>();
  return r;
}

std::string MotionRegion::toString() const {
  return "MotionRegion(" + fixed(x, 3) + ", " + fixed(y, 3) + ", " + fixed(w, 3) + " x " + fixed(h, 3) + ", score " +
         fixed(score, 2) + ")";
}

std::string_view verdictName(MotionRegionVerdict verdict) noexcept {
  switch (verdict) {
    case MotionRegionVerdict::found: return "found";
    case MotionRegionVerdict::nothing: return "nothing";
    case MotionRegionVerdict::globalShift: return "globalShift";
    case MotionRegionVerdict::mostOfFrame: return "mostOfFrame";
    case MotionRegionVerdict::gridMismatch: return "gridMismatch";
  }
  // Reached only by a value outside the enumerators.
  return "nothing";
}

std::string toString(MotionRegionVerdict verdict) { return "MotionRegionVerdict." + std::string(verdictName(verdict)); }

MotionRegionResult findMotionRegions(std::string_view event, std::string_view rest, const MotionRegionConfig& config) {
  MotionRegionResult result;
  if (event.size() != kGridCells || rest.size() != kGridCells) {
    result.verdict = MotionRegionVerdict::gridMismatch;
    // The rest grid's size is given first, then the event's.
    result.summary = "expected " + std::to_string(kGridCells) + " cells, got " + std::to_string(rest.size()) + " and " +
                     std::to_string(event.size());
    return result;
  }
  // Read as unsigned, since a level of 200 could otherwise come out negative.
  const auto* e = reinterpret_cast<const unsigned char*>(event.data());
  const auto* r = reinterpret_cast<const unsigned char*>(rest.data());
  long long sumE = 0, sumR = 0;
  for (int i = 0; i < kGridCells; ++i) {
    sumE += e[i];
    sumR += r[i];
  }
  // Signed: positive when the event still is brighter. Opposite changes cancel out, so half the
  // cells up by 30 and half down by 30 give 0 and are left to the share check below.
  const double shift = static_cast<double>(sumE - sumR) / kGridCells;
  if (std::abs(shift) > config.maxMeanShift) {
    result.verdict = MotionRegionVerdict::globalShift;
    result.summary = "mean moved by " + fixed(shift, 1) + " levels";
    return result;
  }
  std::array<bool, kGridCells> changed{};
  int changedCount = 0;
  for (int i = 0; i < kGridCells; ++i) {
    // Strictly greater: with a cellDelta of 10, a difference of 10 is unchanged and 11 is changed.
    changed[i] = std::abs(int(e[i]) - int(r[i])) > config.cellDelta;
    changedCount += changed[i];
  }
  const double share = static_cast<double>(changedCount) / kGridCells;
  if (share > config.maxChangedFraction) {
    result.verdict = MotionRegionVerdict::mostOfFrame;
    result.summary = fixed(share * 100, 0) + "% of the frame changed";
    return result;
  }
  if (changedCount == 0) {
    result.verdict = MotionRegionVerdict::nothing;
    result.summary = "no cell changed";
    return result;
  }
  // Thinning drops specks; growing then bridges small gaps between what is left.
  std::array<bool, kGridCells> marked{};
  // Neighbours are counted in changed, not in marked, so the scan order does not affect the
  // result. In a lone row of three changed cells only the middle one has two changed neighbours;
  // it marks itself and the eight cells around it, which brings both ends back. A lone pair has
  // one neighbour each and is dropped.
  for (int i = 0; i < kGridCells; ++i) {
    if (!changed[i]) continue;
    int near = 0;
    forNeighbours(i, [&](int n) { near += changed[n]; });
    if (near < 2) continue;
    marked[i] = true;
    forNeighbours(i, [&](int n) { marked[n] = true; });
  }
  // Flood fill over the marked cells with an explicit stack. A cell is set as seen when it is
  // pushed, so it enters the stack once.
  std::array<bool, kGridCells> seen{};
  std::vector<Box> boxes;
  std::vector<int> stack;
  for (int start = 0; start < kGridCells; ++start) {
    if (!marked[start] || seen[start]) continue;
    Box box;
    seen[start] = true;
    stack.assign(1, start);
    while (!stack.empty()) {
      const int c = stack.back();
      stack.pop_back();
      // Cells marked only by growing connect a region but neither widen its box nor count towards
      // minRegionCells. The row of three thus gives a 3 x 1 box, not 3 x 3.
      if (changed[c]) {
        const int x = c % kGridWidth, y = c / kGridWidth;
        box.minX = std::min(box.minX, x);
        box.maxX = std::max(box.maxX, x);
        box.minY = std::min(box.minY, y);
        box.maxY = std::max(box.maxY, y);
        ++box.count;
      }
      forNeighbours(c, [&](int n) {
        if (marked[n] && !seen[n]) {
          seen[n] = true;
          stack.push_back(n);
        }
      });
    }
    if (box.count >= config.minRegionCells) boxes.push_back(box);
  }
  // Boxes merge when they are close on both axes. With a gap of 2, maxX 5 and minX 7 are close
  // enough (5 >= 5), while minX 8 is not (5 >= 6).
  const int gap = config.mergeGap;
  // Starts over after each merge, because the larger box may now reach one it missed before. Each
  // merge removes a box, so the loop ends.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        Box& a = boxes[i];
        const Box& b = boxes[j];
        if (a.maxX >= b.minX - gap && b.maxX >= a.minX - gap && a.maxY >= b.minY - gap && b.maxY >= a.minY - gap) {
          a.minX = std::min(a.minX, b.minX);
          a.maxX = std::max(a.maxX, b.maxX);
          a.minY = std::min(a.minY, b.minY);
          a.maxY = std::max(a.maxY, b.maxY);
          a.count += b.count;
          boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
          // After the erase, b no longer refers to the box just merged, so the scan must stop
          // here.
          break;
        }
      }
  }
  if (boxes.empty()) {
    result.verdict = MotionRegionVerdict::nothing;
    result.summary = std::to_string(changedCount) + " changed cells, none in a region of " +
                     std::to_string(config.minRegionCells) + " or more";
    return result;
  }
  for (Box& b : boxes) {
    // Counted afresh over the final rectangle, which can also hold changed cells that thinning or
    // the size limit had left out.
    b.count = 0;
    for (int y = b.minY; y <= b.maxY; ++y)
      for (int x = b.minX; x <= b.maxX; ++x) b.count += changed[y * kGridWidth + x];
  }
  // Largest first, so the cut to maxRegions drops the smallest; boxes of equal area keep their
  // order.
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.area() > b.area(); });
  if (boxes.size() > static_cast<std::size_t>(config.maxRegions)) boxes.resize(config.maxRegions);
  for (const Box& b : boxes) {
    MotionRegion region;
    region.x = static_cast<double>(b.minX) / kGridWidth;
    region.y = static_cast<double>(b.minY) / kGridHeight;
    region.w = static_cast<double>(b.maxX - b.minX + 1) / kGridWidth;
    region.h = static_cast<double>(b.maxY - b.minY + 1) / kGridHeight;
    // The share of the box that changed: 6 changed cells in a 4 x 3 box score 0.5.
    region.score = std::min(1.0, static_cast<double>(b.count) / b.area());
    result.regions.push_back(region);
  }
  result.verdict = MotionRegionVerdict::found;
  result.summary = std::to_string(result.regions.size()) + " region(s) from " + std::to_string(changedCount) +
                   " changed cells (" + fixed(share * 100, 1) + "%), mean shift " + fixed(shift, 1);
  return result;
}

namespace {

// A JSON number at the front of `text`, as the JSON library reads it (to the nearest double); none for anything
// the grammar does not allow, and for a negative one, which the hub never writes (the library reads "-0" as the
// integer 0, the nearest double of it is -0.0).
std::optional<double> leadingNumber(std::string_view& text) {
  std::size_t i = 0;
  auto digitsAt = [&](std::size_t from) {
    std::size_t j = from;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return j;
  };
  if (i >= text.size()) return std::nullopt;
  // A leading zero stands alone: of "01" only "0" is read, and the "1" left over then fails to
  // match the literal that follows.
  if (text[i] == '0') {
    ++i;
  } else {
    const std::size_t end = digitsAt(i);
    if (end == i) return std::nullopt;
    i = end;
  }
  if (i < text.size() && text[i] == '.') {
    const std::size_t end = digitsAt(i + 1);
    if (end == i + 1) return std::nullopt;
    i = end;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t end = digitsAt(j);
    if (end == j) return std::nullopt;
    i = end;
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + i, value);
  // A number too large for a double, such as 1e999, gives none. The text moves forward only on
  // success.
  if (ec != std::errc() || ptr != text.data() + i) return std::nullopt;
  text.remove_prefix(i);
  return value;
}

// Leaves the text untouched when the literal does not match, so a caller can try another one.
bool take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// The regions of a column exactly as the hub writes it (motionRegionsText), read without the JSON library into
// `out`; false when the text has any other shape, which then goes through the library.
bool regionsAsWritten(std::string_view text, std::vector<MotionRegion>& out) {
  // When a later element breaks the shape, the regions read before it are still in out, and the
  // caller has to clear them.
  if (!take(text, "[")) return false;
  if (take(text, "]")) return text.empty();
  for (;;) {
    MotionRegion r;
    std::optional<double> x, y, w, h, score;
    if (!take(text, R"({"label":"motion","x":)") || !(x = leadingNumber(text)) || !take(text, R"(,"y":)") ||
        !(y = leadingNumber(text)) || !take(text, R"(,"w":)") || !(w = leadingNumber(text)) ||
        !take(text, R"(,"h":)") || !(h = leadingNumber(text)) || !take(text, R"(,"score":)") ||
        !(score = leadingNumber(text)) || !take(text, "}"))
      return false;
    r.x = *x;
    r.y = *y;
    r.w = *w;
    r.h = *h;
    r.score = *score;
    // The same size rule as in fromJson, so both ways of reading give the same list.
    if (r.w > 0 && r.h > 0) out.push_back(r);
    // Anything after the closing bracket, even a space, counts as another shape.
    if (take(text, "]")) return text.empty();
    if (!take(text, ",")) return false;
  }
}

}  // namespace

std::vector<MotionRegion> motionRegionsFromText(std::optional<std::string_view> text) {
  std::vector<MotionRegion> out;
  motionRegionsFromText(text, out);
  return out;
}

void motionRegionsFromText(std::optional<std::string_view> text, std::vector<MotionRegion>& out) {
  out.clear();
  if (!text || text->empty()) return;
  // A page of events reads hundreds of these: the hub's own spelling is read directly.
  if (regionsAsWritten(*text, out)) return;
  // Drops what the direct reader had added before it gave up; otherwise those regions would appear
  // twice.
  out.clear();
  // Parsing without exceptions: malformed text comes back as a discarded value and ends as an
  // empty list.
  const Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return;
  // An element that is not a usable region is skipped and the others are kept.
  for (const auto& element : value)
    if (auto region = MotionRegion::fromJson(element)) out.push_back(*region);
}

Json motionRegionsJson(const std::vector<MotionRegion>& regions) {
  Json list = Json::array();
  for (const auto& r : regions) list.push_back(r.toJson());
  return list;
}

// The same bytes as the tree's dump, written without building it; each number by the JSON library's own writer
// of a double, the one its dump calls, without a value and a string of its own.
std::string motionRegionsText(const std::vector<MotionRegion>& regions) {
  std::string out = "[";
  out.reserve(2 + regions.size() * 96);
  auto number = [&out](double v) {
    const double rounded = round4(v);
    // JSON has no spelling for NaN or infinity. On reading, a null in x, y, w or h makes that
    // region be skipped.
    if (!std::isfinite(rounded)) {
      out += "null";
      return;
    }
    std::array<char, 64> text;  // the size of the library's own buffer for it
    // The writer adds no terminating zero, so the length comes from the returned end. A whole
    // value keeps its decimal: 1 is written as 1.0.
    const char* end = nlohmann::detail::to_chars(text.data(), text.data() + text.size(), rounded);
    out.append(text.data(), static_cast<std::size_t>(end - text.data()));
  };
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const MotionRegion& r = regions[i];
    if (i) out += ',';
    out += R"({"label":"motion","x":)";
    number(r.x);
    out += R"(,"y":)";
    number(r.y);
    out += R"(,"w":)";
    number(r.w);
    out += R"(,"h":)";
    number(r.h);
    out += R"(,"score":)";
    number(r.score);
    out += '}';
  }
  out += ']';
  return out;
}

boost::asio::awaitable<std::optional<std::string>> FfmpegGrayGrid::call(std::string jpeg) const {
  // The still goes to ffmpeg as an owner-only file of its own: the hub's process runner gives children no input.
  std::error_code ec;
  // mkstemp replaces the X characters in place, so from then on pattern holds the real path passed
  // to ffmpeg and to the cleanup.
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "nvhub-still-XXXXXX").string();
  if (ec) pattern = "/tmp/nvhub-still-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    nv::coreLog("motion boxes: ffmpeg would not start (no temporary file for the still)");
    co_return std::nullopt;
  }
  std::size_t done = 0;
  // One write may take fewer bytes than offered, so the loop goes on from where the last one
  // stopped.
  while (done < jpeg.size()) {
    const ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Lives in the coroutine's frame, so the file stays while ffmpeg runs and is removed on every
  // way out, exceptions included.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{pattern};

  // Area scaling averages the pixels that fall into a cell, and the gray format makes each cell a
  // single byte.
  const std::string scale =
      "scale=" + std::to_string(kGridWidth) + ":" + std::to_string(kGridHeight) + ":flags=area,format=gray";
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1",         "-f",
                                   "image2pipe",   "-c:v",      "mjpeg", "-i",       pattern,    "-frames:v", "1",
                                   "-vf",          scale,       "-f",    "rawvideo", "-pix_fmt", "gray",      "pipe:1"};
  RunOptions options;
  options.timeout = timeout_;
  options.maxOutputBytes = 256 * 1024;
  std::optional<ProcessResult> result;
  std::string startError;
  bool timedOut = false;
  // Only these two kinds of failure end as a log line and no grid; another exception goes on to
  // the caller.
  try {
    result = co_await runProcess(ffmpeg_, std::move(args), options);
  } catch (const ProcessTimeoutError&) {
    timedOut = true;
  } catch (const ProcessError& e) {
    startError = e.what();
  }
  if (timedOut) {
    nv::coreLog("motion boxes: ffmpeg took longer than " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) +
                "s to decode a still and was stopped");
    co_return std::nullopt;
  }
  if (!result) {
    nv::coreLog("motion boxes: ffmpeg would not start (" + state_detail::printable(startError) + ")");
    co_return std::nullopt;
  }
  // A zero exit code is not enough: the output must also be exactly one grid long, since the
  // comparison reads it by cell index.
  if (result->exitCode == 0 && result->out.size() == static_cast<std::size_t>(kGridCells)) co_return result->out;
  std::string line = "motion boxes: ffmpeg could not reduce a still to a grid (exit " +
                     std::to_string(result->exitCode) + ", " + std::to_string(result->out.size()) + " bytes";
  const std::string_view err = state_detail::trim(result->err);
  if (!err.empty()) {
    // Only the last line of the error output is logged. The text was trimmed first, so a final
    // newline does not leave that line empty.
    const auto nl = err.find_last_of('\n');
    line += ", " + state_detail::printable(state_detail::trim(nl == std::string_view::npos ? err : err.substr(nl + 1)));
  }
  nv::coreLog(line + ")");
  co_return std::nullopt;
}

}  // namespace kep
