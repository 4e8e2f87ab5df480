#pragma once

// The hub's one log: every line is redacted, made printable, cut to a bounded length, printed to standard output
// (the service manager adds the time) and kept, newest 500 within a byte budget, for the system log route. One-time
// setup links print whole but are kept with their token hidden.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kep {

enum class LogLevel { info, warn };

std::string_view logLevelText(LogLevel level);  // "INFO", "WARN"

struct LogLine {
  std::chrono::system_clock::time_point at;
  LogLevel level = LogLevel::info;
  std::string message;  // redacted and printable

  nlohmann::ordered_json toJson() const;  // {"at": ISO UTC with "Z", "level", "message"}
};

// WARN when the line holds a hub error code ("NV-KEP-" and three digits) or one of "warning", "failed",
// "refused", "could not", "unavailable", in any case; INFO otherwise.
LogLevel logLevelOf(std::string_view line);

// Text from outside made safe for one log line: control characters (C0, DEL, C1) and bytes that are not UTF-8
// become visible escapes ("\n", "\x1b"), so a line feed inside a line can never forge a second line.
std::string printable(std::string_view text);

// Every "#setup=" followed by a token becomes "#setup=<redacted>".
std::string redactSetupTokens(std::string_view text);

class HubLog {
 public:
  using Printer = std::function<void(std::string_view line)>;  // one line, without its line break
  static constexpr std::size_t capacity = 500;
  // However long the lines, the ring holds at most this many bytes of text, and one line at most lineBytes.
  static constexpr std::size_t capacityBytes = 1024 * 1024;
  static constexpr std::size_t lineBytes = 8 * 1024;

  HubLog();  // prints to standard output
  explicit HubLog(Printer printer);

  void write(std::string_view line, std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

  // The newest n lines, oldest first.
  std::vector<LogLine> tail(std::size_t n) const;

 private:
  Printer printer_;
  std::deque<LogLine> ring_;
  std::size_t ringBytes_ = 0;
};

// The text cut to at most `limit` bytes on a character boundary, ending in a note of the whole line's size.
std::string cutLine(std::string text, std::size_t limit, std::size_t wholeSize);

}  // namespace kep
