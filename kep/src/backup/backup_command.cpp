/*
 * Runs the hub's backup, restore and reset from a command line. runOfflineCommand sorts the words,
 * settles the state folder and passes control to one of the three commands, whose return value is
 * the exit code. A backup takes its lock first, then writes the archive and reads it back before
 * reporting success. A restore verifies the archive before HubRestore gets to work on the folder.
 * A reset wipes the folder itself when it can take the exclusive lock; when a running hub holds
 * that lock, it asks that hub over loopback HTTP or HTTPS to do the wipe.
 */
#include "backup/backup_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "backup/hub_backup.h"
#include "backup/hub_restore.h"
#include "backup/restore_host.h"
#include "config/hub_version.h"
#include "daemon/factory_reset.h"
#include "daemon/hub_entry.h"
#include "footage/segment_index.h"
#include "remote/remote_service.h"
#include "state/camera_repository.h"
#include "state/hub_database.h"
#include "state/recording_repository.h"
#include "state/state_lock.h"
#include "state/text_util.h"

namespace kep {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr int kDone = 0;
constexpr int kRefused = 2;

// Prints to standard error and hands back the exit code, so that a caller can end with `return
// usage()`.
int usage() {
  printUsage(stderr);
  return kExitUsage;
}

// "what: reason" of a filesystem error, without the library's prefix and path.
std::string fsMessage(const fs::filesystem_error& e) {
  // A text such as "filesystem error: cannot rename: No such file or directory [/a] [/b]" comes
  // out as "cannot rename: No such file or directory". The callers print path1 themselves, so the
  // bracketed paths would repeat it.
  std::string m = e.what();
  static constexpr std::string_view kPrefix = "filesystem error: ";
  if (m.rfind(kPrefix, 0) == 0) m.erase(0, kPrefix.size());
  if (const auto bracket = m.find(" ["); bracket != std::string::npos) m.erase(bracket);
  return m;
}

// Text from an archive, with its control characters replaced before it reaches a terminal.
std::string shown(std::string_view text) { return state_detail::printable(text); }

}  // namespace

// One pass over the words after the command word. It knows nothing of the commands: which flags
// and how many positionals fit which command is settled in runOfflineCommand.
std::optional<OfflineFlags> parseFlags(const std::vector<std::string>& words) {
  OfflineFlags f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--force") {
      f.force = true;
    } else if (w == "--yes") {
      f.yes = true;
    } else if (w == "--to" || w == "--state") {
      // A value flag needs a word after it and may be given once. With two words and "--to" as the
      // second, i + 1 is 2, equal to the size, and the parse fails.
      if (i + 1 == words.size() || f.options.count(w)) return std::nullopt;
      // The next word is taken as the value whatever it looks like, so "--to --yes" names a folder
      // "--yes" and leaves yes unset. Advancing i keeps that word from being read again as a flag.
      f.options[w] = words[++i];
    } else if (!w.empty() && w[0] == '-') {
      // Unknown flags end here, and so does a lone "-". An empty word passes the test above and is
      // kept as a positional.
      return std::nullopt;
    } else {
      f.positionals.push_back(w);
    }
  }
  return f;
}

// Matches the command word together with the flags it needs; a combination that fits none of the
// three tests drops through to the usage text.
int runOfflineCommand(const std::vector<std::string>& words) {
  // Needed before the next line, since begin() + 1 on an empty list would point past its end.
  if (words.empty()) return usage();
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  const auto flags = parseFlags(rest);
  if (!flags || flags->positionals.size() >= 2) return usage();
  const HubConfig config = HubConfig::fromEnvironment();
  // "--state" wins over the configured folder for all three commands. The rest of the
  // configuration, such as port and TLS for a reset, still comes from the environment.
  const fs::path state = flags->options.count("--state") ? flags->options.at("--state") : config.stateDirectory;
  const std::string& command = words[0];
  if (command == "backup" && flags->positionals.empty() && !flags->force) {
    const std::string to = flags->options.count("--to") ? flags->options.at("--to") : ".";
    return backupCommand(state, to);
  }
  // Without "--yes" the reset is not started and the usage text is shown instead.
  if (command == "reset" && flags->yes && flags->positionals.empty()) return resetCommand(config, state);
  // A restore goes into the state folder, so "--to" is refused here; the one positional is the
  // archive.
  if (command == "restore" && flags->positionals.size() == 1 && !flags->options.count("--to"))
    return restoreCommand(state, flags->positionals[0], flags->force);
  return usage();
}

