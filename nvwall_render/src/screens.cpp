#include "nvwall_render/src/screens.h"

#include <span>

#include "nvwall_render/src/display/screen_memory.h"
#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

const std::string refused_url_reason = "not an rtsp, rtsps, http or https stream";
const std::string capped_reason = "past the " + std::to_string(max_tiles_per_screen) + " tiles a screen plays";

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

// Opens a tile's player, or notes the tile as dark with the reason.
std::optional<TilePlayer> open_spec(Card& card, WallScreen& ws, const TileSpec& spec) {
    if (!playable_url(spec.url)) {
        ws.dark.push_back(DarkTile{spec.name, refused_url_reason});
        log_line("tile " + spec.name + ": " + refused_url_reason + "; it stays dark");
        return std::nullopt;
    }
    std::int32_t w = tile_side(card, ws.out.width, spec.w);
    std::int32_t h = tile_side(card, ws.out.height, spec.h);
    TileRect rect{static_cast<float>(spec.x), static_cast<float>(spec.y), static_cast<float>(spec.w),
                  static_cast<float>(spec.h)};
    auto opened = open_tile(spec.url, spec.name, rect, w, h, spec.fit, ws.drm);
    if (!opened.player) {
        ws.dark.push_back(DarkTile{spec.name, opened.error});
        log_line("tile " + spec.name + ": " + opened.error);
        return std::nullopt;
    }
    return std::move(opened.player);
}

// How many of a plan's tiles a screen plays; one line tells of the rest.
std::size_t tiles_played(const WallScreen& ws, const ScreenPlan& plan) {
    const std::size_t n = plan.tiles.size();
    if (n <= max_tiles_per_screen) return n;
    log_line("wall: " + ws.out.name + " is given " + std::to_string(n) + " tiles; the " +
             std::to_string(n - max_tiles_per_screen) + " past the first " + std::to_string(max_tiles_per_screen) +
             " stay dark");
    return max_tiles_per_screen;
}

void note_capped(WallScreen& ws, const ScreenPlan& plan) {
    for (std::size_t i = max_tiles_per_screen; i < plan.tiles.size(); ++i) {
        ws.dark.push_back(DarkTile{plan.tiles[i].name, capped_reason});
    }
}

void log_left_out(const Doc& doc) {
    if (auto n = screens_left_out(doc); n > 0) {
        log_line("wall: " + std::to_string(n) +
                 " of the document's screens left out (not an object, no output, nothing to draw, or an output "
                 "already claimed)");
    }
}

}  // namespace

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
    for (const auto& spec : std::span<const TileSpec>(plan.tiles).first(tiles_played(ws, plan))) {
        auto player = open_spec(card, ws, spec);
        if (!player) continue;
        queue.queue_tile(player->key);
        ws.players.push_back(std::move(*player));
        ws.specs.push_back(spec);
    }
    note_capped(ws, plan);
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

// Brings a kept running screen's tiles up to date; streams whose URL stays keep playing.
void update_tiles(Card& card, WallScreen& ws, const ScreenPlan& plan, ReopenQueue& queue, bool several) {
    std::vector<TilePlayer> old = std::move(ws.players);
    std::vector<bool> taken(old.size(), false);
    std::vector<TilePlayer> players;
    std::vector<TileSpec> specs;
    std::vector<std::uint64_t> opened;
    ws.dark.clear();
    for (const auto& spec : std::span<const TileSpec>(plan.tiles).first(tiles_played(ws, plan))) {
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
    note_capped(ws, plan);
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

}  // namespace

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
        log_line("wall: the media engine restarted, reopening the " + std::to_string(fed.size()) + " tile(s) it feeds");
        for (auto key : fed) queue.queue_tile(key);
    }
    layout_changed = tiles_changed(match, running, plans) || !match.to_close.empty() || !match.to_open.empty();
}

}  // namespace nvwall
