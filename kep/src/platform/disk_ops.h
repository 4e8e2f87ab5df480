#pragma once

// The disk actions that need root: formatting, mounting a partition, handing a folder to the hub's user and
// mounting or unmounting a network share. As root the hub runs the tools itself; otherwise it asks the
// root-side helper "disk". Either way: none on success, else one sentence.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/block_use.h"
#include "platform/mount_table.h"

namespace kep {

class DiskOps {
 public:
  // `stateDirectory` none: $NVHUB_STATE_DIR, else /var/lib/nvhub. `asRoot` none: asks runsAsRoot().
  explicit DiskOps(std::optional<std::string> stateDirectory = std::nullopt, std::optional<bool> asRoot = std::nullopt,
                   HostFiles files = {});

  boost::asio::awaitable<std::optional<std::string>> run(std::string action, std::vector<std::string> args) const;

  boost::asio::awaitable<std::optional<std::string>> format(std::string device) const;
  boost::asio::awaitable<std::optional<std::string>> mount(std::string uuid, std::string directory) const;
  boost::asio::awaitable<std::optional<std::string>> own(std::string directory, std::string user) const;
  // `credentials` none: a guest share.
  boost::asio::awaitable<std::optional<std::string>> mountShare(std::optional<std::string> credentials,
                                                                std::string mountpoint, std::string share,
                                                                std::string user) const;
  boost::asio::awaitable<std::optional<std::string>> unmountShare(std::string mountpoint) const;

  const std::string& stateDirectory() const noexcept { return stateDirectory_; }

 private:
  boost::asio::awaitable<std::optional<std::string>> direct(std::string action, std::vector<std::string> args) const;

  std::string stateDirectory_;
  std::optional<bool> asRoot_;
  HostFiles files_;
};

// "/mnt/norvalight-" and the first 16 characters of the UUID without its hyphens.
std::string diskMountDirectory(std::string_view uuid);

// Why formatting `device` must not go ahead, judged from what the kernel says: it lies on the disk the machine
// boots from (also beneath LVM, RAID or encryption), it or one of its partitions is mounted or swap in use, or
// something is built on it (its holders). None when it may.
std::optional<std::string> formatRefusal(const std::string& device, const BlockUse& use);

}  // namespace kep