// The steps run in order: lock, write, read back, report. Every failure prints its reason to
// standard error and returns kRefused.
int backupCommand(const fs::path& stateDir, const fs::path& destination) {
  fs::path written;
  // Declared outside the block below so that the lock is held until the function returns, through
  // the writing and the reading back.
  std::optional<StateLock> lock;
  std::error_code ec;
  // Beside a running hub or other backups, never beside a restore or a reset of the folder. A folder without a
  // hub is left for the plan to refuse, untouched.
  if (fs::exists(stateDir / "keys" / "hub_id", ec) && fs::exists(stateDir / "nvhub.db", ec)) {
    lock = StateLock::forBackup(stateDir);
    if (!lock) {
      // Saved at once, because the holder() call below may make system calls that overwrite errno.
      const int err = errno;
      // No lock and yet no holder means that locking itself failed, so the system's reason is
      // shown, with EIO standing in when errno is 0.
      if (StateLock::holder(stateDir) == StateLock::Holder::none) {
        std::fprintf(stderr, "NV-KEP-019: cannot lock the state folder: %s (%s)\n", std::strerror(err ? err : EIO),
                     (stateDir / StateLock::kFileName).c_str());
      } else {
        std::fprintf(stderr, "NV-KEP-019: %s is being restored or reset now; back it up once that has finished\n",
                     stateDir.c_str());
      }
      return kRefused;
    }
  }
  try {
    const HubBackup backup{stateDir, std::string(kHubVersion), dbNow, machineHostName()};
    // The path that comes back is the file really written, which lies inside `destination` when
    // that names a folder.
    written = writeBackupFile(backup, destination);
  } catch (const BackupFailed& e) {
    // The exception's text already begins with the NV-KEP-019 code, so none is added here as in
    // the handlers below.
    std::fprintf(stderr, "%s\n", e.what());
    return kRefused;
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "NV-KEP-019: %s (%s)\n", fsMessage(e).c_str(), e.path1().c_str());
    return kRefused;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "NV-KEP-019: the backup could not be written: %s\n", e.what());
    return kRefused;
  }
  VerifiedBackup verified;
  try {
    // Reads the finished file from disk again, so success is reported for an archive that has been
    // parsed once. If this fails, the file stays where it was written and the message names it.
    verified = verifyBackup(written, restoreUnpackCap(), false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "NV-KEP-019: %s was written but does not verify when read back: %s\n", written.c_str(),
                 e.what());
    return kRefused;
  }
  const BackupManifest& m = verified.manifest;
  std::printf("Backed up hub %s from %s\n", shown(m.hubId).c_str(), stateDir.c_str());
  // The casts make the arguments match %lld on platforms where std::int64_t is long rather than
  // long long.
  std::printf("  %lld paired device(s), %lld camera(s), schema %lld, hub %s\n", static_cast<long long>(m.devices),
              static_cast<long long>(m.cameras), static_cast<long long>(m.schemaVersion), shown(m.hubVersion).c_str());
  // This stands outside the try blocks, so the overload with an error code is used: a failed size
  // look-up must not throw out of the command.
  std::printf("Wrote %s (%llu bytes, mode 0600)\n", written.c_str(),
              static_cast<unsigned long long>(fs::file_size(written, ec)));
  std::printf(
      "\nThis file IS this hub. It holds the private key every paired device pins, the\n"
      "remote access key and every camera password. Anyone holding it can be this hub.\n"
      "Keep it where you keep passwords, and delete copies you no longer need.\n"
      "\nLeft behind on purpose:\n"
      "  recordings/ (footage: stays on the recording disk)\n"
      "  wallsnap/ (wall snapshots)\n"
      "  host-profile.json (a cache of what that box could do)\n"
      "  go2rtc.yaml and wall.json (generated on every start)\n"
      "  updates/ (downloaded packages)\n"
      "  disk/, power/, time-request, time-result (root helper handoffs)\n"
      "  accelerators/ (manifests describing that box)\n");
  return kDone;
}

