#include "nvwall_render/src/loop.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "nvwall_render/src/compositor/compositor.h"
#include "nvwall_render/src/display/screen_memory.h"
#include "nvwall_render/src/display/snapshot.h"
#include "nvwall_render/src/env.h"
#include "nvwall_render/src/health/health.h"
#include "nvwall_render/src/log.h"

namespace nvwall {

volatile std::atomic<unsigned char> stop_flag{0};
volatile std::atomic<unsigned char> reload_flag{0};

void on_stop_signal(int) { stop_flag.store(1); }
void on_reload_signal(int) { reload_flag.store(1); }

namespace {

std::string plan_name(const ScreenPlan& plan) {
    return plan.output ? *plan.output : std::string("the first connected screen");
}

// Opens a screen for a plan beside the screens already driven, offering the remembered mode when the plan asks
// to wake its screen; the mode is used only when the connector reports none.
Result<Screen> open_screen_for_plan(Card& card, const std::vector<const Screen*>& in_use, const ScreenPlan& plan,
                                    bool multi, const std::optional<std::string>& memory_path) {
    ScreenRequest request;
    request.output = plan.output;
    request.multi = multi;
    if (plan.wake) {
        if (multi && plan.output) {
            if (memory_path) {
                for (auto& m : read_screen_memory_list(*memory_path)) {
                    if (same_output(m.output, *plan.output)) {
                        request.memory = std::move(m);
                        break;
                    }
                }
            }
            if (!request.memory) log_line("wall: asked to wake " + *plan.output + ", and it is not remembered");
        } else {
            if (memory_path) request.memory = read_screen_memory(*memory_path);
            if (!request.memory) {
                log_line(multi ? "wall: asked to wake the first connected screen, and it is not remembered"
                               : "wall: asked to wake a screen, and none is remembered");
            }
        }
    }
    std::vector<std::string> names;
    std::vector<std::uint32_t> crtcs;
    for (const auto* s : in_use) {
        names.push_back(s->name);
        crtcs.push_back(s->crtc);
    }
    return open_screen(card, request, names, crtcs);
}

// The texture side of a tile: never above the screen's side or the GPU's limit.
std::int32_t tile_side(const Card& card, std::uint32_t screen_side, double fraction) {
    return clamp_texture_size(card, tile_pixels(screen_side, fraction));
}

void remember_running(const std::optional<std::string>& memory_path, const std::vector<ScreenSlot>& slots) {
    std::vector<const Screen*> screens;
    for (const auto& s : slots) {
        if (s.running()) screens.push_back(&s.screen->out);
    }
    remember_screens(memory_path, screens);
}

void reset_books(WallScreen& ws) {
    auto now = Clock::now();
    ws.books.assign(ws.players.size(), TileBook::fresh(now));
    ws.tile_infos.assign(ws.players.size(), StateEntry{});
}

std::optional<TilePlayer> open_spec(Card& card, WallScreen& ws, const TileSpec& spec) {
    std::int32_t w = tile_side(card, ws.out.width, spec.w);
    std::int32_t h = tile_side(card, ws.out.height, spec.h);
    TileRect rect{static_cast<float>(spec.x), static_cast<float>(spec.y), static_cast<float>(spec.w),
                  static_cast<float>(spec.h)};
    auto opened = open_tile(spec.url, spec.name, rect, w, h, spec.fit, ws.drm);
    if (!opened.player) {
        log_line("tile " + spec.name + ": " + opened.error);
        return std::nullopt;
    }
    return std::move(opened.player);
}

Result<WallScreen> build_screen(Card& card, Screen&& out, ScreenPlan plan, ReopenQueue& queue, bool several) {
    if (auto err = make_current(card, out)) {
        switch_off(card, std::move(out));
        return Result<WallScreen>::fail(*err);
    }
    WallScreen ws;
    ws.out = std::move(out);
    log_line("wall: " + std::to_string(ws.out.width) + "x" + std::to_string(ws.out.height) + ", " +
             std::to_string(plan.tiles.size()) + " tiles" + (several ? " on " + ws.out.name : std::string()));
    ws.drm = DrmDisplayParams{card.fd, static_cast<int>(ws.out.crtc), static_cast<int>(ws.out.connector), nullptr,
                              card.render_fd};
    for (const auto& spec : plan.tiles) {
        auto player = open_spec(card, ws, spec);
        if (!player) continue;
        queue.queue_tile(player->key);
        ws.players.push_back(std::move(*player));
        ws.specs.push_back(spec);
    }
    if (ws.players.empty() && !plan.setup) {
        switch_off(card, std::move(ws.out));
        return Result<WallScreen>::fail("no tiles opened");
    }
    ws.scale = screen_scale(ws.out.width, ws.out.height);
    ws.gap_px = static_cast<float>(ws.scale.gap);
    ws.radius_px = static_cast<float>(ws.scale.radius);
    ws.chrome.width = static_cast<std::int32_t>(ws.out.width);
    ws.chrome.height = static_cast<std::int32_t>(ws.out.height);
    ws.chrome.gap = ws.scale.gap;
    ws.chrome.radius = ws.scale.radius;
    ws.chrome.ui_scale = ws.scale.ui_scale;
    ws.chrome.texture = create_chrome_texture(ws.chrome.width, ws.chrome.height);
    ws.plan = std::move(plan);
    reset_books(ws);
    return Result<WallScreen>{std::move(ws), {}};
}

void close_tiles(Card& card, WallScreen& ws) {
    make_current(card, ws.out);
    for (auto& p : ws.players) close_tile(p);
    ws.players.clear();
}

void close_screen(Card& card, WallScreen&& ws) {
    close_tiles(card, ws);
    release_chrome_texture(ws.chrome);
    switch_off(card, std::move(ws.out));
}

std::size_t tile_count(const std::vector<ScreenSlot>& slots) {
    std::size_t n = 0;
    for (const auto& s : slots) n += s.running() ? s.screen->players.size() : 0;
    return n;
}

bool any_running(const std::vector<ScreenSlot>& slots) {
    for (const auto& s : slots) {
        if (s.running()) return true;
    }
    return false;
}

void log_left_out(const Doc& doc) {
    if (auto n = screens_left_out(doc); n > 0) {
        log_line("wall: " + std::to_string(n) +
                 " of the document's screens left out (not an object, no output, nothing to draw, or an output "
                 "already claimed)");
    }
}

// Brings a kept running screen's tiles up to date; streams whose URL stays keep playing.
void update_tiles(Card& card, WallScreen& ws, const ScreenPlan& plan, ReopenQueue& queue, bool several) {
    std::vector<TilePlayer> old = std::move(ws.players);
    std::vector<bool> taken(old.size(), false);
    std::vector<TilePlayer> players;
    std::vector<TileSpec> specs;
    std::vector<std::uint64_t> opened;
    for (const auto& spec : plan.tiles) {
        std::int32_t w = tile_side(card, ws.out.width, spec.w);
        std::int32_t h = tile_side(card, ws.out.height, spec.h);
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < old.size() && !found; ++i) {
            if (!taken[i] && old[i].url == spec.url) found = i;
        }
        if (found) {
            taken[*found] = true;
            TilePlayer p = std::move(old[*found]);
            old[*found] = TilePlayer{};
            p.rect = TileRect{static_cast<float>(spec.x), static_cast<float>(spec.y), static_cast<float>(spec.w),
                              static_cast<float>(spec.h)};
            if (std::abs(p.width - w) >= 8 || std::abs(p.height - h) >= 8) resize_tile(p, w, h);
            auto [keepaspect, panscan] = fit_options(spec.fit);
            set_property_string(p, "keepaspect", keepaspect);
            set_property_string(p, "panscan", panscan);
            p.label = spec.name;
            players.push_back(std::move(p));
            specs.push_back(spec);
            continue;
        }
        if (auto p = open_spec(card, ws, spec)) {
            opened.push_back(p->key);
            players.push_back(std::move(*p));
            specs.push_back(spec);
        }
    }
    std::size_t closed = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (taken[i]) continue;
        close_tile(old[i]);
        ++closed;
    }
    ws.players = std::move(players);
    ws.specs = std::move(specs);
    ws.plan.tiles = plan.tiles;
    log_line("wall: reloaded " + std::to_string(ws.players.size()) + " tiles, " + std::to_string(opened.size()) +
             " opened, " + std::to_string(closed) + " closed, " + std::to_string(ws.players.size() - opened.size()) +
             " kept playing" + (several ? " on " + ws.out.name : std::string()));
    reset_books(ws);
    for (auto key : opened) queue.queue_tile(key);
}

