/*
 * Drives the wall from opening the card to the exit code. Each plan gets a slot, which either runs
 * a screen or stays dark with a reason, and the slots are the state that the steps share. A pass
 * does timed work first, reloads at most one tile, draws and presents the running screens, waits
 * for their flips, and then switches off those that failed. Failures met while drawing are parked
 * in out.failure, so no screen goes away while the slots are being walked. Every ten seconds the
 * sums become a log line and a health file and start again from zero.
 */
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

// The signal handlers do nothing but store to these flags; the main loop does the work, since
// logging or closing tiles is not allowed inside a handler.
volatile std::atomic<unsigned char> stop_flag{0};
volatile std::atomic<unsigned char> reload_flag{0};

void on_stop_signal(int) { stop_flag.store(1); }
void on_reload_signal(int) { reload_flag.store(1); }

namespace {

// Kilobytes, as the kernel writes them. Extracting one word drops the "kB" after the number, which
// parse_unsigned would refuse. With no such line the result is empty and the memory limit is not
// applied for that window.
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
    // Tiles are looked up by key because one may have gone between being queued and coming due;
    // the null screen then tells the caller to drop the request. The pointer holds only until the
    // slots change.
    for (auto& s : slots) {
        if (!s.running()) continue;
        auto& ws = *s.screen;
        for (std::size_t i = 0; i < ws.players.size(); ++i) {
            if (ws.players[i].key == key) return {&ws, i};
        }
    }
    return {nullptr, 0};
}

// Received and transmitted bytes of every interface but the loopback, from /proc/net/dev.
std::pair<std::uint64_t, std::uint64_t> network_bytes() {
    std::ifstream in("/proc/net/dev");
    std::string line;
    std::uint64_t rx = 0, tx = 0;
    // The first two lines of the table are headings.
    for (int skip = 0; skip < 2 && std::getline(in, line); ++skip) {
    }
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // The table pads names with spaces, so the loopback would not compare equal to "lo"
        // untrimmed.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name == "lo") continue;
        std::istringstream fields(line.substr(colon + 1));
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        // Eight receive columns come before the transmit ones, which puts received bytes in f[0]
        // and transmitted bytes in f[8].
        if (f.size() < 9) continue;
        rx += parse_unsigned(f[0]).value_or(0);
        tx += parse_unsigned(f[8]).value_or(0);
    }
    return {rx, tx};
}

// Turns the running byte totals into megabits per second since the sample before. The first sample
// has nothing to compare with and leaves both rates at 0.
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
                    // The total can fall, for instance when an interface disappears; that gives 0
                    // instead of a wrapped unsigned difference. Otherwise 2500000 bytes in 2
                    // seconds are 20000000 / 2 / 1e6 = 10 megabits per second.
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
    // A property that is missing or not a number leaves its part out. The decoder part is always
    // there, with "sw" standing in when libmpv gives none.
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

// `t` must not lie in the future: a negative duration would become a huge unsigned number.
std::uint64_t micros_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

std::uint64_t millis_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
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
        // The three lists run in parallel, index i being one tile in each; the shortest sets the
        // bound, as specs may also list tiles that have no player.
        const std::size_t n = std::min({ws.players.size(), ws.books.size(), ws.specs.size()});
        for (std::size_t i = 0; i < n; ++i) {
            std::string gpu;
            // Whole milliseconds per pass: 750 over 250 passes shows "/3ms", and 200 over 250
            // shows "/0ms".
            if (per_tile_gpu) gpu = "/" + std::to_string(ws.books[i].gpu_ms / (passes == 0 ? 1 : passes)) + "ms";
            auto cache = property_text(ws.players[i], "demuxer-cache-duration");
            out.push_back(tile_text(ws.specs[i].name, ws.books[i].frames, cache ? parse_real(*cache) : std::nullopt,
                                    hwdec_current(ws.players[i]), gpu));
        }
    }
    return out;
}

// The first tile speaks for the whole screen, so a screen with mixed decoders shows just that one.
std::string first_decoder(WallScreen& ws) { return ws.players.empty() ? "?" : hwdec_current(ws.players.front()); }

}  // namespace