// Verification comes before the restore, so a damaged archive is refused before HubRestore is even
// built. The three handlers print their message and fall through to the single kRefused at the
// end.
int restoreCommand(const fs::path& stateDir, const fs::path& archive, bool force) {
  std::error_code ec;
  if (!fs::exists(archive, ec)) {
    std::fprintf(stderr, "NV-KEP-021: no such file: %s\n", archive.c_str());
    return kRefused;
  }
  try {
    // Streamed, twice (here and as it is staged): memory stays the same whatever the archive holds.
    const VerifiedBackup verified = verifyBackup(archive);
    const BackupManifest& m = verified.manifest;
    std::printf("Verified %s: hub %s from %s, made %s by hub %s\n", archive.c_str(), shown(m.hubId).c_str(),
                shown(m.hostname).c_str(), backupTimeText(m.createdAt).c_str(), shown(m.hubVersion).c_str());
    std::printf("  %lld paired device(s), %lld camera(s)\n", static_cast<long long>(m.devices),
                static_cast<long long>(m.cameras));
    // Standard output is block-buffered when it goes to a pipe or a file. Without the flush, these
    // lines could appear after later error messages, or be lost if the process is killed during
    // the restore.
    std::fflush(stdout);
    SystemRestoreHost host;
    // Handed to HubRestore as a callback, so that it can write the note into whichever database
    // path it passes. The connection is opened and closed within the call, and the result of
    // noteSwitchesRestored is passed back.
    NoteSwitchesRestored note = [](const fs::path& database, UtcTime at, const std::string& text) {
      auto db = HubDatabase::openFile(database);
      const bool on = noteSwitchesRestored(*db, at, text);
      db->close();
      return on;
    };
    HubRestore restore(stateDir, host, std::move(note));
    const RestoreReport report = restore.restore(verified, force);
    std::printf("Restored into %s (%zu files)\n", stateDir.c_str(), report.restored.size());
    std::printf("Remote access: %s, as the backup had it.\n", report.remoteOn ? "on" : "off");
    // movedAside is set when a hub was found in the folder and moved away; otherwise nothing is
    // printed about it.
    if (report.movedAside)
      std::printf("The hub that was here was moved to %s. Delete that folder once this one is up.\n",
                  report.movedAside->c_str());
    std::printf(
        "\nNext, on this box:\n"
        "  sudo systemctl start nvhub\n"
        "On the old box, before this one comes up, stop it for good:\n"
        "  sudo systemctl disable --now nvhub\n"
        "Two hubs with one identity must never run at once: every paired device pins\n"
        "one fingerprint and the relay knows one hub id.\n");
    return kDone;
  } catch (const RestoreRefused& e) {
    // The message is printed without a code of its own, and through shown(), since it may quote
    // text from the archive. This handler and the next must stay ahead of the one for
    // std::exception, which would also catch a filesystem_error.
    std::fprintf(stderr, "%s\n", shown(e.what()).c_str());
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "NV-KEP-020: %s (%s)\n", shown(fsMessage(e)).c_str(), e.path1().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "NV-KEP-020: the restore failed: %s\n", shown(e.what()).c_str());
  }
  return kRefused;
}

