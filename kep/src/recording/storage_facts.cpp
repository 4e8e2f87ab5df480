#include "recording/storage_facts.h"

#include <charconv>
#include <vector>

#include "platform/async_process.h"

namespace kep {

namespace asio = boost::asio;

namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::int64_t> kilobytes(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > INT64_MAX / 1024) return std::nullopt;
  return v * 1024;
}

asio::awaitable<std::optional<StorageInfo>> dfOf(std::string path, std::chrono::milliseconds timeout) {
  RunOptions options;
  options.timeout = timeout;
  options.maxOutputBytes = 64 * 1024;
  try {
    std::vector<std::string> args{"-k", "--", path};
    ProcessResult r = co_await runProcess("df", std::move(args), options);
    if (r.exitCode != 0) co_return std::nullopt;
    auto info = parseDfOutput(r.out);
    if (info) info->path = path;
    co_return info;
  } catch (const ProcessError&) {
    co_return std::nullopt;
  }
}

}  // namespace

std::optional<StorageInfo> parseDfOutput(std::string_view out) {
  auto first = out.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = out.substr(first + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  auto w = words(line);
  if (w.size() < 4) return std::nullopt;
  auto total = kilobytes(w[1]);
  auto used = kilobytes(w[2]);
  auto avail = kilobytes(w[3]);
  if (!total || !used || !avail) return std::nullopt;
  StorageInfo info;
  info.device = std::string(w[0]);
  info.totalBytes = *total;
  info.usedBytes = *used;
  info.freeBytes = *avail;
  return info;
}

asio::awaitable<std::optional<StorageInfo>> readStorageAsync(std::string path, std::chrono::milliseconds timeout) {
  auto info = co_await dfOf(path, timeout);
  if (!info) co_return std::nullopt;
  auto root = co_await dfOf("/", timeout);
  if (!root) co_return std::nullopt;
  info->isBootDevice = info->device == root->device;
  co_return info;
}

}  // namespace kep
