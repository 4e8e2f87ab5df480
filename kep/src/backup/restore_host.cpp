#include "backup/restore_host.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/host_platform.h"
#include "platform/process.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view t) {
  const auto first = t.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1));
}

std::optional<long> parentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

std::optional<ProcessResult> run(const std::string& program, const std::vector<std::string>& args) {
  try {
    RunOptions o;
    o.timeout = std::chrono::seconds(10);
    return runProcessSync(program, args, o);
  } catch (const ProcessError&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<long> selfAndAncestors() {
  std::vector<long> out{static_cast<long>(::getpid())};
  while (out.size() < 64) {
    auto parent = parentOf(out.back());
    if (!parent || *parent <= 0) break;
    out.push_back(*parent);
  }
  return out;
}

SystemRestoreHost::SystemRestoreHost(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {}

bool SystemRestoreHost::isHubRunning() {
  auto manager = run("systemctl", {"is-active", "--quiet", service_});
  if (manager && manager->exitCode == 0) return true;
  auto listed = run("pgrep", {"-f", "(^|/)" + service_ + "( |$)"});
  if (!listed) return false;
  const auto mine = selfAndAncestors();
  std::istringstream lines(listed->out);
  for (std::string line; std::getline(lines, line);) {
    const std::string t = trimmed(line);
    long pid = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    if (ec != std::errc() || end != t.data() + t.size()) continue;
    if (std::find(mine.begin(), mine.end(), pid) == mine.end()) return true;
  }
  return false;
}

void SystemRestoreHost::giveToHubUser(const fs::path& stateDir, const std::vector<fs::path>& paths) {
  if (paths.empty() || !runsAsRoot()) return;
  std::string owner;
  if (std::find(paths.begin(), paths.end(), stateDir) != paths.end()) {
    auto uid = run("id", {"-u", user_});
    if (!uid || uid->exitCode != 0) return;
    auto gid = run("id", {"-g", user_});
    owner = trimmed(uid->out) + ":" + (gid && gid->exitCode == 0 ? trimmed(gid->out) : trimmed(uid->out));
  } else {
    auto st = run("stat", {"-c", "%u:%g", stateDir.string()});
    if (!st || st->exitCode != 0) st = run("stat", {"-f", "%u:%g", stateDir.string()});
    if (!st || st->exitCode != 0) return;
    owner = trimmed(st->out);
  }
  std::vector<std::string> args{"-h", "--", owner};
  for (const auto& p : paths) args.push_back(p.string());
  auto chown = run("chown", args);
  if (!chown || chown->exitCode != 0)
    throw fs::filesystem_error("could not give the restored files to " + owner + ": " +
                                   (chown ? trimmed(chown->err) : std::string("chown did not run")),
                               stateDir, std::make_error_code(std::errc::operation_not_permitted));
}

}  // namespace kep
