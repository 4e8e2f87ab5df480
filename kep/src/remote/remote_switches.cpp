/*
 * Holds the two remote switches as hub settings and carries out what a change of them means for
 * the line. Reads go through setting(), which keeps rows until the database's change mark moves,
 * and isOn() reduces them to a bool. setEnabled and setAnywhere read the old state, store the new
 * one through recordSwitch, then start the line or clear the sessions and hang up. The record of
 * which app keys turned viewing on through the relay lives in one JSON setting, read and rewritten
 * whole.
 */
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "nv_core/logging.h"
#include "remote/remote_service.h"
#include "state/db_time.h"
#include "state/hub_database.h"
#include "state/hub_settings.h"

namespace kep {

namespace {

struct SwitchKeys {
  std::string_view changeLabel, startLabel, value, changedAt, changedBy;
};

SwitchKeys keysOf(RemoteSwitch s) {
  if (s == RemoteSwitch::enabled)
    return {"switch", "the switch", "remote.enabled", "remote.changedAt", "remote.changedBy"};
  return {"turn on from anywhere", "turn on from anywhere", "remote.anywhere", "remote.anywhereChangedAt",
          "remote.anywhereChangedBy"};
}

std::string_view roadLabel(RemoteRoad r) {
  switch (r) {
    case RemoteRoad::relay: return "through the relay";
    case RemoteRoad::hub: return "on the Hub itself";
    case RemoteRoad::browser: return "from a browser";
    case RemoteRoad::lan: break;
  }
  return "over the LAN";
}

// An origin without a control compares unequal to all three words and ends at the last line, as an
// unknown word does.
std::string controlText(const std::optional<std::string>& control) {
  if (control == "settings-switch") return "from the Settings switch";
  if (control == "band") return "from the band";
  if (control == "admin") return "from the admin page";
  return "naming no control";
}

std::string state(bool on) { return on ? "on" : "off"; }

constexpr auto kTurnOnAge = std::chrono::hours(24 * 30);
constexpr std::size_t kMaxTurnOns = 200;

}  // namespace

RemoteSwitchOrigin RemoteSwitchOrigin::withControl(const nlohmann::json& value) const {
  RemoteSwitchOrigin o = *this;
  // The copy's own control goes first, so a number, null or unknown word in `value` leaves none
  // instead of the earlier one. Only the three listed words get through to the log and the stored
  // record.
  o.control.reset();
  if (value.is_string()) {
    const auto& v = value.get_ref<const std::string&>();
    if (v == "settings-switch" || v == "band" || v == "admin") o.control = v;
  }
  return o;
}

std::string RemoteSwitchOrigin::describe() const {
  return "\"" + logSafe(name) + "\" " + std::string(roadLabel(road)) + ", " + controlText(control);
}

// Goes into the changedBy setting, while describe() goes into the log. For a plain name Anna on
// the LAN using the band this gives: Anna, over the LAN, from the band.
std::string RemoteSwitchOrigin::stored() const {
  return blankControls(name) + ", " + std::string(roadLabel(road)) + ", " + controlText(control);
}

// Read for every relayed request and push message: the statement is kept prepared.
std::optional<std::string> RemoteService::setting(std::string_view key) {
  // Every relayed request asks the switches, some twice: what was read is kept until the database may have
  // changed (a change by another process shows at the very next request).
  const ChangeMark mark = db_.changeMark();
  // The mark was taken before the row is read: a change landing in between makes the next call's
  // mark differ and the row is read again. Taken afterwards, it could hide that change and keep
  // the old value.
  if (!settingsMark_ || !(mark == *settingsMark_)) {
    settings_.clear();
    settingsMark_ = mark;
  }
  if (auto it = settings_.find(key); it != settings_.end()) return it->second;
  std::optional<std::string> value;
  {
    auto st = db_.cached("SELECT value FROM hub_settings WHERE key = ?");
    st->bindAll(key);
    if (st->step()) value = st->text(0);
  }
  settings_.emplace(std::string(key), value);
  return value;
}

// A missing row counts as off, and so does any stored text other than "1".
bool RemoteService::isOn(RemoteSwitch s) { return setting(keysOf(s).value) == "1"; }

void RemoteService::recordSwitch(RemoteSwitch s, bool on, const RemoteSwitchOrigin& origin) {
  const SwitchKeys k = keysOf(s);
  const bool was = isOn(s);
  if (was != on)
    nv::coreLog("remote: " + std::string(k.changeLabel) + " turned " + state(on) + " (was " + state(was) +
                "), asked by " + origin.describe());
  else
    nv::coreLog("remote: " + std::string(k.changeLabel) + " already " + state(on) + ", asked " + state(on) +
                " again by " + origin.describe());
  // The value and its record together: a crash between them never leaves a change without its author.
  Transaction tx(db_);
  writeHubSetting(db_, k.value, std::string(on ? "1" : "0"));
  // Asking for the state a switch already has rewrites the value but leaves time and author alone,
  // so the record keeps naming who last really changed it.
  if (was != on) {
    writeHubSetting(db_, k.changedAt, formatDbTime(dbNow()));
    writeHubSetting(db_, k.changedBy, origin.stored());
  }
  tx.commit();
}

// Hangs up after options_.hangUpFallback (5 seconds by default) unless hangUpPending_ has been
// cleared by then. Arming again cancels the earlier wait, so the delay counts from the latest
// call.
void RemoteService::armHangUpFallback(std::string reason) {
  hangUpPending_ = true;
  if (hangUpFallbackTimer_) hangUpFallbackTimer_->cancel();
  hangUpFallbackTimer_ = std::make_unique<boost::asio::steady_timer>(io_, options_.hangUpFallback);
  hangUpFallbackTimer_->async_wait([this, alive = alive_, reason](boost::system::error_code ec) {
    // The order matters: `alive` is a copy held by the handler and can be read without the
    // service, while hangUpPending_ is a member and may be touched only once `alive` is true. A
    // cancelled wait arrives here with an error.
    if (ec || !*alive || !hangUpPending_) return;
    hangUpPending_ = false;
    boost::asio::co_spawn(io_, hangUpThenRedial(reason), boost::asio::detached);
  });
}

boost::asio::awaitable<void> RemoteService::setEnabled(bool on, const RemoteSwitchOrigin& origin, bool relayed) {
  // Read before recordSwitch overwrites it; afterwards it would equal `on`, and turning off would
  // look like no change.
  const bool was = isOn(RemoteSwitch::enabled);
  recordSwitch(RemoteSwitch::enabled, on, origin);
  if (on) {
    co_await start();
    co_return;
  }
  if (!was) co_return;
  clearSessions();
  // A request that came through the relay is answered over the very line being closed, so the
  // hang-up is left to the timer. From any other road, or with no line, it happens at once.
  if (!relayed || !line_) {
    co_await hangUpThenRedial("the switch was turned off");
    co_return;
  }
  armHangUpFallback("the switch was turned off through the relay");
}

boost::asio::awaitable<void> RemoteService::setAnywhere(bool on, const RemoteSwitchOrigin& origin, bool relayed) {
  const bool was = isOn(RemoteSwitch::anywhere);
  recordSwitch(RemoteSwitch::anywhere, on, origin);
  if (on) {
    co_await start();
    co_return;
  }
  // The line serves either switch: while viewing is still on, turning this one off must leave line
  // and sessions alone.
  if (!was || isOn(RemoteSwitch::enabled)) co_return;
  clearSessions();
  if (!relayed || !line_) {
    co_await hangUpThenRedial("turn on from anywhere was turned off");
    co_return;
  }
  armHangUpFallback("turn on from anywhere was turned off");
}

RelayJson RemoteService::statusFor(bool admin, bool relayed) {
  RelayJson j = RelayJson::object();
  j["enabled"] = isOn(RemoteSwitch::enabled);
  // An admin at home may turn viewing on whenever a relay is configured; the same admin coming
  // through the relay also needs "anywhere" to be on.
  j["mayTurnOn"] = admin && !(relayed && !isOn(RemoteSwitch::anywhere)) && !relayUrl_.empty();
  return j;
}

std::map<std::string, std::string> RemoteService::relayTurnOns() {
  std::map<std::string, std::string> out;
  auto text = setting("remote.relayTurnOns");
  if (!text) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  // Entries whose time does not parse are left out here, which lets rememberTurnOn dereference the
  // parsed time unchecked.
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->is_string() && parseDbTime(it->get<std::string>())) out[it.key()] = it->get<std::string>();
  return out;
}

