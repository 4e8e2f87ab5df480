// Keeps every tile's stream live: frame counting, the no-frames watchdog, catching up with the live edge,
// media-engine restarts, and the one queue through which every (re)load is paced.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nvwall_render/src/config.h"

namespace nvwall {

using Clock = std::chrono::steady_clock;

// Per-tile bookkeeping of a running screen, one per player in player order.
struct TileBook {
    std::uint64_t frames = 0;
    Clock::time_point last_frame{};
    Clock::time_point last_load{};
    std::uint32_t watchdog_reopens = 0;
    std::uint32_t behind_count = 0;
    bool speed_nudged = false;
    std::uint64_t gpu_ms = 0;

    static TileBook fresh(Clock::time_point now) {
        TileBook b;
        b.last_frame = now;
        b.last_load = now;
        return b;
    }
};

inline constexpr auto reopen_spacing = std::chrono::milliseconds(400);

// First in, first out; a key is never in it twice.
class ReopenQueue {
public:
    void queue_tile(std::uint64_t key);
    bool contains(std::uint64_t key) const;
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }

    // The key to load in this pass, when one is waiting and the last load is at least 400 ms old.
    std::optional<std::uint64_t> take_due(Clock::time_point now);

private:
    std::deque<std::uint64_t> keys_;
    std::optional<Clock::time_point> last_load_;
};

// A frame rendered in this pass; it counts only 0.5 s after the tile's last load.
void count_frame(TileBook& book, Clock::time_point now);

// The tile infos as the overlay shows them: an empty or "ok" link becomes "reconnecting" or "down" from the
// age of the tile's last frame.
std::vector<StateEntry> shown_links(std::span<const StateEntry> infos, std::span<const TileBook> books,
                                    bool players_match_specs, Clock::time_point now);

struct WatchedTile {
    std::string_view name;
    std::uint64_t key;
    TileBook& book;
};

// The no-frames watchdog: queues tiles with no frame for 15 s (then every 30 s since their last load).
void watch_frames(std::span<WatchedTile> tiles, ReopenQueue& queue, Clock::time_point now);

enum class LatencyAction { none, reopen, speed_up, speed_normal };

// One latency check of a tile with `buffered` seconds in its demuxer cache (none: property unavailable).
LatencyAction check_tile_latency(TileBook& book, std::optional<double> buffered, std::string_view name);

// Remembers the media engine's start count; true when a new value shows that it restarted.
class EngineWatch {
public:
    bool restarted(std::optional<std::uint64_t> value);

private:
    std::optional<std::uint64_t> last_;
};

// A URL whose host is the loopback address or "localhost": fed by the local media engine.
bool is_local_url(std::string_view url);

// A libmpv text property as a real number (trimmed); none when it does not parse.
std::optional<double> parse_real(std::string_view text);

}  // namespace nvwall
