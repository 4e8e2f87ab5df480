// The renderer's working life: screens, tiles, supervision and the passes that present them.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "nvwall_render/src/config.h"
#include "nvwall_render/src/screens.h"

namespace nvwall {

// Set only by the signal handlers.
extern volatile std::atomic<unsigned char> stop_flag;
extern volatile std::atomic<unsigned char> reload_flag;

void on_stop_signal(int);
void on_reload_signal(int);

// Runs the wall until a stop, the memory limit, a capture or a fatal display failure; the exit status.
int run_wall(std::vector<ScreenPlan> plans, bool multi, std::optional<std::string> doc_path);

}  // namespace nvwall
