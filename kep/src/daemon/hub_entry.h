#pragma once
// What the entry prints and returns: the usage text of the offline commands, the exit codes and the report of
// a failed start.

#include <cstdio>
#include <exception>
#include <string>

namespace kep {

inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitUsage = 64;

// The usage text of the offline commands, unchanged.
void printUsage(std::FILE* out);

// "startup failed at a socket on <address>: <error>" for a socket error (the configured bind address when the
// error names none), else "startup failed: <error>", on standard error.
void reportStartupFailure(const std::exception& error, const std::string& bindAddress);

}  // namespace kep
