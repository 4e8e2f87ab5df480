/*
 * Turns the program's arguments into a Command and lays out a wall of test tiles without a
 * document. Parsing reports no error itself: what it cannot match comes back as Mode::usage, which
 * is also what an empty argument list gives.
 */
#include "nvwall_render/src/entry.h"

#include <cmath>

#include "nvwall_render/src/log.h"

namespace nvwall {

Command parse_command_line(const std::vector<std::string>& args) {
    Command c;
    if (args.empty()) return c;
    const std::string& first = args[0];
    // With fewer than two values this falls through to the "--" branch and gives usage, so the
    // flag is not taken for a document path.
    if (first == "--capture" && args.size() >= 3) {
        c.mode = Mode::capture;
        c.doc_path = args[1];
        c.capture_path = args[2];
    } else if (first == "--selftest-tiles" && args.size() >= 2) {
        c.mode = Mode::selftest_tiles;
        c.urls.assign(args.begin() + 1, args.end());
    } else if (first == "--selftest-display") {
        c.mode = Mode::selftest_display;
    } else if (first.starts_with("--")) {
        c.mode = Mode::usage;
    } else {
        c.mode = Mode::run;
        c.doc_path = first;
    }
    return c;
}

ScreenPlan selftest_plan(const std::vector<std::string>& urls) {
    auto n = static_cast<double>(urls.size());
    auto cols = static_cast<std::size_t>(std::ceil(std::sqrt(n)));
    // Division rounded up: five URLs give cols 3 and rows (5 + 2) / 3 = 2. Needs at least one URL,
    // since cols is the divisor; the parser picks this mode only with one.
    std::size_t rows = (urls.size() + cols - 1) / cols;
    ScreenPlan plan;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        TileSpec t;
        t.camera_id = t.name = "tile" + std::to_string(i);
        t.url = urls[i];
        t.fit = "stretch";
        t.w = 1.0 / static_cast<double>(cols);
        t.h = 1.0 / static_cast<double>(rows);
        t.x = static_cast<double>(i % cols) * t.w;
        t.y = static_cast<double>(i / cols) * t.h;
        plan.tiles.push_back(std::move(t));
    }
    return plan;
}

void print_usage() {
    log_line("usage: nvwall_render <wall-config.json>");
    log_line("       nvwall_render --selftest-display");
    log_line("       nvwall_render --selftest-tiles <url> [url...]");
}

}  // namespace nvwall
