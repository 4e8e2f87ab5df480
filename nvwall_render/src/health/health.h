// The ten-second statistics window: the line on standard error that says how the wall is doing, and
// "wall-health.json" beside the document, which the hub reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nvwall {

using u128 = unsigned __int128;

// The sums of one window; per-pass values divide them by the passes.
struct PassSums {
    u128 render_us = 0, comp_us = 0, present_us = 0;
    u128 swap_ms = 0, lock_ms = 0, add_fb_ms = 0, wait_ms = 0, flip_ms = 0, gpu_ms = 0;
};

// The sum per pass (passes 0 counts as 1), remainder dropped; microsecond sums come out in milliseconds.
std::uint64_t per_pass(u128 sum, std::uint64_t passes);
std::uint64_t per_pass_us(u128 sum_us, std::uint64_t passes);

// The process's CPU time in seconds from "/proc/self/stat" (0 when unreadable).
double cpu_seconds();
// Parses the text of a stat file the same way.
double cpu_seconds_of(std::string_view stat);

// "VmRSS:" of "/proc/self/status", trimmed ("?" when missing).
std::string resident_text();
// The first field of "/proc/loadavg" ("?" when missing).
std::string load_text();

// CPU percentage over a window: rounded half away from zero, saturating, NaN as 0.
std::int64_t cpu_percent(double cpu_now, double cpu_base, double window_seconds);

// One tile's text of the statistics line.
std::string tile_text(std::string_view name, std::uint64_t frames, std::optional<double> cache_seconds,
                      std::string_view decoder, std::string_view gpu_part);

struct StatsLine {
    std::uint64_t passes = 0;
    std::string decoder;
    std::int64_t cpu_percent = 0;
    std::string load;
    std::string rss;
    PassSums sums;
    std::vector<std::string> tiles;
};
std::string stats_line(const StatsLine& s);

// A tile of a running screen that plays nothing, and why (past the tile cap, a refused URL, a failed player).
struct DarkTile {
    std::string name;
    std::string reason;

    bool operator==(const DarkTile&) const = default;
};

struct ScreenHealth {
    bool failed = false;
    std::string output;
    std::string reason;  // dark slots only
    std::uint64_t composites = 0;
    std::string decoder = "?";
    std::uint32_t width = 0, height = 0;
    std::uint64_t tiles = 0;
    std::vector<DarkTile> dark_tiles;  // running screens only
};

struct HealthReport {
    std::int64_t at = 0;
    std::uint64_t composites = 0;
    std::string decoder = "?";
    std::uint64_t render_ms = 0;
    std::vector<ScreenHealth> screens;
    std::uint64_t tiles = 0;
    double window_seconds = 0.001;
};

// Compact JSON with the keys of every object in ascending byte order.
std::string health_json(const HealthReport& report);

// A file named `name` in the document's folder ("." when the path has none).
std::string beside_document(const std::string& doc_path, std::string_view name);

// The name with its extension replaced by "json.tmp".
std::string temporary_name(const std::string& path);

// Writes the text whole, owner-only, under the temporary name and renames it over `path`.
// The system error text on failure.
std::optional<std::string> write_replacing(const std::string& path, std::string_view text);

// Logs a failure once until it changes or a write succeeds, so a full disk does not fill the log.
class FailureNote {
public:
    // Logs `line` unless it is the failure noted last; `ok` clears the note.
    void failed(const std::string& line);
    void ok() { last_.reset(); }

private:
    std::optional<std::string> last_;
};

}  // namespace nvwall
