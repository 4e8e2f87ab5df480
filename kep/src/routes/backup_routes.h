#pragma once
// GET /api/v1/system/backup: the backup archive as a download, produced while it is sent.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/router.h"
#include "http/http_types.h"

namespace kep {

boost::asio::awaitable<Response> backupDownload(Request& req, std::string stateDir);

// GET /api/v1/system/backup over the state folder.
void addBackupRoute(Router& router, std::string stateDir);

}  // namespace kep
