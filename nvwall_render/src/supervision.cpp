#include "nvwall_render/src/supervision.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

std::int64_t whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string format(const char* pattern, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, pattern, args...);
    return buf;
}

}  // namespace

void ReopenQueue::queue_tile(std::uint64_t key) {
    if (!contains(key)) keys_.push_back(key);
}

bool ReopenQueue::contains(std::uint64_t key) const {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

std::optional<std::uint64_t> ReopenQueue::take_due(Clock::time_point now) {
    if (keys_.empty()) return std::nullopt;
    if (last_load_ && now - *last_load_ < reopen_spacing) return std::nullopt;
    last_load_ = now;
    std::uint64_t key = keys_.front();
    keys_.pop_front();
    return key;
}

void count_frame(TileBook& book, Clock::time_point now) {
    if (now - book.last_load < std::chrono::milliseconds(500)) return;
    book.frames += 1;
    book.watchdog_reopens = 0;
    book.last_frame = now;
}

std::vector<StateEntry> shown_links(std::span<const StateEntry> infos, std::span<const TileBook> books,
                                    bool players_match_specs, Clock::time_point now) {
    std::vector<StateEntry> shown(infos.begin(), infos.end());
    if (!players_match_specs) return shown;
    for (std::size_t i = 0; i < shown.size() && i < books.size(); ++i) {
        auto& link = shown[i].link;
        if (!link.empty() && link != "ok") continue;
        auto age = whole_seconds(now - books[i].last_frame);
        if (age >= 45) {
            link = "down";
        } else if (age >= 10) {
            link = "reconnecting";
        }
    }
    return shown;
}

void watch_frames(std::span<WatchedTile> tiles, ReopenQueue& queue, Clock::time_point now) {
    for (auto& t : tiles) {
        if (queue.contains(t.key)) continue;
        auto since_frame = whole_seconds(now - t.book.last_frame);
        auto since_load = whole_seconds(now - t.book.last_load);
        auto load_wait = t.book.watchdog_reopens == 0 ? 15 : 30;
        if (since_frame >= 15 && since_load >= load_wait) {
            log_line(format("wall: %.*s has had no frames for %llds, reopening it", static_cast<int>(t.name.size()),
                            t.name.data(), static_cast<long long>(since_frame)));
            t.book.watchdog_reopens += 1;
            queue.queue_tile(t.key);
        }
    }
}

LatencyAction check_tile_latency(TileBook& book, std::optional<double> buffered, std::string_view name) {
    if (!buffered) return LatencyAction::none;
    double v = *buffered;
    if (v > 8.0) {
        book.behind_count += 1;
        if (book.behind_count < 2) return LatencyAction::none;
        log_line(format("wall: %.*s is %.1fs behind, reopening at the live edge", static_cast<int>(name.size()),
                        name.data(), v));
        book.behind_count = 0;
        book.speed_nudged = false;
        return LatencyAction::reopen;
    }
    book.behind_count = 0;
    if (!book.speed_nudged && v > 2.5) {
        book.speed_nudged = true;
        return LatencyAction::speed_up;
    }
    if (book.speed_nudged && v < 1.2) {
        book.speed_nudged = false;
        return LatencyAction::speed_normal;
    }
    return LatencyAction::none;
}

bool EngineWatch::restarted(std::optional<std::uint64_t> value) {
    if (!value) return false;
    bool changed = last_ && *last_ != *value;
    last_ = value;
    return changed;
}

bool is_local_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        authority.remove_prefix(1);
        host = authority.substr(0, authority.find(']'));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "::1" || host == "localhost" || (host.size() >= 4 && host.starts_with("127."));
}

std::optional<double> parse_real(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace nvwall
