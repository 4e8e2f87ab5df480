#pragma once
// What the disk and share routes of the storage router share: their collaborators and the folder rule.

#include <memory>

#include "routes/storage_routes.h"
#include "platform/disk_ops.h"

namespace kep {

struct StorageContext {
  StorageApiDeps deps;
  DiskOps ops;
  std::string hubUser;

  StorageContext(StorageApiDeps d, DiskOps o, std::string user)
      : deps(std::move(d)), ops(std::move(o)), hubUser(std::move(user)) {}

  std::string currentDirectory() const { return deps.currentDirectory ? deps.currentDirectory() : std::string(); }
  std::optional<std::string> hubId() const { return deps.hubId ? deps.hubId() : std::nullopt; }
  std::string hostname() const { return deps.hostname ? deps.hostname() : std::string(); }
  std::optional<std::string> container() const { return containerKind(deps.files); }
  // storageRouter.shareFolder
  ShareFolder shareFolder() const;
};

// The share routes: GET /shares, POST /shares/use, GET /shares/host-script, DELETE /shares/current.
void addShareRoutes(Router& router, std::shared_ptr<StorageContext> context);

}  // namespace kep