void apply_document(std::vector<ScreenSlot>& slots, const Doc& doc, Card& card, ReopenQueue& queue,
                    const std::optional<std::string>& memory_path) {
    auto plans = screen_plans(doc);
    bool multi = has_screen_entries(doc);
    bool several = plans.size() >= 2;
    auto running = running_screens(slots);
    auto match = match_screens(running, plans, multi);
    if (!match.to_close.empty() || !match.to_open.empty()) log_left_out(doc);

    std::vector<ScreenSlot> old = std::move(slots);
    slots.clear();
    for (auto s : match.to_close) {
        if (!old[s].running()) continue;
        log_line("wall: " + old[s].screen->out.name + " is no longer asked for; switching it off");
        close_screen(card, std::move(*old[s].screen));
        old[s].screen.reset();
    }
    std::vector<std::optional<ScreenSlot>> places(plans.size());
    for (auto [s, p] : match.kept) {
        ScreenSlot slot = std::move(old[s]);
        if (slot.running()) {
            auto& ws = *slot.screen;
            if (!plans[p].tiles.empty() && plans[p].tiles != ws.plan.tiles) {
                if (auto err = make_current(card, ws.out)) {
                    ws.out.failure = *err;
                } else {
                    update_tiles(card, ws, plans[p], queue, several);
                }
            }
            ws.plan.setup = plans[p].setup;
        }
        places[p] = std::move(slot);
    }
    for (auto p : match.to_open) {
        std::vector<const Screen*> in_use;
        for (const auto& place : places) {
            if (place && place->running()) in_use.push_back(&place->screen->out);
        }
        auto out = open_screen_for_plan(card, in_use, plans[p], multi, memory_path);
        std::string error;
        if (out) {
            std::string name = out->name;
            auto built = build_screen(card, std::move(*out), plans[p], queue, several);
            if (built) {
                log_line("wall: now driving " + name);
                places[p] = ScreenSlot{std::move(*built), plans[p], name, {}};
                continue;
            }
            error = built.error;
        } else {
            error = out.error;
        }
        log_line("wall: " + plan_name(plans[p]) + " stays dark: " + error);
        places[p] = ScreenSlot{std::nullopt, plans[p], plans[p].output.value_or(""), error};
    }
    for (auto& place : places) slots.push_back(std::move(*place));
    if (!match.to_open.empty()) remember_running(memory_path, slots);
}

