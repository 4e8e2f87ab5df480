#include "host/sysfs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "nv_core/text/text.h"

namespace kep::sysfs {
namespace fs = std::filesystem;

std::string trim(std::string_view s) { return std::string(nv::text::trim(s)); }

std::string lower(std::string_view s) { return nv::text::lower(s); }

std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
  try {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < limit && in.read(buf, sizeof buf).gcount() > 0) {
      out.append(buf, static_cast<std::size_t>(in.gcount()));
      if (!in) break;
    }
    if (in.bad()) return std::nullopt;
    if (out.size() > limit) out.resize(limit);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> readList(const std::string& path) {
  std::vector<std::string> out;
  auto text = readFile(path);
  if (!text) return out;
  std::size_t start = 0;
  while (start <= text->size()) {
    auto at = text->find('\0', start);
    auto piece = trim(std::string_view(*text).substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

std::optional<std::string> firstLine(const std::string& path) {
  auto list = readList(path);
  if (list.empty()) return std::nullopt;
  auto& first = list.front();
  return trim(std::string_view(first).substr(0, first.find('\n')));
}

std::optional<std::string> readString(const std::string& path) {
  auto text = readFile(path, 65536);
  if (!text) return std::nullopt;
  auto t = trim(std::string_view(*text).substr(0, text->find('\0')));
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  try {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    if (ec) return {};
  } catch (...) {
    return {};
  }
  return out;
}

std::vector<std::string> listEntries(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& name : listNames(dir))
    if (name.starts_with(prefix)) out.push_back((fs::path(dir) / name).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kep::sysfs
