/*
 * Decides which running screens survive a new set of plans, and works out pixel sizes for what
 * they draw. match_screens opens and closes nothing itself: it returns indexes into its two input
 * lists, so the result holds only while both keep their order. tiles_changed needs that result
 * with the same two lists. The sizing functions don't depend on the matching, and screen_scale
 * reads its settings from the environment on each call.
 */
#include "nvwall_render/src/plans.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "nvwall_render/src/env.h"

namespace nvwall {

ScreenMatch match_screens(const std::vector<RunningScreen>& running, const std::vector<ScreenPlan>& plans, bool multi) {
    ScreenMatch m;
    if (multi) {
        std::vector<bool> claimed(running.size(), false);
        for (std::size_t p = 0; p < plans.size(); ++p) {
            const auto& plan = plans[p];
            std::optional<std::size_t> found;
            if (plan.output) {
                for (std::size_t s = 0; s < running.size() && !found; ++s) {
                    // Claimed slots are passed over, so two plans for one output can't share a
                    // slot: the second takes another match or is opened.
                    if (!claimed[s] && same_output(running[s].output, *plan.output)) found = s;
                }
            }
            if (!found) {
                m.to_open.push_back(p);
                continue;
            }
            claimed[*found] = true;
            const auto& slot = running[*found];
            // A dark slot stays only if its whole plan is unchanged. A lit one needs just the same
            // wake, so a change of tiles alone keeps it and is left for tiles_changed to report.
            bool keep = slot.dark ? slot.plan == plan : slot.plan.wake == plan.wake;
            if (keep) {
                m.kept.emplace_back(*found, p);
            } else {
                m.to_close.push_back(*found);
                m.to_open.push_back(p);
            }
        }
        for (std::size_t s = 0; s < running.size(); ++s) {
            if (!claimed[s]) m.to_close.push_back(s);
        }
        // Slots are added out of order when, say, a plan rejects slot 2 and slot 0 is then found
        // unclaimed: 2, 0 becomes 0, 2.
        std::sort(m.to_close.begin(), m.to_close.end());
        return m;
    }
    auto close_all = [&] {
        for (std::size_t s = 0; s < running.size(); ++s) m.to_close.push_back(s);
    };
    if (plans.empty()) {
        close_all();
    } else if (running.empty()) {
        m.to_open.push_back(0);
    } else if (running.size() == 1) {
        const auto& slot = running[0];
        // A single lit screen is kept whatever output the first plan names; a dark one must equal
        // that plan.
        if (!slot.dark || slot.plan == plans[0]) {
            m.kept.emplace_back(0, 0);
        } else {
            m.to_close.push_back(0);
            m.to_open.push_back(0);
        }
    } else {
        std::optional<std::size_t> found;
        if (plans[0].output) {
            for (std::size_t s = 0; s < running.size() && !found; ++s) {
                if (!running[s].dark && same_output(running[s].output, *plans[0].output)) found = s;
            }
        }
        if (found) {
            m.kept.emplace_back(*found, 0);
            for (std::size_t s = 0; s < running.size(); ++s) {
                if (s != *found) m.to_close.push_back(s);
            }
        } else {
            close_all();
            m.to_open.push_back(0);
        }
    }
    return m;
}

bool tiles_changed(const ScreenMatch& match, const std::vector<RunningScreen>& running,
                   const std::vector<ScreenPlan>& plans) {
    for (auto [s, p] : match.kept) {
        if (running[s].dark || plans[p].tiles.empty()) continue;
        if (running[s].plan.tiles != plans[p].tiles) return true;
    }
    return false;
}

std::int32_t tile_pixels(std::uint32_t screen_side, double fraction) {
    double v = std::round(static_cast<double>(screen_side) * fraction);
    std::int32_t px;
    // Casting NaN or an out-of-range double to an integer is undefined behaviour, so those cases
    // are settled before the cast.
    if (std::isnan(v)) {
        px = 0;
    } else if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        px = std::numeric_limits<std::int32_t>::max();
    } else if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        px = std::numeric_limits<std::int32_t>::min();
    } else {
        px = static_cast<std::int32_t>(v);
    }
    // A texture larger than its screen shows nothing more and only costs memory.
    const auto side =
        static_cast<std::int32_t>(std::min<std::uint32_t>(screen_side, std::numeric_limits<std::int32_t>::max()));
    // The upper bound is raised to 16 because clamp needs it no lower than the lower one. Side
    // 1080 with fraction 0.01 rounds to 11 and gives 16; fraction 2 gives 1080.
    return std::clamp(px, 16, std::max(side, 16));
}

std::optional<double> parse_decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* b = text.data();
    const char* e = b + text.size();
    if (*b == '+') ++b;  // from_chars refuses a plus sign
    double v = 0;
    auto [end, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || end != e || std::isnan(v)) return std::nullopt;
    return v;
}

ScreenScale screen_scale(std::uint32_t width, std::uint32_t height) {
    ScreenScale s;
    std::optional<double> asked;
    if (auto t = env_text("NVWALL_UI_SCALE")) {
        auto b = t->find_first_not_of(" \t\r\n\f\v");
        auto e = t->find_last_not_of(" \t\r\n\f\v");
        if (b != std::string::npos) asked = parse_decimal(t->substr(b, e - b + 1));
    }
    if (asked && *asked > 0) {
        s.ui_scale = std::clamp(*asked, 0.25, 4.0);
    } else {
        double side = std::max<double>(std::min(width, height), 1.0);
        // The shorter side decides: 3840 by 2160 gives 2.0, while 800 by 480 gives about 0.44,
        // raised to 0.6.
        s.ui_scale = std::clamp(side / 1080.0, 0.6, 2.0);
    }
    auto px = [](const char* name, double fallback) {
        auto t = env_text(name);
        if (!t) return fallback;
        return parse_decimal(*t).value_or(fallback);
    };
    // The setting is in unscaled pixels: the default gap of 4 becomes 8 at scale 2.
    s.gap = px("NVWALL_GAP", 4.0) * s.ui_scale;
    s.radius = px("NVWALL_RADIUS", 10.0) * s.ui_scale;
    return s;
}

}  // namespace nvwall