int run_wall(std::vector<ScreenPlan> plans, bool multi, std::optional<std::string> doc_path) {
    // Installed before the slow opening steps, so a signal that arrives meanwhile is kept in its
    // flag and served in the first pass. By default each of these signals would end the process
    // without closing the tiles.
    std::signal(SIGHUP, on_reload_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    // Both stay empty without a document, which likewise turns off the rereading, the reload on
    // SIGHUP and the health file.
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

    // Sized once and never grown, so the pointers taken into it below stay valid while later
    // outputs are filled in.
    std::vector<std::optional<Screen>> outputs(plans.size());
    std::vector<std::string> reasons(plans.size());
    std::size_t opened = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        // Rebuilt for each plan, so that a plan is opened with the outputs already taken by the
        // plans before it.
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
    // One open screen is enough to go on. For a single plan the reason has been logged above, so
    // only a wall of several gets the summary line.
    if (opened == 0) {
        if (several) log_line("display: no screen the document names could be driven");
        return 1;
    }
    {
        std::vector<const Screen*> driven;
        for (const auto& o : outputs) {
            if (o) driven.push_back(&*o);
        }
        // Done while the outputs are still here; building the slots moves them out.
        remember_screens(memory_path, driven);
    }
    Screen* first = nullptr;
    for (auto& o : outputs) {
        if (o && !first) first = &*o;
    }
    // GL calls need a current context, so one screen's must be bound before the compositor is
    // made. That one compositor then serves all screens.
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
    // glGetString may return null, from which a string cannot be built.
    if (const auto* version = glGetString(GL_VERSION)) {
        log_line(std::string("wall gl: ") + reinterpret_cast<const char*>(version));
    }

    ReopenQueue queue;
    std::vector<ScreenSlot> slots;
    // One slot per plan in the plans' order, dark ones included, so the health file can report the
    // screens that never came up.
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (!outputs[i]) {
            slots.push_back(ScreenSlot{std::nullopt, plans[i], plans[i].output.value_or(""), reasons[i]});
            continue;
        }
        auto built = build_screen(card, std::move(*outputs[i]), plans[i], queue, several);
        if (built) {
            // The name is copied first because the next line moves the screen away.
            std::string name = built->out.name;
            slots.push_back(ScreenSlot{std::move(*built), plans[i], name, {}});
            continue;
        }
        log_line(several ? "wall: " + plan_name(plans[i]) + " stays dark: " + built.error : built.error);
        slots.push_back(ScreenSlot{std::nullopt, plans[i], plans[i].output.value_or(""), built.error});
    }
    // An output that opened can still fail to build, so this is tested again.
    if (!any_running(slots)) return 1;

    const bool debug = env_flag("NVWALL_DEBUG");
    const bool no_chrome = env_flag("NVWALL_NO_CHROME");
    // Megabytes per running screen; 0 turns the limit off, and a value that does not parse gives
    // 1200.
    const std::uint64_t rss_limit_mb = env_unsigned("NVWALL_RSS_LIMIT_MB", 1200);
    // One variable chooses between timing a whole pass and timing each tile, so the two never run
    // together. Both are off by default because glFinish holds the loop until the GPU is done.
    const bool gpu_per_pass = env_flag("NVWALL_GPU_TIME", '1');
    const bool gpu_per_tile = env_flag("NVWALL_GPU_TIME", '2');
    auto start = Clock::now();
    SnapshotSchedule snapshots = SnapshotSchedule::from_env(start);
    CaptureCounter capture;
    EngineWatch engine;
    NetworkRates network;
    ChromeTexts texts;
    FailureNote health_failure;
    // Set in the past so that the first pass does the once-a-second work at once and the overlay
    // is drawn before the first picture. The latency check starts at `start` instead and waits its
    // full five seconds.
    auto tick_time = start - std::chrono::seconds(2);
    auto latency_time = start;
    Window window{start, cpu_seconds(), 0, {}};

    for (;;) {
        auto now = Clock::now();
        bool layout_changed = false;
        // Once a second: rates, the document, the link states, the overlay and the no-frames watchdog.
        if (now - tick_time >= std::chrono::seconds(1)) {
            // Set to now, not moved on by one second, so a long stall is followed by one tick and
            // not by a burst of them.
            tick_time = now;
            network.sample(now);
            if (doc_path) {
                // A document that cannot be read changes nothing and is tried again a second
                // later. Only this call can raise layout_changed; the change itself is applied
                // further down, after the stop check.
                if (auto doc = read_doc(*doc_path)) take_document(slots, *doc, engine, queue, texts, layout_changed);
            }
            for (auto& s : slots) {
                if (!s.running()) continue;
                auto& ws = *s.screen;
                // make_current returns an error text, so an empty result means success. On failure
                // the overlay keeps its last picture, and the drawing step below makes its own
                // attempt and records the error.
                if (!no_chrome && !make_current(card, ws.out)) {
                    auto shown = shown_links(ws.tile_infos, ws.books, ws.players.size() == ws.specs.size(), now);
                    std::vector<std::string> lines;
                    if (debug) {
                        for (auto& p : ws.players) lines.push_back(debug_line(p));
                    }
                    ChromeInputs in{ws.specs,        shown,           lines,
                                    network.rx_mbps, network.tx_mbps, ws.plan.setup ? &*ws.plan.setup : nullptr,
                                    &texts};
                    draw_chrome(ws.chrome, in);
                }
                std::vector<WatchedTile> watched;
                // players[i], books[i] and specs[i] are taken as the same tile throughout the
                // loop, so code that adds or drops a tile must keep all three in step.
                for (std::size_t i = 0; i < ws.players.size(); ++i) {
                    watched.push_back(WatchedTile{ws.specs[i].name, ws.players[i].key, ws.books[i]});
                }
                watch_frames(watched, queue, now);
            }
        }
        // Checked in each pass before any reload or drawing, so a stop does not start new work.
        if (stop_flag.load()) {
            log_line("wall: stopping, closing " + std::to_string(tile_count(slots)) + " tiles");
            for (auto& s : slots) {
                if (s.running()) close_tiles(card, *s.screen);
            }
            return 0;
        }
        // Reads and clears in one step: a SIGHUP that comes during the reload sets the flag again
        // and gets a reload of its own.
        bool reload = reload_flag.exchange(0) != 0;
        if (doc_path && (reload || layout_changed)) {
            if (auto doc = read_doc(*doc_path)) {
                apply_document(slots, *doc, card, queue, memory_path);
                // Applying the document may leave no screen running, and then there is nothing
                // left to drive.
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
                    // The check decides and the loop acts. A reopen is queued, not done here, so
                    // several late tiles do not all reload in one pass. At speed 1.1 a tile plays
                    // 1.1 seconds of video per second, so 2 seconds of surplus buffer take about
                    // 20 seconds to use up.
                    switch (check_tile_latency(ws.books[i], buffered, ws.specs[i].name)) {
                        case LatencyAction::reopen: queue.queue_tile(ws.players[i].key); break;
                        case LatencyAction::speed_up: set_speed(ws.players[i], 1.1); break;
                        case LatencyAction::speed_normal: set_speed(ws.players[i], 1.0); break;
                        case LatencyAction::none: break;
                    }
                }
            }
        }
        // At most one tile is reloaded per pass, which bounds how long reloads hold up the
        // drawing. The clock is read again because the steps above may have taken a while.
        if (auto key = queue.take_due(Clock::now())) {
            if (auto [ws, i] = find_tile(slots, *key); ws) {
                load_tile(ws->players[i]);
                ws->books[i].last_load = Clock::now();
            }
        }
        // Both paths are fixed before the screens are drawn, so one pass supplies the images of
        // every screen.
        auto capture_path = capture.pass();
        auto snapshot_path = snapshots.due(Clock::now());

        bool first_screen = true;
        // Holds only the screens whose present succeeded; a failed one has no flip to wait for.
        std::vector<Screen*> presented;
        for (auto& s : slots) {
            if (!s.running()) continue;
            auto& ws = *s.screen;
            auto mark = Clock::now();
            // Each screen draws in its own context. One that cannot be bound is skipped for this
            // pass, and its slot is dealt with after the flips.
            if (auto err = make_current(card, ws.out)) {
                ws.out.failure = *err;
                continue;
            }
            std::uint64_t drain = env_unsigned("NVWALL_DRAIN", 3);
            std::vector<TileQuad> quads;
            for (std::size_t i = 0; i < ws.players.size(); ++i) {
                auto& p = ws.players[i];
                auto tile_mark = Clock::now();
                // Only a true result counts as a frame, but the quad is added either way, so the
                // tile stays in the picture with the texture it has.
                if (render_tile(p, drain)) count_frame(ws.books[i], Clock::now());
                if (gpu_per_tile) {
                    // Drawing calls return before the GPU has finished; waiting here makes the
                    // time cover the tile's GPU work. Times are cut to whole milliseconds, so a
                    // tile that takes 0.9 ms adds 0.
                    glFinish();
                    ws.books[i].gpu_ms += millis_since(tile_mark);
                }
                quads.push_back(TileQuad{p.rect.x, p.rect.y, p.rect.w, p.rect.h, p.texture});
            }
            window.sums.render_us += micros_since(mark);
            mark = Clock::now();
            ScreenLayers layers{ws.gap_px, ws.radius_px, quads, ws.chrome.texture};
            compose_screen(compositor, ws.out, layers, !no_chrome);
            // Goes to the first screen actually drawn, not to slot 0: if that slot is dark, the
            // next running screen is named as the first.
            bool is_first = first_screen;
            first_screen = false;
            if (capture_path) {
                auto path = screen_image_path(*capture_path, ws.out.name, is_first);
                // Read back before present, while the composed picture is still in the
                // framebuffer. A capture that cannot be written ends the program with 1, whereas a
                // failed snapshot is only logged.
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
            // Also covers writing a snapshot and the glFinish above, so a pass that did either
            // raises the "comp" figure.
            window.sums.comp_us += micros_since(mark);
            // A capture run only writes its images; it never shows the picture on the output.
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
            // A screen's own flip_ms is its wait. The window's flip sum is lock, add and wait
            // together: 1, 2 and 9 ms add 9 to wait_ms and 12 to flip_ms.
            window.sums.wait_ms += ws.out.flip_ms;
            window.sums.flip_ms += ws.out.lock_ms + ws.out.add_fb_ms + ws.out.flip_ms;
        }
        // Left until after the loop so that every screen has written its image.
        if (capture_path) {
            for (auto& s : slots) {
                if (s.running()) close_tiles(card, *s.screen);
            }
            return 0;
        }
        {
            auto mark = Clock::now();
            // One wait for all presented screens. It is added to the wait and the flip sums alike,
            // which keeps flip the total of its parts.
            std::uint64_t waited = wait_for_flips(card, presented);
            window.sums.present_us += micros_since(mark);
            window.sums.wait_ms += waited;
            window.sums.flip_ms += waited;
        }

        // Counted before any screen is closed, so the last one is recognised. If both of two
        // screens fail in one pass, the first is switched off and the second ends the program with
        // 1, so that no wall is left running with nothing on it.
        std::size_t running = 0;
        for (const auto& s : slots) running += s.running() ? 1 : 0;
        for (auto& s : slots) {
            if (!s.running() || !s.screen->out.failure) continue;
            // Copied out, since the screen that owns the text is destroyed before it is stored as
            // the slot's reason.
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
            // Moving the screen out leaves the optional filled with an emptied value; the reset is
            // what empties the slot.
            s.screen.reset();
            s.output = name;
            s.reason = failure;
        }

        // One pass covers all screens, so the averages add them up: two screens that take 4 ms
        // each to render show as 8 ms.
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
            // Must run before the frame and GPU counters are cleared at the end of this block.
            line.tiles = tile_stats(slots, gpu_per_tile, window.passes);
            line.decoder = first_running ? first_decoder(*first_running) : "?";
            line.rss = resident_text();
            if (rss_limit_mb > 0) {
                if (auto kb = resident_kb()) {
                    // In kilobytes, and growing with the screens: 1200 allows 1228800 for one
                    // screen and 2457600 for two.
                    std::uint64_t allowed = rss_limit_mb * 1024 * std::max<std::size_t>(running_count, 1);
                    if (*kb > allowed) {
                        log_line("wall: holding " + std::to_string(*kb / 1024) + "MB, over the " +
                                 std::to_string(allowed / 1024) +
                                 "MB limit. Closing tiles and exiting so the memory goes back to the system; the "
                                 "hub starts a fresh renderer straight away.");
                        // Returns before the statistics line and the health file, so the window
                        // that breaks the limit leaves only this message.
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
                // A failed clock call returns -1, which is reported as 0.
                report.at = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
                // The top-level composites and decoder describe the first running screen alone,
                // while render_ms and tiles cover the whole wall.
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
                        h.dark_tiles = ws.dark;
                    } else {
                        h.failed = true;
                        h.output = s.output;
                        h.reason = s.reason;
                    }
                    report.screens.push_back(std::move(h));
                }
                // A failed write does not stop the wall; it is tried again with the next window's
                // figures.
                if (auto err = write_replacing(*health_path, health_json(report))) {
                    health_failure.failed("wall: could not write " + *health_path + ": " + *err);
                } else {
                    health_failure.ok();
                }
            }
            // The CPU reading that closed this window opens the next, so the CPU time spent on
            // writing the statistics is counted there and not lost.
            window = Window{Clock::now(), cpu_now, 0, {}};
            for (auto& s : slots) {
                if (!s.running()) continue;
                // The health file therefore gives composites per window, not since the start. The
                // per-tile counters must be cleared along with the pass count, or the next
                // averages would divide old sums by new passes.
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