void RemoteService::rememberTurnOn(const std::string& connection) {
  auto fp = appKeyByConnection_.find(connection);
  if (fp == appKeyByConnection_.end()) return;
  const auto now = dbNow();
  std::vector<std::pair<UtcTime, std::string>> records;
  for (const auto& [key, at] : relayTurnOns()) {
    auto t = parseDbTime(at);
    // This key's earlier record is dropped because a new one is added below, so a key appears
    // once. Records older than 30 days go too.
    if (key != fp->second && now - *t <= kTurnOnAge) records.emplace_back(*t, key);
  }
  records.emplace_back(now, fp->second);
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Newest come first, so the cut takes the oldest: 200 recent records of other keys plus this one
  // make 201, and the oldest is lost.
  if (records.size() > kMaxTurnOns) records.resize(kMaxTurnOns);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [at, key] : records) j[key] = formatDbTime(at);
  writeHubSetting(db_, "remote.relayTurnOns", j.dump());
}

bool RemoteService::turnedOnBefore(const std::string& connection) {
  auto fp = appKeyByConnection_.find(connection);
  if (fp == appKeyByConnection_.end()) return false;
  return relayTurnOns().contains(fp->second);
}

void RemoteService::logSwitchesAtStart() {
  for (RemoteSwitch s : {RemoteSwitch::enabled, RemoteSwitch::anywhere}) {
    const SwitchKeys k = keysOf(s);
    const bool on = isOn(s);
    const auto at = setting(k.changedAt);
    const auto by = setting(k.changedBy);
    const bool record = at || by;
    // The first switch is reported at every start; this one stays out of the log while it is off
    // and was never changed.
    if (s == RemoteSwitch::anywhere && !on && !record) continue;
    const std::string head = "remote: at start " + std::string(k.startLabel) + " is " + state(on);
    if (record)
      nv::coreLog(head + ", last changed " + at.value_or("at a time not recorded") + " by " +
                  logSafe(by.value_or("nobody recorded")));
    else
      nv::coreLog(head + ", and no change of it is on record");
  }
}

bool noteSwitchesRestored(HubDatabase& db, std::chrono::system_clock::time_point at, const std::string& by) {
  bool enabled = false;
  for (RemoteSwitch s : {RemoteSwitch::enabled, RemoteSwitch::anywhere}) {
    const SwitchKeys k = keysOf(s);
    std::optional<std::string> value;
    try {
      value = readHubSetting(db, k.value);
    } catch (const std::exception&) {
      // A settings read that throws is answered as off, and no further switch is stamped.
      return false;
    }
    // A switch without a stored value gets no stamp either.
    if (!value) continue;
    if (s == RemoteSwitch::enabled) enabled = *value == "1";
    Transaction tx(db);
    writeHubSetting(db, k.changedAt, formatDbTime(std::chrono::time_point_cast<std::chrono::microseconds>(at)));
    writeHubSetting(db, k.changedBy, by);
    tx.commit();
  }
  return enabled;
}

}  // namespace kep
