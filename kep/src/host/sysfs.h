#pragma once

// Readers for the kernel's small pseudo-files. None of them throws: a missing or unreadable source gives
// none or an empty list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kep::sysfs {

// The whole file, or none when it cannot be read. Reads at most `limit` bytes.
std::optional<std::string> readFile(const std::string& path, std::size_t limit = 1 << 20);
// Split at NUL characters, each piece trimmed, empty pieces dropped.
std::vector<std::string> readList(const std::string& path);
// The first piece of readList, cut at its first line break and trimmed.
std::optional<std::string> firstLine(const std::string& path);
// The first NUL-terminated text, trimmed; none when empty.
std::optional<std::string> readString(const std::string& path);
// The last path segment of each entry (links not followed); empty on any error.
std::vector<std::string> listNames(const std::string& dir);
// The full paths of entries whose name begins with the prefix, sorted as text.
std::vector<std::string> listEntries(const std::string& dir, std::string_view prefix);

std::string trim(std::string_view s);
std::string lower(std::string_view s);

}  // namespace kep::sysfs
