#pragma once
// The host behind the host-disk setup, and its Proxmox VE implementation: finding this hub's container by its
// MAC address, the disks and storages on offer, preparing a fresh disk, attaching the recordings volume and
// restarting the container. Every failure reaches the setup as one HostRefusal sentence.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_storage/proxmox/proxmox_facts.h"

namespace kep {

class HostRefusal : public std::runtime_error {
 public:
  HostRefusal(const std::string& message, int status = 0) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct HostSelf {
  std::string node;
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::vector<ProxmoxMountPoint> mounts;
  PveJson config = PveJson::object();
  std::optional<bool> unprivileged;
  std::optional<std::string> certificateNode;
  // The first mount point whose target is /mnt/recordings.
  std::optional<ProxmoxMountPoint> recordings() const;
  PveJson toJson() const;
};

struct HostChoices {
  std::vector<ProxmoxDisk> disks;
  std::vector<ProxmoxStorage> storages;
  std::optional<std::string> disksUnknown;
  std::optional<std::string> storagesUnknown;
  PveJson toJson() const;
};

struct HostPrepared {
  std::string storage;
  std::optional<std::int64_t> availBytes;
};

struct HostAttached {
  std::string key;
  std::string volume;
  bool live = false;
  std::optional<ProxmoxMountPoint> replaced;
  std::vector<std::string> otherPending;
};

struct ProxmoxPrivilege {
  std::string privilege, path, why;
  std::optional<std::string> note;
  PveJson toJson() const;
};
const std::vector<ProxmoxPrivilege>& proxmoxPrivileges();

using SayLine = std::function<void(const std::string&)>;

class HostStorageAdapter {
 public:
  virtual ~HostStorageAdapter() = default;
  virtual std::string hostLabel() const = 0;
  virtual boost::asio::awaitable<HostSelf> findSelf(std::set<std::string> ownMacs) = 0;
  // Never throws a refusal: a list that could not be read is empty, with the reason beside it.
  virtual boost::asio::awaitable<HostChoices> choices(const HostSelf& self) = 0;
  virtual boost::asio::awaitable<HostPrepared> prepareDisk(const HostSelf& self, std::string devpath, SayLine say) = 0;
  virtual boost::asio::awaitable<HostAttached> attach(const HostSelf& self, SayLine say, std::int64_t sizeGiB,
                                                      std::string storage) = 0;
  virtual boost::asio::awaitable<void> restart(const HostSelf& self) = 0;
  virtual void close() = 0;
};

class ProxmoxStorageAdapter : public HostStorageAdapter {
 public:
  ProxmoxStorageAdapter(std::unique_ptr<ProxmoxClient> client, PveJson version, std::string fingerprint);
  ~ProxmoxStorageAdapter() override;
  std::string hostLabel() const override;
  boost::asio::awaitable<HostSelf> findSelf(std::set<std::string> ownMacs) override;
  boost::asio::awaitable<HostChoices> choices(const HostSelf& self) override;
  boost::asio::awaitable<HostPrepared> prepareDisk(const HostSelf& self, std::string devpath, SayLine say) override;
  boost::asio::awaitable<HostAttached> attach(const HostSelf& self, SayLine say, std::int64_t sizeGiB,
                                              std::string storage) override;
  boost::asio::awaitable<void> restart(const HostSelf& self) override;
  void close() override;

 private:
  boost::asio::awaitable<HostSelf> findSelfNow(std::set<std::string> ownMacs);
  boost::asio::awaitable<HostPrepared> prepareNow(HostSelf self, std::string devpath, SayLine say);
  boost::asio::awaitable<HostAttached> attachNow(HostSelf self, SayLine say, std::int64_t sizeGiB, std::string storage);
  boost::asio::awaitable<void> restartNow(HostSelf self);
  boost::asio::awaitable<std::vector<ProxmoxDisk>> readDisks(const HostSelf& self);
  boost::asio::awaitable<PveJson> readStorageAnswer(const HostSelf& self);
  boost::asio::awaitable<void> follow(std::string node, PveJson answer, std::string label);

  std::unique_ptr<ProxmoxClient> client_;
  PveJson version_;
  std::string fingerprint_;
};

// Signs in and opens the adapter; throws HostRefusal.
boost::asio::awaitable<std::unique_ptr<HostStorageAdapter>> connectProxmox(ProxmoxAddress address,
                                                                           std::string fingerprint,
                                                                           ProxmoxCredentials credentials,
                                                                           ProxmoxClientTiming timing = {});

// This machine's MAC addresses, lower-case with colons; the loopback and all-zero addresses are left out.
std::set<std::string> readOwnMacs(const std::string& root = "/sys/class/net");
// A MAC address as the host or the kernel writes it, normalised; none when it is not one or all zero.
std::optional<std::string> normalisedMac(std::string_view text);

}  // namespace kep
