#pragma once

// Running outside programs: without a shell, with the hub's environment, stdin from /dev/null, each child in a
// process group of its own and signalled by the kernel when the hub dies. Every run has a time limit after which the
// whole group is killed and reaped, and each output stream is kept up to a bound (the rest is read and dropped so the
// child never stalls on a full pipe). This header holds the blocking run for short queries; the asynchronous run is in
// async_process.h.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace kep {

struct RunOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::size_t maxOutputBytes = 1024 * 1024;  // per stream
};

struct ProcessResult {
  int exitCode = -1;   // the exit status, or -1 when a signal ended the child
  int termSignal = 0;  // the signal that ended it, else 0
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
};

// Base of every failure to get a result from an outside program.
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program could not be started; what() is the operating system's message.
class ProcessStartError : public ProcessError {
 public:
  using ProcessError::ProcessError;
};

// The program ran past its time limit and was killed; what() reads "<program> timed out after 10 s".
class ProcessTimeoutError : public ProcessError {
 public:
  ProcessTimeoutError(const std::string& program, std::chrono::milliseconds limit);
};

// "10 s", "1.5 s", "250 ms": how a time limit is written in messages.
std::string describeLimit(std::chrono::milliseconds limit);

// Runs the program (a path, or a name looked up on PATH) and waits for it, blocking the caller. Only for
// short queries. Throws ProcessStartError or ProcessTimeoutError.
ProcessResult runProcessSync(const std::string& program, const std::vector<std::string>& args,
                             const RunOptions& options = {});

}  // namespace kep
