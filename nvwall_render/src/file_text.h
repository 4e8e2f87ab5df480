// Reading a small file whole without exceptions: the document, the screen memory and /proc files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nvwall {

struct FileText {
    std::optional<std::string> text;  // none when the file is missing, not a regular file, unreadable or too large
    bool too_large = false;
};

// Reads at most `max_bytes`; a folder, a pipe or a device is refused without blocking, and a read error gives
// no text rather than an exception.
FileText read_file_text(const std::string& path, std::size_t max_bytes);

}  // namespace nvwall
