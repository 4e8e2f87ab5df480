/*
 * Prints the usage text of the offline commands and turns an exception that ended the start into
 * one line on standard error. Both functions only write to a stream; choosing the exit code is
 * left to the caller.
 */
#include "daemon/hub_entry.h"

#include "http/http_server.h"

namespace kep {

void printUsage(std::FILE* out) {
  static constexpr const char* kUsage =
      "Usage:\n"
      "  nvhub backup [--to DIR|FILE] [--state DIR]\n"
      "      Write everything this hub needs to be itself on another box, as one\n"
      "      tar.gz, owner-only. Safe while the hub is running. --to defaults to\n"
      "      the current directory; the file is named after the hub and the time.\n"
      "\n"
      "  nvhub restore ARCHIVE [--force] [--state DIR]\n"
      "      Put a backup into the state directory, with the hub stopped. Refuses\n"
      "      while it runs, and refuses a directory that already holds a hub in\n"
      "      use unless --force says to replace it.\n"
      "\n"
      "  nvhub reset --yes [--state DIR]\n"
      "      Wipe this hub to new: cameras, walls, events, recordings, settings,\n"
      "      every paired device and its identity. For when every phone that\n"
      "      used it is lost. A running hub is asked to do it itself and starts\n"
      "      again unclaimed; a stopped one is wiped here. Nothing happens\n"
      "      without --yes.\n"
      "\n"
      "--state defaults to $NVHUB_STATE_DIR, then /var/lib/nvhub on Linux.\n";
  std::fputs(kUsage, out);
}

// The error must arrive by reference to the object thrown: a copy as std::exception would lose the
// SocketError part that the cast looks for.
void reportStartupFailure(const std::exception& error, const std::string& bindAddress) {
  // The pointer form of dynamic_cast gives null for another type instead of throwing, so other
  // errors fall to the plain message.
  if (const auto* socket = dynamic_cast<const SocketError*>(&error)) {
    const std::string& address = socket->address().empty() ? bindAddress : socket->address();
    std::fprintf(stderr, "startup failed at a socket on %s: %s\n", address.c_str(), socket->what());
  } else {
    std::fprintf(stderr, "startup failed: %s\n", error.what());
  }
  // Pushes the line out now, in case the stream was given a buffer.
  std::fflush(stderr);
}

}  // namespace kep