namespace {

// Sends one request and reads one response on a stream that is already connected. Being a
// template, it serves the TLS and the plain stream alike. It leaves the connection open, because
// askToReset uses the same stream twice.
template <class Stream>
asio::awaitable<http::response<http::string_body>> exchangeOn(Stream& stream, http::request<http::string_body> req,
                                                              int port) {
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Sets Content-Length from the body, so the body must be complete before this call.
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::use_awaitable);
  // The buffer goes away with the call. That loses nothing, because the next request is sent after
  // this response has been read whole, so no bytes of a later response can be waiting in it.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer with a body above 1 MiB makes the read fail, and the error travels up as an
  // exception.
  parser.body_limit(1024 * 1024);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

// Health first, to learn which hub answers; the reset only when it is the expected one. The failure's text, or
// empty once the hub took the request.
template <class Stream>
asio::awaitable<std::string> askToReset(Stream& stream, int port, std::string expectedId) {
  http::request<http::string_body> health(http::verb::get, "/api/v1/system/health", 11);
  const auto first = co_await exchangeOn(stream, std::move(health), port);
  // With exceptions turned off, a body that is not JSON yields a discarded value. is_object() is
  // false for it, so it takes the same way out as an answer without a hubId.
  const auto answer = nlohmann::json::parse(first.body(), nullptr, false);
  if (!answer.is_object() || !answer.contains("hubId") || !answer["hubId"].is_string())
    co_return "HTTP " + std::to_string(first.result_int()) + ": the health answer names no hub";
  const std::string id = answer["hubId"].template get<std::string>();
  // An empty expectedId, from a folder without a readable hub_id, matches no hub that gives its
  // id, so that hub is left alone too.
  if (id != expectedId)
    co_return "the hub running here is " + id + ", not " + (expectedId.empty() ? "a hub" : expectedId) +
        " of the folder named; nothing was asked of it";
  http::request<http::string_body> reset(http::verb::post, "/api/v1/system/reset", 11);
  reset.set(http::field::content_type, "application/json");
  // The id in the body equals expectedId by now, as the check above has returned otherwise.
  reset.body() = nlohmann::json{{"confirm", id}}.dump();
  const auto second = co_await exchangeOn(stream, std::move(reset), port);
  // 202 is the one status that counts as success; even a 200 is returned as a failure text with
  // its body.
  if (second.result_int() != 202) co_return "HTTP " + std::to_string(second.result_int()) + ": " + second.body();
  co_return std::string();
}

// Connects to the loopback address and runs askToReset over it; the two branches differ in the
// stream type and the TLS handshake. `tls` is held by reference and lives in the frame of
// resetRunningHub, which runs the coroutine.
asio::awaitable<std::string> askHub(asio::ssl::context& tls, bool useTls, int port, std::string expectedId) {
  auto executor = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  std::string failure;
  if (useTls) {
    beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
    // Set once and not renewed, so the 10 seconds cover the connection, the handshake and both
    // exchanges together. When they run out, the pending operation fails and the coroutine ends
    // with an exception.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    co_await beast::get_lowest_layer(stream).async_connect(endpoint, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    failure = co_await askToReset(stream, port, expectedId);
  } else {
    beast::tcp_stream stream(executor);
    stream.expires_after(std::chrono::seconds(10));
    co_await stream.async_connect(endpoint, asio::use_awaitable);
    failure = co_await askToReset(stream, port, expectedId);
  }
  co_return failure;
}

// The id without surrounding blanks, so that it compares equal to the one the hub reports. For "
// ab12\n" the first kept index is 1 and the last 4, giving 4 - 1 + 1 = 4 characters, "ab12". A
// missing file reads as empty text and returns an empty id.
std::string hubIdIn(const fs::path& stateDir) {
  std::ifstream in(stateDir / "keys" / "hub_id", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Drives the coroutine on an io_context of its own in the calling thread, and turns its result,
// its exception or its silence into one optional text.
std::optional<std::string> resetRunningHub(const HubConfig& config, const fs::path& stateDir) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  if (config.tls) {
    // Trust exactly this hub's own (self-signed) certificate.
    boost::system::error_code ec;
    tls.load_verify_file((stateDir / "keys" / "hub.crt").string(), ec);
    if (ec) return "cannot read the hub's certificate: " + ec.message();
    tls.set_verify_mode(asio::ssl::verify_peer);
  }
  std::optional<std::string> outcome;
  // Success and an unfinished run both leave `outcome` empty; this flag tells them apart.
  bool finished = false;
  asio::co_spawn(io, askHub(tls, config.tls, config.port, hubIdIn(stateDir)),
                 [&](std::exception_ptr e, std::string failure) {
                   finished = true;
                   // Network errors and timeouts arrive as exceptions, while a hub that answered
                   // but did not take the request arrives as a text. Both become the outcome.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       outcome = x.what();
                     }
                   } else if (!failure.empty()) {
                     outcome = failure;
                   }
                 });
  // Returns as soon as the coroutine has ended and no work is left. The 30 seconds are an outer
  // bound over the stream's own deadline of 10.
  io.run_for(std::chrono::seconds(30));
  if (!finished) return std::string("the hub did not answer within 30 s");
  return outcome;
}

