// "wall-screen.json" beside the document: the connector and exact mode of every screen driven with a mode the
// kernel reported, so that a television that sleeps and reports nothing can be woken at its remembered mode.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nvwall_render/src/display/display.h"

namespace nvwall {

// The memory file beside a document path.
std::string screen_memory_path(const std::string& doc_path);

// A remembered screen worth offering: a name, a clock, sizes, and totals at least the sizes.
bool usable(const ScreenMemory& m);

// The top-level output and mode, when present and usable.
std::optional<ScreenMemory> read_screen_memory(const std::string& path);
// The usable `screens` entries in file order, the first of each connector name.
std::vector<ScreenMemory> read_screen_memory_list(const std::string& path);

// Parsing the text of the file, as the readers do.
std::optional<ScreenMemory> parse_screen_memory(const std::string& text);
std::vector<ScreenMemory> parse_screen_memory_list(const std::string& text);

// The file's text for a merged list (at least one entry).
std::string screen_memory_text(const std::vector<ScreenMemory>& list);

// A kernel mode name (up to its first NUL), each byte as the character of that code point, in UTF-8.
std::string mode_name_text(const std::string& raw);

// Merges the screens driven with kernel modes into the file; writes only when its bytes change.
void remember_screens(const std::optional<std::string>& path, std::span<const Screen* const> screens);

}  // namespace nvwall
