#include "footage/gap_log.h"

#include "state/hub_database.h"

namespace kep {

GapLog::GapLog(HubDatabase& db) : db_(db) {}
bool GapLog::open(std::string_view, std::string_view, UtcTime) { return false; }
bool GapLog::close(std::string_view, std::optional<std::string_view>, UtcTime) { return false; }
void GapLog::closeAll(UtcTime) {}
std::vector<OpenGap> GapLog::openGaps() { return {}; }
void GapLog::addClosed(std::string_view, UtcTime, UtcTime, std::string_view) {}
std::vector<nlohmann::ordered_json> GapLog::window(std::string_view, UtcTime, UtcTime, UtcTime) { return {}; }

}  // namespace kep
