// The command line of nvwall_render.
#pragma once

#include <string>
#include <vector>

#include "nvwall_render/src/config.h"

namespace nvwall {

enum class Mode { usage, run, capture, selftest_display, selftest_tiles };

struct Command {
    Mode mode = Mode::usage;
    std::string doc_path;           // run and capture
    std::string capture_path;       // capture
    std::vector<std::string> urls;  // selftest_tiles
};

// Only the first argument after the program name picks the mode; extra arguments are ignored.
Command parse_command_line(const std::vector<std::string>& args);

// The tile self-test's grid: row by row from the top left, ceil(sqrt(n)) columns.
ScreenPlan selftest_plan(const std::vector<std::string>& urls);

void print_usage();

}  // namespace nvwall