std::optional<std::uint64_t> resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream fields(line.substr(6));
        std::string value;
        fields >> value;
        return parse_unsigned(value);
    }
    return std::nullopt;
}

// The screen and index of the tile with this key on a running screen.
std::pair<WallScreen*, std::size_t> find_tile(std::vector<ScreenSlot>& slots, std::uint64_t key) {
    for (auto& s : slots) {
        if (!s.running()) continue;
        auto& ws = *s.screen;
        for (std::size_t i = 0; i < ws.players.size(); ++i) {
            if (ws.players[i].key == key) return {&ws, i};
        }
    }
    return {nullptr, 0};
}

void take_document(std::vector<ScreenSlot>& slots, const Doc& doc, EngineWatch& engine, ReopenQueue& queue,
                   ChromeTexts& texts, bool& layout_changed) {
    texts = chrome_texts(doc);
    auto plans = screen_plans(doc);
    auto running = running_screens(slots);
    auto match = match_screens(running, plans, has_screen_entries(doc));
    for (auto [s, p] : match.kept) {
        if (slots[s].running() && slots[s].screen->plan.setup != plans[p].setup) {
            slots[s].screen->plan.setup = plans[p].setup;
        }
    }
    for (auto& s : slots) {
        if (!s.running()) continue;
        auto& ws = *s.screen;
        ws.tile_infos.clear();
        for (const auto& spec : ws.specs) {
            auto it = doc.state.find(spec.camera_id);
            ws.tile_infos.push_back(it == doc.state.end() ? StateEntry{} : it->second);
        }
    }
    if (engine.restarted(doc.engine)) {
        std::vector<std::uint64_t> fed;
        for (auto& s : slots) {
            if (!s.running()) continue;
            for (const auto& p : s.screen->players) {
                if (is_local_url(p.url)) fed.push_back(p.key);
            }
        }
        log_line("wall: the media engine restarted, reopening the " + std::to_string(fed.size()) +
                 " tile(s) it feeds");
        for (auto key : fed) queue.queue_tile(key);
    }
    layout_changed = tiles_changed(match, running, plans) || !match.to_close.empty() || !match.to_open.empty();
}

}  // namespace

