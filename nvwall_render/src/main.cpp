// nvwall_render: shows the hub's camera walls on the screens of this machine.
#include <cstdlib>
#include <string>
#include <vector>

#include "nvwall_render/src/display/display.h"
#include "nvwall_render/src/entry.h"
#include "nvwall_render/src/loop.h"

int main(int argc, char** argv) {
    using namespace nvwall;
    std::vector<std::string> args(argv + 1, argv + argc);
    Command c = parse_command_line(args);
    int status = 64;
    switch (c.mode) {
    case Mode::usage: print_usage(); break;
    case Mode::run: status = run(c.doc_path); break;
    case Mode::capture:
        setenv("NVWALL_CAPTURE", c.capture_path.c_str(), 1);
        status = run(c.doc_path);
        break;
    case Mode::selftest_display: status = selftest_display(); break;
    case Mode::selftest_tiles: status = run_wall({selftest_plan(c.urls)}, false, std::nullopt); break;
    }
    std::exit(status);
}
