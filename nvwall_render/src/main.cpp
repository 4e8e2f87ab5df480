// nvwall_render: shows the hub's camera walls on the screens of this machine.
#include <cstdlib>
#include <string>
#include <vector>

#include "nvwall_render/src/display/display.h"
#include "nvwall_render/src/entry.h"
#include "nvwall_render/src/log.h"
#include "nvwall_render/src/loop.h"

namespace nvwall {
namespace {

// Reads the document once and runs the wall from it; the exit status.
int run(const std::string& path) {
    // If read_doc gives no value, a default Doc stands in, so both cases meet the same check for
    // something to draw.
    Doc doc = read_doc(path).value_or(Doc{});
    auto plans = screen_plans(doc);
    bool drawable = false;
    for (const auto& p : plans) drawable = drawable || p.has_something_to_draw();
    // One drawable screen is enough to go on; with none, or with no plans at all, the run ends
    // with status 0 before run_wall.
    if (!drawable) {
        log_line("no tiles in " + path);
        return 0;
    }
    if (auto n = screens_left_out(doc); n > 0) {
        log_line("wall: " + std::to_string(n) +
                 " of the document's screens left out (not an object, no output, nothing to draw, or an output "
                 "already claimed)");
    }
    return run_wall(std::move(plans), has_screen_entries(doc), path);
}

}  // namespace
}  // namespace nvwall

int main(int argc, char** argv) {
    using namespace nvwall;
    std::vector<std::string> args(argv + 1, argv + argc);
    Command c = parse_command_line(args);
    // Stays the exit status in the usage case; the other cases overwrite it.
    int status = 64;
    switch (c.mode) {
        case Mode::usage: print_usage(); break;
        case Mode::run: status = run(c.doc_path); break;
        case Mode::capture:
            // Set before run is called, so that a lookup during the run finds the path; the 1
            // replaces a value already in the environment.
            setenv("NVWALL_CAPTURE", c.capture_path.c_str(), 1);
            status = run(c.doc_path);
            break;
        case Mode::selftest_display: status = selftest_display(); break;
        case Mode::selftest_tiles: status = run_wall({selftest_plan(c.urls)}, false, std::nullopt); break;
    }
    std::exit(status);
}