std::vector<RunningScreen> running_screens(const std::vector<ScreenSlot>& slots) {
    std::vector<RunningScreen> out;
    for (const auto& s : slots) {
        if (s.running()) {
            out.push_back(RunningScreen{s.screen->out.name, s.screen->plan, false});
        } else {
            out.push_back(RunningScreen{s.output, s.plan, true});
        }
    }
    return out;
}

namespace {

// Received and transmitted bytes of every interface but the loopback, from /proc/net/dev.
std::pair<std::uint64_t, std::uint64_t> network_bytes() {
    std::ifstream in("/proc/net/dev");
    std::string line;
    std::uint64_t rx = 0, tx = 0;
    for (int skip = 0; skip < 2 && std::getline(in, line); ++skip) {
    }
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name == "lo") continue;
        std::istringstream fields(line.substr(colon + 1));
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() < 9) continue;
        rx += parse_unsigned(f[0]).value_or(0);
        tx += parse_unsigned(f[8]).value_or(0);
    }
    return {rx, tx};
}

struct NetworkRates {
    std::optional<std::pair<Clock::time_point, std::pair<std::uint64_t, std::uint64_t>>> last;
    double rx_mbps = 0, tx_mbps = 0;

    void sample(Clock::time_point now) {
        auto bytes = network_bytes();
        rx_mbps = tx_mbps = 0;
        if (last) {
            double secs = std::chrono::duration<double>(now - last->first).count();
            if (secs > 0) {
                auto rate = [&](std::uint64_t now_sum, std::uint64_t then) {
                    return (now_sum > then ? static_cast<double>(now_sum - then) : 0.0) * 8 / secs / 1e6;
                };
                rx_mbps = rate(bytes.first, last->second.first);
                tx_mbps = rate(bytes.second, last->second.second);
            }
        }
        last = {now, bytes};
    }
};

// The debug overlay's line of a tile: what libmpv says of its buffer, rate, bitrate, size, decoder and drops.
std::string debug_line(TilePlayer& p) {
    std::vector<std::string> parts;
    char buf[64];
    auto real = [&](const char* name) -> std::optional<double> {
        auto t = property_text(p, name);
        return t ? parse_real(*t) : std::nullopt;
    };
    if (auto v = real("demuxer-cache-duration")) {
        std::snprintf(buf, sizeof buf, "buf %.1fs", *v);
        parts.push_back(buf);
    }
    if (auto v = real("estimated-vf-fps")) {
        std::snprintf(buf, sizeof buf, "%.1ffps", *v);
        parts.push_back(buf);
    }
    if (auto v = real("video-bitrate")) {
        std::snprintf(buf, sizeof buf, "%.1fMb", *v / 1e6);
        parts.push_back(buf);
    }
    auto w = property_string(p, "video-params/w");
    auto h = property_string(p, "video-params/h");
    if (w && h) parts.push_back(*w + "x" + *h);
    parts.push_back(property_text(p, "hwdec-current").value_or("sw"));
    if (auto drops = property_text(p, "frame-drop-count"); drops && *drops != "0") parts.push_back("drop " + *drops);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "  " : "") + parts[i];
    return out;
}