// First finds out who holds the folder, then refuses, asks the running hub, or wipes the folder in
// this process. The lock is kept until the function returns, so it covers the wipe.
int resetCommand(const HubConfig& config, const fs::path& stateDir) {
  // The folder's own lock says whether a hub holds it; one that does is asked to wipe itself.
  std::error_code ec;
  std::optional<StateLock> lock;
  if (fs::is_directory(stateDir, ec)) lock = StateLock::exclusive(stateDir);
  // Read straight after the attempt to lock, before the calls below can change errno. It is used
  // when the folder exists and the lock was not obtained.
  const int lockErr = errno;
  const StateLock::Holder holder =
      lock || !fs::is_directory(stateDir, ec) ? StateLock::Holder::none : StateLock::holder(stateDir);
  if (holder == StateLock::Holder::backup) {
    std::fprintf(stderr, "NV-KEP-019: a backup of %s is being taken now; run this again once it has finished\n",
                 stateDir.c_str());
    return kRefused;
  }
  // Locking failed though nobody holds the folder, for instance for lack of permission. A folder
  // that does not exist is not refused here and goes on to the code below.
  if (!lock && holder == StateLock::Holder::none && fs::is_directory(stateDir, ec)) {
    std::fprintf(stderr, "NV-KEP-019: cannot lock the state folder: %s (%s)\n", std::strerror(lockErr ? lockErr : EIO),
                 (stateDir / StateLock::kFileName).c_str());
    return kRefused;
  }
  // The running hub does the deleting, so this branch returns without touching the folder.
  if (holder == StateLock::Holder::hub) {
    // Only the hub whose state folder was named is asked.
    auto failure = resetRunningHub(config, stateDir);
    if (failure) {
      std::fprintf(stderr, "The running hub did not take the reset: %s\n", failure->c_str());
      std::fprintf(stderr, "Stop it (sudo systemctl stop nvhub) and run this again.\n");
      return kRefused;
    }
    std::printf("The hub is wiping itself to new and will start again unclaimed.\n");
    std::printf("Scan the code on its screen with Norvalight to set it up.\n");
    return kDone;
  }
  // The starting value for the footage folder: the configured one, or "recordings" in the state
  // folder. A directory stored in the database replaces it below.
  fs::path recordings = config.recordings ? fs::path(*config.recordings) : stateDir / "recordings";
  // Both lists must be read before the wipe, because the database they come from lies in the
  // folder being wiped. Without a database they stay empty.
  std::vector<std::string> cameraKeys, segmentPaths;
  if (fs::exists(stateDir / "nvhub.db", ec)) {
    try {
      auto db = HubDatabase::open(stateDir);
      CameraRepository cameras(*db);
      for (const auto& c : cameras.list()) cameraKeys.push_back(c.id());
      SegmentIndex segments(*db);
      for (const auto& s : segments.all()) segmentPaths.push_back(s.path);
      RecordingRepository settings(*db);
      if (auto dir = settings.directory()) recordings = *dir;
      // Closed before the wipe, so that no open connection is left on files about to be deleted.
      db->close();
    } catch (const std::exception& e) {
      // Without the database it is unknown which recording folders belong to the hub, so the
      // command stops before anything is deleted.
      std::fprintf(stderr, "NV-KEP-019: the database in %s does not open for the reset: %s\n", stateDir.c_str(),
                   e.what());
      return kRefused;
    }
  }
  const FactoryReset reset(stateDir, recordings, hubOwnedRecordingFolders(cameraKeys, segmentPaths));
  const auto failures = reset.wipe();
  if (!failures.empty()) {
    std::string list;
    // Joins the paths with ", " and puts nothing before the first.
    for (const auto& f : failures) list += (list.empty() ? "" : ", ") + f.string();
    std::fprintf(stderr, "These would not delete: %s\n", list.c_str());
    return kRefused;
  }
  std::printf("Wiped %s and the hub's own folders in %s.\n", stateDir.c_str(), recordings.c_str());
  std::printf("Start it again, and it comes up unclaimed:\n  sudo systemctl start nvhub\n");
  return kDone;
}

}  // namespace kep
