#pragma once
// The host-disk setup of a hub in a Proxmox LXC container: fetch and confirm the host's certificate, sign in with
// credentials held only in memory, find this hub's container, offer disks and storages, and after a typed
// confirmation prepare the disk or use the storage, attach the volume at /mnt/recordings and move recording
// onto it, restarting the container when the change cannot apply live.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host_storage/proxmox/host_disk_marker.h"
#include "host_storage/proxmox/proxmox_adapter.h"

namespace kep {

struct HostDiskReply {
  PveJson body;
  int status = 200;
};

struct HostDiskSetupOptions {
  std::string stateDirectory;
  HostAdoptMount adoptMount;
  // The kind of container the hub runs in ("lxc", ...), or none.
  std::function<std::optional<std::string>()> containerKind;
  std::chrono::milliseconds idleLimit{900'000};
  ProxmoxClientTiming timing;
  std::function<boost::asio::awaitable<std::string>(std::string, int)> fetchFingerprint;
  std::function<boost::asio::awaitable<std::unique_ptr<HostStorageAdapter>>(ProxmoxAddress, std::string,
                                                                            ProxmoxCredentials)>
      connect;
  std::function<std::set<std::string>()> ownMacs;
  std::function<bool(const std::string&)> mountedAt;
  std::function<HostDiskMarker::Time()> now;
};

class HostDiskSetup {
 public:
  // Options left empty take the real ones: the certificate fetch, connectProxmox, /sys/class/net, the mount table.
  HostDiskSetup(boost::asio::any_io_executor executor, HostDiskSetupOptions options);
  ~HostDiskSetup();

  HostDiskReply status();
  boost::asio::awaitable<HostDiskReply> probe(std::string address);
  boost::asio::awaitable<HostDiskReply> connect(std::string fingerprint, std::string password, std::string secret,
                                                std::string tokenId, std::string username);
  HostDiskReply plan(std::string disk, std::string storage);
  HostDiskReply apply(std::string confirm);
  boost::asio::awaitable<HostDiskReply> keep();
  HostDiskReply cancel();

  const std::string& phase() const { return phase_; }

 private:
  struct Step {
    std::string step, status;
    std::optional<std::string> message;
    std::vector<std::string> lines;
    PveJson toJson() const;
  };

  bool busy() const { return phase_ == "working" || phase_ == "restarting"; }
  PveJson state();
  HostDiskReply reply(int status = 200);
  HostDiskReply refuse(int status, std::string text);
  void touch();
  void expireIfIdle();
  void dropAdapter();
  void reset(bool deleteMarker);
  void finish(std::string phase, std::string text);
  void begin(std::string name);
  void say(const std::string& line);
  boost::asio::awaitable<void> run(std::shared_ptr<HostStorageAdapter> adapter, HostSelf self, PveJson plan);
  boost::asio::awaitable<void> runSteps(std::shared_ptr<HostStorageAdapter> adapter, HostSelf self, PveJson plan);

  boost::asio::any_io_executor executor_;
  HostDiskSetupOptions options_;
  std::string phase_ = "idle";
  std::optional<ProxmoxAddress> address_;
  std::optional<std::string> fingerprint_;
  std::shared_ptr<HostStorageAdapter> adapter_;
  std::optional<HostSelf> self_;
  std::optional<HostChoices> choices_;
  std::optional<PveJson> plan_;
  std::optional<std::string> message_;
  std::vector<Step> steps_;
  std::chrono::steady_clock::time_point lastTouched_{};
  std::unique_ptr<boost::asio::steady_timer> idleTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// 900 s, 1200 s and 2 s; NVHUB_TEST_HOST_DISK_IDLE_S and NVHUB_TEST_PROXMOX_TASK_S, seams for tests, can only
// shorten the idle limit and the task deadline.
void shortenHostDiskLimitsForTests(HostDiskSetupOptions& options);

}  // namespace kep