std::uint64_t micros_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

std::uint64_t millis_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The statistics window of the main loop.
struct Window {
    Clock::time_point start;
    double cpu_base = 0;
    std::uint64_t passes = 0;
    PassSums sums;
};

std::vector<std::string> tile_stats(std::vector<ScreenSlot>& slots, bool per_tile_gpu, std::uint64_t passes) {
    std::vector<std::string> out;
    std::size_t running = 0;
    for (const auto& s : slots) running += s.running() ? 1 : 0;
    for (auto& s : slots) {
        if (!s.running()) continue;
        auto& ws = *s.screen;
        if (running >= 2) out.push_back("[" + ws.out.name + "]");
        const std::size_t n = std::min({ws.players.size(), ws.books.size(), ws.specs.size()});
        for (std::size_t i = 0; i < n; ++i) {
            std::string gpu;
            if (per_tile_gpu) gpu = "/" + std::to_string(ws.books[i].gpu_ms / (passes == 0 ? 1 : passes)) + "ms";
            auto cache = property_text(ws.players[i], "demuxer-cache-duration");
            out.push_back(tile_text(ws.specs[i].name, ws.books[i].frames, cache ? parse_real(*cache) : std::nullopt,
                                    hwdec_current(ws.players[i]), gpu));
        }
    }
    return out;
}

std::string first_decoder(WallScreen& ws) { return ws.players.empty() ? "?" : hwdec_current(ws.players.front()); }

}  // namespace

