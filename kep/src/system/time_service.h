#pragma once

// How the machine keeps its clock, and changes to its zone or time source. The hub changes no system setting
// itself: it writes a one-line request into its state folder and, only when it runs as root, runs the root-side
// apply script; otherwise a root-side service picks the request up. Nothing is kept in memory: every answer is
// read afresh from the system and the two files.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kep {

// Where the service looks and what it runs; the defaults are the installed paths. Tests give their own.
struct TimeServicePaths {
  std::string zoneFolder = "/usr/share/zoneinfo";
  std::string chronyDropIn = "/etc/chrony/conf.d/norvalight.conf";
  std::string timesyncdDropIn = "/etc/systemd/timesyncd.conf.d/norvalight.conf";
  std::string applyScript = "/usr/local/lib/norvalight-hub/apply-time.sh";
  std::string timedatectl = "timedatectl";  // looked up on the search path
  std::string etcTimezone = "/etc/timezone";
  std::string localtimeLink = "/etc/localtime";
  std::vector<std::string> chronyPrograms = {"/usr/sbin/chronyd", "/usr/bin/chronyd", "/usr/sbin/chronyc"};
  std::string idProgram = "id";
  std::chrono::milliseconds toolLimit{std::chrono::seconds(10)};    // timedatectl and id
  std::chrono::milliseconds applyLimit{std::chrono::seconds(120)};  // the apply script
};

class TimeService {
 public:
  using Json = nlohmann::ordered_json;
  // The kind of container the hub runs in, or none on a host of its own.
  using ContainerKind = std::function<std::optional<std::string>()>;

  TimeService(std::string stateDirectory, ContainerKind containerKind, TimeServicePaths paths = {});

  // The status object, keys in their fixed order.
  boost::asio::awaitable<Json> status() const;
  // Result objects: {ok false, error} for a refusal; {ok true, state "applied" or "requested", then the status}.
  boost::asio::awaitable<Json> setSource(std::string mode, std::optional<std::string> server) const;
  boost::asio::awaitable<Json> setTimezone(std::string zone) const;
  boost::asio::awaitable<Json> request(std::string line) const;

  // Every zone name the machine offers, sorted.
  std::vector<std::string> listTimeZones() const;
  // The time source as the drop-ins show it.
  Json sourceFromDropIns() const;
  bool canNts() const;

  std::string requestPath() const;  // <state>/time-request
  std::string resultPath() const;   // <state>/time-result

 private:
  std::string stateDirectory_;
  ContainerKind containerKind_;
  TimeServicePaths paths_;
};

// Letters, digits, dots, colons, hyphens and square brackets, 1 to 253 of them.
bool validTimeServer(std::string_view server);
// A letter, then letters, digits, "_", "+" and "-", in up to three parts joined by single slashes.
bool validZoneName(std::string_view zone);
// Lines of KEY=VALUE, both trimmed; a line without "=" or starting with one is skipped; later keys win.
std::vector<std::pair<std::string, std::string>> parseKeyValues(std::string_view text);
// The first line of the file, trimmed, that is not empty and does not start with "#"; none when unreadable.
std::optional<std::string> firstSettingLine(const std::string& path);

// The container the hub runs in: /run/systemd/container, /.dockerenv, /run/.containerenv, the first process's
// `container` variable, then the hub's own; none on a host of its own. A file that cannot be read counts as empty.
std::optional<std::string> hostContainerKind();

inline constexpr std::string_view kNtsHint =
    "NTS needs chrony on this box (apt install chrony); systemd-timesyncd speaks plain NTP only";

}  // namespace kep
