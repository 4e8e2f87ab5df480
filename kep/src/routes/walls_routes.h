#pragma once
// The walls routes under /api/v1/walls, and the TV-language routes of the system frame.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/router.h"

namespace kep {

class WallRepository;
class TvLanguage;

struct WallsApiDeps {
  WallRepository* walls = nullptr;
  std::function<std::vector<std::pair<std::string, std::string>>()> outputModes;
  // The refresh of the renderer, then the "walls" push message.
  std::function<boost::asio::awaitable<void>()> wallsApplied;
  std::function<boost::asio::awaitable<void>()> restartRenderer;
  std::function<std::vector<std::string>()> connectedOutputs;
  std::function<bool()> rendering;
  // The host's display capability: its state name and reason.
  std::function<std::pair<std::string, std::string>()> display;
};

GroupHandler wallsRouter(WallsApiDeps deps);

struct TvLanguageApiDeps {
  TvLanguage* language = nullptr;
  // A device that exists, is not revoked and has not expired.
  std::function<bool(const std::string& deviceId)> stillPaired;
};

Handler tvLanguageGetRoute(TvLanguageApiDeps deps);
Handler tvLanguagePutRoute(TvLanguageApiDeps deps);

// GET and PUT /api/v1/system/tv-language.
void addTvLanguageRoutes(Router& router, const TvLanguageApiDeps& deps);
// The group at /api/v1/walls.
void addWallsRoutes(Router& router, WallsApiDeps deps);

}  // namespace kep
