// The share routes of the storage router.

#include "api/storage_api_detail.h"

namespace kep {

void addShareRoutes(Router&, std::shared_ptr<StorageContext>) {}

}  // namespace kep
