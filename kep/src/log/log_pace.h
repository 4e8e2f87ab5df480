#pragma once
// Paces repeated log lines: a line is written at most once a minute per key, and the next one that is written
// says how many were left out. Token authentication and remote access each keep one.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kep {

class LogPace {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string_view line)>;

  // Without a sink the lines go to the core log hook.
  explicit LogPace(Clock clock = {}, Sink sink = {});

  // Whether the line was written.
  bool log(const std::string& key, const std::string& line);

 private:
  struct Held {
    std::chrono::steady_clock::time_point at;
    int held = 0;
  };
  Clock clock_;
  Sink sink_;
  std::map<std::string, Held, std::less<>> held_;
};

}  // namespace kep
