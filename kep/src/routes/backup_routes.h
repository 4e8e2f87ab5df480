#pragma once
// GET /api/v1/system/backup: the backup archive as a download, produced while it is sent.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.h"

namespace kep {

boost::asio::awaitable<Response> backupDownload(Request& req, std::string stateDir);

}  // namespace kep