int run_wall(std::vector<ScreenPlan> plans, bool multi, std::optional<std::string> doc_path) {
    std::signal(SIGHUP, on_reload_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    std::optional<std::string> memory_path;
    std::optional<std::string> health_path;
    if (doc_path) {
        memory_path = screen_memory_path(*doc_path);
        health_path = beside_document(*doc_path, "wall-health.json");
    }

    auto card_result = open_card();
    if (!card_result) {
        log_line("display: " + card_result.error);
        return 1;
    }
    Card& card = *card_result;
    bool several = plans.size() >= 2;

    std::vector<std::optional<Screen>> outputs(plans.size());
    std::vector<std::string> reasons(plans.size());
    std::size_t opened = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        std::vector<const Screen*> in_use;
        for (const auto& o : outputs) {
            if (o) in_use.push_back(&*o);
        }
        auto out = open_screen_for_plan(card, in_use, plans[i], multi, memory_path);
        if (out) {
            outputs[i] = std::move(*out);
            ++opened;
            continue;
        }
        reasons[i] = out.error;
        log_line(several ? "wall: " + plan_name(plans[i]) + " stays dark: " + out.error : "display: " + out.error);
    }
    if (opened == 0) {
        if (several) log_line("display: no screen the document names could be driven");
        return 1;
    }
    {
        std::vector<const Screen*> driven;
        for (const auto& o : outputs) {
            if (o) driven.push_back(&*o);
        }
        remember_screens(memory_path, driven);
    }
    Screen* first = nullptr;
    for (auto& o : outputs) {
        if (o && !first) first = &*o;
    }
    if (auto err = make_current(card, *first)) {
        log_line(*err);
        return 1;
    }
    auto compositor_result = create_compositor();
    if (!compositor_result) {
        log_line("compositor: " + compositor_result.error);
        return 1;
    }
    Compositor compositor = *compositor_result;
    if (const auto* version = glGetString(GL_VERSION)) {
        log_line(std::string("wall gl: ") + reinterpret_cast<const char*>(version));
    }

    ReopenQueue queue;
    std::vector<ScreenSlot> slots;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (!outputs[i]) {
            slots.push_back(ScreenSlot{std::nullopt, plans[i], plans[i].output.value_or(""), reasons[i]});
            continue;
        }
        auto built = build_screen(card, std::move(*outputs[i]), plans[i], queue, several);
        if (built) {
            std::string name = built->out.name;
            slots.push_back(ScreenSlot{std::move(*built), plans[i], name, {}});
            continue;
        }
        log_line(several ? "wall: " + plan_name(plans[i]) + " stays dark: " + built.error : built.error);
        slots.push_back(ScreenSlot{std::nullopt, plans[i], plans[i].output.value_or(""), built.error});
    }
    if (!any_running(slots)) return 1;

    const bool debug = env_flag("NVWALL_DEBUG");
    const bool no_chrome = env_flag("NVWALL_NO_CHROME");
    const std::uint64_t rss_limit_mb = env_unsigned("NVWALL_RSS_LIMIT_MB", 1200);
    const bool gpu_per_pass = env_flag("NVWALL_GPU_TIME", '1');
    const bool gpu_per_tile = env_flag("NVWALL_GPU_TIME", '2');
    auto start = Clock::now();
    SnapshotSchedule snapshots = SnapshotSchedule::from_env(start);
    CaptureCounter capture;
    EngineWatch engine;
    NetworkRates network;
    ChromeTexts texts;
    FailureNote health_failure;
    auto tick_time = start - std::chrono::seconds(2);
    auto latency_time = start;
    Window window{start, cpu_seconds(), 0, {}};

    for (;;) {
        auto now = Clock::now();
        bool layout_changed = false;
        // Once a second: rates, the document, the link states, the overlay and the no-frames watchdog.
        if (now - tick_time >= std::chrono::seconds(1)) {
            tick_time = now;
            network.sample(now);
            if (doc_path) {
                if (auto doc = read_doc(*doc_path)) take_document(slots, *doc, engine, queue, texts, layout_changed);
            }
            for (auto& s : slots) {
                if (!s.running()) continue;
                auto& ws = *s.screen;
                if (!no_chrome && !make_current(card, ws.out)) {
                    auto shown = shown_links(ws.tile_infos, ws.books, ws.players.size() == ws.specs.size(), now);
                    std::vector<std::string> lines;
                    if (debug) {
                        for (auto& p : ws.players) lines.push_back(debug_line(p));
                    }
                    ChromeInputs in{ws.specs, shown, lines, network.rx_mbps, network.tx_mbps,
                                    ws.plan.setup ? &*ws.plan.setup : nullptr, &texts};
                    draw_chrome(ws.chrome, in);
                }
                std::vector<WatchedTile> watched;
                for (std::size_t i = 0; i < ws.players.size(); ++i) {
                    watched.push_back(WatchedTile{ws.specs[i].name, ws.players[i].key, ws.books[i]});
                }
                watch_frames(watched, queue, now);
            }
        }
        if (stop_flag.load()) {
            log_line("wall: stopping, closing " + std::to_string(tile_count(slots)) + " tiles");
            for (auto& s : slots) {
                if (s.running()) close_tiles(card, *s.screen);
            }
            return 0;
        }
        bool reload = reload_flag.exchange(0) != 0;
        if (doc_path && (reload || layout_changed)) {
            if (auto doc = read_doc(*doc_path)) {
                apply_document(slots, *doc, card, queue, memory_path);
                if (!any_running(slots)) {
                    log_line("display: no screen the document names could be driven");
                    return 1;
                }
            }
        }
        if (now - latency_time >= std::chrono::seconds(5)) {
            latency_time = now;
            for (auto& s : slots) {
                if (!s.running()) continue;
                auto& ws = *s.screen;
                for (std::size_t i = 0; i < ws.players.size(); ++i) {
                    auto text = property_string(ws.players[i], "demuxer-cache-duration");
                    auto buffered = text ? parse_real(*text) : std::nullopt;
                    switch (check_tile_latency(ws.books[i], buffered, ws.specs[i].name)) {
                    case LatencyAction::reopen: queue.queue_tile(ws.players[i].key); break;
                    case LatencyAction::speed_up: set_speed(ws.players[i], 1.1); break;
                    case LatencyAction::speed_normal: set_speed(ws.players[i], 1.0); break;
                    case LatencyAction::none: break;
                    }
                }
            }
        }
        if (auto key = queue.take_due(Clock::now())) {
            if (auto [ws, i] = find_tile(slots, *key); ws) {
                load_tile(ws->players[i]);
                ws->books[i].last_load = Clock::now();
            }
        }
        auto capture_path = capture.pass();
        auto snapshot_path = snapshots.due(Clock::now());

        bool first_screen = true;
        std::vector<Screen*> presented;
        for (auto& s : slots) {
            if (!s.running()) continue;
            auto& ws = *s.screen;
            auto mark = Clock::now();
            if (auto err = make_current(card, ws.out)) {
                ws.out.failure = *err;
                continue;
            }
            std::uint64_t drain = env_unsigned("NVWALL_DRAIN", 3);
            std::vector<TileQuad> quads;
            for (std::size_t i = 0; i < ws.players.size(); ++i) {
                auto& p = ws.players[i];
                auto tile_mark = Clock::now();
                if (render_tile(p, drain)) count_frame(ws.books[i], Clock::now());
                if (gpu_per_tile) {
                    glFinish();
                    ws.books[i].gpu_ms += millis_since(tile_mark);
                }
                quads.push_back(TileQuad{p.rect.x, p.rect.y, p.rect.w, p.rect.h, p.texture});
            }
            window.sums.render_us += micros_since(mark);
            mark = Clock::now();
            ScreenLayers layers{ws.gap_px, ws.radius_px, quads, ws.chrome.texture};
            compose_screen(compositor, ws.out, layers, !no_chrome);
            bool is_first = first_screen;
            first_screen = false;
            if (capture_path) {
                auto path = screen_image_path(*capture_path, ws.out.name, is_first);
                if (auto err = write_ppm(path, ws.out.framebuffer, ws.out.width, ws.out.height)) {
                    log_line("wall: could not write the capture " + path + ": " + *err);
                    for (auto& t : slots) {
                        if (t.running()) close_tiles(card, *t.screen);
                    }
                    return 1;
                }
                log_line("captured " + path);
            }
            if (snapshot_path) {
                auto path = screen_image_path(*snapshot_path, ws.out.name, is_first);
                if (auto err = write_ppm(path, ws.out.framebuffer, ws.out.width, ws.out.height)) {
                    log_line("wall snapshot: could not write " + path + ": " + *err);
                } else {
                    log_line("wall snapshot: " + path);
                }
            }
            if (gpu_per_pass) {
                auto gpu_mark = Clock::now();
                glFinish();
                window.sums.gpu_ms += millis_since(gpu_mark);
            }
            window.sums.comp_us += micros_since(mark);
            if (capture_path) continue;
            mark = Clock::now();
            if (auto err = present(card, ws.out)) {
                ws.out.failure = *err;
            } else {
                ws.composites += 1;
                presented.push_back(&ws.out);
            }
            window.sums.present_us += micros_since(mark);
            window.sums.swap_ms += ws.out.swap_ms;
            window.sums.lock_ms += ws.out.lock_ms;
            window.sums.add_fb_ms += ws.out.add_fb_ms;
            window.sums.wait_ms += ws.out.flip_ms;
            window.sums.flip_ms += ws.out.lock_ms + ws.out.add_fb_ms + ws.out.flip_ms;
        }
        if (capture_path) {
            for (auto& s : slots) {
                if (s.running()) close_tiles(card, *s.screen);
            }
            return 0;
        }
        {
            auto mark = Clock::now();
            std::uint64_t waited = wait_for_flips(card, presented);
            window.sums.present_us += micros_since(mark);
            window.sums.wait_ms += waited;
            window.sums.flip_ms += waited;
        }

        std::size_t running = 0;
        for (const auto& s : slots) running += s.running() ? 1 : 0;
        for (auto& s : slots) {
            if (!s.running() || !s.screen->out.failure) continue;
            std::string failure = *s.screen->out.failure;
            s.screen->out.failure.reset();
            if (running == 1) {
                log_line("present: " + failure);
                return 1;
            }
            --running;
            std::string name = s.screen->out.name;
            log_line("wall: " + name + " failed (" + failure + "); switching it off, the other screens go on");
            // The dark slot keeps what the screen showed last, so a reload that still asks for it leaves it dark.
            s.plan = s.screen->plan;
            close_screen(card, std::move(*s.screen));
            s.screen.reset();
            s.output = name;
            s.reason = failure;
        }

        window.passes += 1;
        if (Clock::now() - window.start >= std::chrono::seconds(10)) {
            const auto stats_now = Clock::now();
            const double seconds = std::max(std::chrono::duration<double>(stats_now - window.start).count(), 0.001);
            WallScreen* first_running = nullptr;
            std::size_t running_count = 0;
            std::uint64_t tiles = 0;
            for (auto& s : slots) {
                if (!s.running()) continue;
                if (!first_running) first_running = &*s.screen;
                ++running_count;
                tiles += s.screen->players.size();
            }
            StatsLine line;
            line.passes = window.passes;
            line.tiles = tile_stats(slots, gpu_per_tile, window.passes);
            line.decoder = first_running ? first_decoder(*first_running) : "?";
            line.rss = resident_text();
            if (rss_limit_mb > 0) {
                if (auto kb = resident_kb()) {
                    std::uint64_t allowed = rss_limit_mb * 1024 * std::max<std::size_t>(running_count, 1);
                    if (*kb > allowed) {
                        log_line("wall: holding " + std::to_string(*kb / 1024) + "MB, over the " +
                                 std::to_string(allowed / 1024) +
                                 "MB limit. Closing tiles and exiting so the memory goes back to the system; the "
                                 "hub starts a fresh renderer straight away.");
                        for (auto& s : slots) {
                            if (s.running()) close_tiles(card, *s.screen);
                        }
                        return 0;
                    }
                }
            }
            const double cpu_now = cpu_seconds();
            line.cpu_percent = cpu_percent(cpu_now, window.cpu_base, seconds);
            line.load = load_text();
            line.sums = window.sums;
            log_line(stats_line(line));
            if (health_path) {
                HealthReport report;
                report.at = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
                report.composites = first_running ? first_running->composites : 0;
                report.decoder = line.decoder;
                report.render_ms = per_pass_us(window.sums.render_us, window.passes);
                report.tiles = tiles;
                report.window_seconds = seconds;
                for (auto& s : slots) {
                    ScreenHealth h;
                    if (s.running()) {
                        auto& ws = *s.screen;
                        h.output = ws.out.name;
                        h.composites = ws.composites;
                        h.decoder = first_decoder(ws);
                        h.width = ws.out.width;
                        h.height = ws.out.height;
                        h.tiles = ws.players.size();
                    } else {
                        h.failed = true;
                        h.output = s.output;
                        h.reason = s.reason;
                    }
                    report.screens.push_back(std::move(h));
                }
                if (auto err = write_replacing(*health_path, health_json(report))) {
                    health_failure.failed("wall: could not write " + *health_path + ": " + *err);
                } else {
                    health_failure.ok();
                }
            }
            window = Window{Clock::now(), cpu_now, 0, {}};
            for (auto& s : slots) {
                if (!s.running()) continue;
                s.screen->composites = 0;
                for (auto& b : s.screen->books) {
                    b.frames = 0;
                    b.gpu_ms = 0;
                }
            }
        }
    }
}

}  // namespace nvwall
