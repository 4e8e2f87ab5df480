/*
 * Takes the process's figures from /proc, averages the sums of a window and words the result
 * twice, as a log line and as JSON that write_replacing puts on disk. A /proc file that cannot be
 * read arrives as an empty string, which leads each reader to its placeholder.
 */
#include "nvwall_render/src/health/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nvwall_render/src/file_text.h"
#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

// The /proc files read here are a few kilobytes.
std::string read_file(const char* path) { return read_file_text(path, 1024 * 1024).text.value_or(std::string()); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Takes the error number as an argument because callers close a descriptor first, and that may
// overwrite errno.
std::string system_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Caps the value, since a plain cast would drop the high bits and turn a huge sum into a small
// number.
std::uint64_t saturate(u128 v) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    return v > top ? top : static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t per_pass(u128 sum, std::uint64_t passes) { return saturate(sum / (passes == 0 ? 1 : passes)); }

// Whole milliseconds first, then the average: 45900 us over 4 passes is 45 / 4 = 11.
std::uint64_t per_pass_us(u128 sum_us, std::uint64_t passes) { return per_pass(sum_us / 1000, passes); }

double cpu_seconds_of(std::string_view stat) {
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last ") ". From there f[0] is the process state, and f[11] and f[12] are
    // user and system time.
    auto end = stat.rfind(") ");
    if (end == std::string_view::npos) return 0;
    std::istringstream fields{std::string(stat.substr(end + 2))};
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() <= 13) return 0;
    auto real = [](const std::string& s) {
        char* e = nullptr;
        double v = std::strtod(s.c_str(), &e);
        return (e == s.c_str() || *e != '\0') ? 0.0 : v;
    };
    // Both times are taken as hundredths of a second: 250 and 50 ticks make 3.0 seconds.
    return (real(f[11]) + real(f[12])) / 100.0;
}

double cpu_seconds() { return cpu_seconds_of(read_file("/proc/self/stat")); }

std::string resident_text() {
    std::istringstream in(read_file("/proc/self/status"));
    for (std::string line; std::getline(in, line);) {
        // The trimmed view points into line, so it is copied before line goes away.
        if (line.starts_with("VmRSS:")) return std::string(trim(std::string_view(line).substr(6)));
    }
    return "?";
}

std::string load_text() {
    std::istringstream in(read_file("/proc/loadavg"));
    std::string first;
    if (in >> first) return first;
    return "?";
}

std::int64_t cpu_percent(double cpu_now, double cpu_base, double window_seconds) {
    const double v = (cpu_now - cpu_base) / std::max(window_seconds, 0.001) * 100.0;
    if (std::isnan(v)) return 0;
    // Rounds the magnitude and puts the sign back: -2.5 becomes -3, where floor(v + 0.5) would
    // give -2.
    const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
    // Compared as doubles before the cast, because converting a value outside the 64-bit range is
    // undefined.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::string tile_text(std::string_view name, std::uint64_t frames, std::optional<double> cache_seconds,
                      std::string_view decoder, std::string_view gpu_part) {
    std::string out(name);
    out += "=" + std::to_string(frames) + "f/";
    // Without a cache time its part is left out whole: "door=250f/1.2s/" then the decoder, or
    // "door=250f/" then the decoder.
    if (cache_seconds) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1fs/", *cache_seconds);
        out += buf;
    }
    out += decoder;
    out += gpu_part;
    return out;
}

std::string stats_line(const StatsLine& s) {
    const auto n = s.passes;
    std::string tiles;
    for (std::size_t i = 0; i < s.tiles.size(); ++i) tiles += (i ? "  " : "") + s.tiles[i];
    auto u = [](std::uint64_t v) { return std::to_string(v); };
    return "wall: " + u(s.passes) + " composites [" + s.decoder + "] cpu " + std::to_string(s.cpu_percent) + "% load " +
           s.load + " rss " + s.rss + " | per pass: render " + u(per_pass_us(s.sums.render_us, n)) + "ms comp " +
           u(per_pass_us(s.sums.comp_us, n)) + "ms present " + u(per_pass_us(s.sums.present_us, n)) + "ms (swap " +
           u(per_pass(s.sums.swap_ms, n)) + "ms flip " + u(per_pass(s.sums.flip_ms, n)) + "ms [lock " +
           u(per_pass(s.sums.lock_ms, n)) + " addfb " + u(per_pass(s.sums.add_fb_ms, n)) + " wait " +
           u(per_pass(s.sums.wait_ms, n)) + "] gpu " + u(per_pass(s.sums.gpu_ms, n)) + "ms) | " + tiles;
}

std::string health_json(const HealthReport& r) {
    nlohmann::json screens = nlohmann::json::array();
    for (const auto& s : r.screens) {
        // The library's default object keeps its keys sorted, so the order of this list does not
        // matter and keys added below still land in place.
        nlohmann::json o = {
            {"composites", s.composites}, {"decoder", s.decoder}, {"failed", s.failed}, {"height", s.height},
            {"output", s.output},         {"tiles", s.tiles},     {"width", s.width}};
        if (s.failed) o["reason"] = s.reason;
        if (!s.dark_tiles.empty()) {
            nlohmann::json dark = nlohmann::json::array();
            for (const auto& t : s.dark_tiles) dark.push_back({{"name", t.name}, {"reason", t.reason}});
            o["darkTiles"] = std::move(dark);
        }
        screens.push_back(std::move(o));
    }
    nlohmann::json doc = {{"at", r.at},
                          {"composites", r.composites},
                          {"decoder", r.decoder},
                          {"renderMs", r.render_ms},
                          {"screens", std::move(screens)},
                          {"tiles", r.tiles}};
    // JSON has no infinity or NaN, so such a window is written as null.
    if (std::isfinite(r.window_seconds)) {
        doc["windowSeconds"] = r.window_seconds;
    } else {
        doc["windowSeconds"] = nullptr;
    }
    // Texts from the document or the kernel may hold bytes that are not UTF-8; they are replaced, not fatal.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string beside_document(const std::string& doc_path, std::string_view name) {
    std::filesystem::path p(doc_path);
    std::filesystem::path dir = p.parent_path();
    // A bare file name has no parent part; the result is then relative to the working directory
    // too.
    if (dir.empty()) return std::string(name);
    return (dir / std::string(name)).string();
}

std::string temporary_name(const std::string& path) {
    std::filesystem::path p(path);
    // "wall-health.json" gives "wall-health.json.tmp" in the same folder, which keeps the later
    // rename within one file system. Paths that differ only in their extension share one temporary
    // name.
    return p.replace_extension(".json.tmp").string();
}

// Readers of `path` see the old text or the new, never a mixture, because the rename swaps them in
// one step. On failure the old file stays; a temporary file left behind is truncated by the next
// call.
std::optional<std::string> write_replacing(const std::string& path, std::string_view text) {
    const std::string tmp = temporary_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return system_error(errno);
    // An older temporary file may carry wider permissions; the new text is for the owner only.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return system_error(err);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so `done` moves on by what was accepted and the
        // loop sends the rest.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return system_error(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Closing can report a write error that came late, so it is checked before the rename replaces
    // the good file.
    if (::close(fd) != 0) return system_error(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return system_error(errno);
    return std::nullopt;
}

void FailureNote::failed(const std::string& line) {
    // Failures A, A, B, A log A, B and A: only a direct repeat is silent.
    if (last_ && *last_ == line) return;
    last_ = line;
    log_line(line);
}

}  // namespace nvwall
