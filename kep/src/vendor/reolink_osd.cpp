// The Reolink client's device information and on-screen name, including the families that show the device name.

#include "vendor/reolink_detail.h"
#include "vendor/vendor_clients.h"

namespace kep {

namespace asio = boost::asio;
using namespace reolink;  // NOLINT: the client's own JSON helpers

// ---- device information ----

asio::awaitable<std::optional<VendorDeviceInfo>> ReolinkControlClient::readDeviceInfoOn(Call& call) {
  OJson list = OJson::array();
  list.push_back({{"cmd", "GetDevInfo"}, {"action", 0}, {"param", OJson::object()}});
  const OJson value = co_await command("GetDevInfo", list, call);
  const OJson* info = member(value, "DevInfo");
  // None here means the answer held no DevInfo object at all; an object that merely lacks some
  // fields still gives a result.
  if (!info) co_return std::nullopt;
  VendorDeviceInfo out;
  out.model = deviceInfoText(member(*info, "model"));
  out.firmware = deviceInfoText(member(*info, "firmVer"));
  out.hardware = deviceInfoText(member(*info, "hardVer"));
  out.serial = deviceInfoText(member(*info, "serial"));
  // The count stays empty when channelNum does not read as a number, and deviceNameLabel takes an
  // empty count as not single-channel.
  if (auto n = intOf(member(*info, "channelNum"))) out.channelCount = static_cast<int>(*n);
  co_return out;
}

asio::awaitable<std::optional<VendorDeviceInfo>> ReolinkControlClient::readDeviceInfo() {
  // This opens a Call of its own. An operation already under way uses readDeviceInfoOn with its
  // own Call instead, so that all its commands belong to one generation.
  Call call = begin();
  co_return co_await readDeviceInfoOn(call);
}

// ---- the on-screen name ----

asio::awaitable<std::optional<ReolinkControlClient::OsdPair>> ReolinkControlClient::readOsd(Call& call) {
  OJson list = OJson::array();
  list.push_back({{"cmd", "GetOsd"}, {"action", 1}, {"param", {{"channel", channel_}}}});
  std::optional<OJson> entry;
  std::exception_ptr failed;
  try {
    // The whole entry is fetched rather than its value alone, because the factory settings sit
    // beside the value under initial.Osd.
    entry = co_await commandEntry("GetOsd", list, call);
  } catch (const VendorControlRefused& r) {
    // A refusal that looks like a missing feature leaves entry empty and ends as none. Any other
    // refusal is kept and rethrown below, and exceptions of other types pass straight through.
    if (!looksUnsupported(r)) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  if (!entry) co_return std::nullopt;
  const OJson* now = member(*entry, "value.Osd");
  if (!now) co_return std::nullopt;
  OsdPair pair;
  pair.now = *now;
  if (const OJson* factory = member(*entry, "initial.Osd")) pair.factory = *factory;
  co_return pair;
}

// Decides which of two naming forms the camera uses. A returned label means the name lives in the
// device name and the channel name should hold this factory label; none means the channel name
// itself carries the text. The factory label is matched, not the current one, since the current
// one may have been changed by a write.
asio::awaitable<std::optional<std::string>> ReolinkControlClient::deviceNameLabel(const std::optional<OJson>& factory,
                                                                                  Call& call) {
  const auto* deviceName = profile::at(profile_, "osd_name.device_name");
  // The set body is required even when only reading, so both directions choose the same form.
  // writeOsdName also relies on this check when it dereferences that body.
  if (!deviceName || !profile::at(profile_, "osd_name.device_name.set_body")) co_return std::nullopt;
  const auto pattern = profile::asText(profile_, "osd_name.device_name.applies_when_factory_channel_name_matches");
  const std::optional<std::string> label = factory ? textOf(member(*factory, "osdChannel.name")) : std::nullopt;
  if (pattern && label && patternFinds(*pattern, *label)) {
    const auto deviceLine = [&] {
      nv::coreLog("osd reolink: the device name form (factory label \"" + *label + "\")");
    };
    // Only an explicit true makes the channel count matter; an absent or false setting accepts the
    // label without asking the camera for its device information.
    if (profile::boolean(profile_, "osd_name.device_name.single_channel_only") != std::optional<bool>(true)) {
      deviceLine();
      co_return label;
    }
    std::optional<int> count;
    std::optional<std::string> refusal;
    try {
      const auto info = co_await readDeviceInfoOn(call);
      if (info) count = info->channelCount;
    } catch (const VendorControlRefused& r) {
      // A refusal is not fatal here: count stays empty, the comparison with 1 fails, and the
      // channel label form is chosen.
      refusal = r.message();
    }
    if (refusal) nv::coreLog("osd reolink: channel count not given (" + *refusal + ")");
    if (count == 1) {
      deviceLine();
      co_return label;
    }
    nv::coreLog("osd reolink: the channel label form (" + (count ? std::to_string(*count) : std::string("unknown")) +
                " channels share the device name)");
    co_return std::nullopt;
  }
  nv::coreLog("osd reolink: the channel label form (factory label " + (label ? "\"" + *label + "\"" : "not reported") +
              ")");
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> ReolinkControlClient::readDeviceName(Call& call) {
  const auto* readBody = profile::at(profile_, "osd_name.device_name.read_body");
  if (!readBody) co_return std::nullopt;
  // CHANNEL goes in as a JSON number, not text, because the template keeps the type of the value
  // it inserts.
  const OJson list = fillJsonTemplate(toOrdered(*readBody), {{"CHANNEL", OJson(channel_)}});
  if (!list.is_array()) co_return std::nullopt;
  std::optional<OJson> value;
  std::exception_ptr failed;
  try {
    value = co_await command("GetDevName", list, call);
  } catch (const VendorControlRefused& r) {
    if (!looksUnsupported(r)) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  if (!value) co_return std::nullopt;
  co_return textOf(member(*value, "DevName.name"));
}

asio::awaitable<std::optional<OsdNameState>> ReolinkControlClient::readOsdName() {
  // One Call spans every command of the read, so a close that comes between two of them is
  // noticed.
  Call call = begin();
  if (!profile::at(profile_, "osd_name")) co_return std::nullopt;
  const auto osd = co_await readOsd(call);
  if (!osd) co_return std::nullopt;
  const OJson* channel = member(osd->now, "osdChannel");
  const auto name = channel ? textOf(member(*channel, "name")) : std::nullopt;
  if (!name) co_return std::nullopt;
  std::string shown = *name;
  const auto label = co_await deviceNameLabel(osd->factory, call);
  if (label) {
    const auto device = co_await readDeviceName(call);
    // With factory label "CAM" and device name "Porch", a channel name "CAM" shows as "Porch",
    // while "Yard" shows as "Porch-Yard". If the device name cannot be read, the channel name
    // stands alone.
    if (device) shown = *name == *label ? *device : *device + "-" + *name;
  }
  std::optional<std::string> timePos;
  if (const OJson* t = member(osd->now, "osdTime")) {
    // A timestamp that is switched off frees its corner. A missing enable value counts as on, so
    // the corner stays reserved.
    if (intOf(member(*t, "enable")) != std::optional<long long>(0)) timePos = textOf(member(*t, "pos"));
  }
  OsdNameState state;
  state.text = shown;
  const auto channelPos = textOf(member(*channel, "pos"));
  for (const auto corner :
       {nv::OsdCorner::topLeft, nv::OsdCorner::topRight, nv::OsdCorner::bottomLeft, nv::OsdCorner::bottomRight}) {
    const auto value = profile::asText(profile_, "osd_name.positions." + std::string(positionKey(corner)));
    // Corners the profile has no word for are left out, as is the one the timestamp occupies. An
    // empty timePos excludes nothing, since value is known to be set.
    if (!value || value == timePos) continue;
    state.corners.push_back(corner);
    // When the name sits at a place that is not offered, corner stays empty although corners may
    // still list choices.
    if (!state.corner && channelPos == value) state.corner = corner;
  }
  co_return state;
}

asio::awaitable<void> ReolinkControlClient::writeOsdName(std::string text, std::optional<nv::OsdCorner> corner) {
  Call call = begin();
  const auto* setBody = profile::at(profile_, "osd_name.set_body");
  if (!setBody)
    throw VendorControlRefused("SetOsd",
                               "the profile carries no OSD body for this family; see data/vendor-controls.json");
  // The current overlay is read before any write because SetOsd sends the timestamp block along
  // with the name, and that block must go back as the camera gave it.
  const auto osd = co_await readOsd(call);
  const OJson* osdTime = osd ? member(osd->now, "osdTime") : nullptr;
  if (!osd || !osdTime)
    throw VendorControlRefused("SetOsd",
                               "the camera did not return its current overlay configuration, and writing without it "
                               "could move or disable the timestamp");
  std::optional<std::string> position;
  // A corner without a word in the profile falls back to the name's current position; the write is
  // refused only when that is unknown too.
  if (corner) position = profile::asText(profile_, "osd_name.positions." + std::string(positionKey(*corner)));
  if (!position) position = textOf(member(osd->now, "osdChannel.pos"));
  if (!position)
    throw VendorControlRefused("SetOsd",
                               "no position to write: the corner is not in the profile vocabulary and the camera did "
                               "not report its current one");
  const OJson timeAsRead = *osdTime;
  const auto label = co_await deviceNameLabel(osd->factory, call);
  if (label) {
    const auto* deviceBody = profile::at(profile_, "osd_name.device_name.set_body");
    OJson list = OJson::array();
    list.push_back(
        {{"cmd", "SetDevName"},
         {"param", fillJsonTemplate(toOrdered(*deviceBody), {{"CHANNEL", OJson(channel_)}, {"NAME", OJson(text)}})}});
    // This goes first: if the camera refuses the device name, the exception ends the operation and
    // SetOsd is not sent.
    co_await command("SetDevName", list, call);
  }
  OJson list = OJson::array();
  // In the device name form the channel name is set to the factory label, not to text. Writing
  // "Porch" with label "CAM" stores "CAM" here, so readOsdName finds the two equal and shows just
  // "Porch".
  list.push_back({{"cmd", "SetOsd"},
                  {"param", fillJsonTemplate(toOrdered(*setBody), {{"CHANNEL", OJson(channel_)},
                                                                   {"NAME", OJson(label ? *label : text)},
                                                                   {"POSITION", OJson(*position)},
                                                                   {"OSD_TIME", timeAsRead}})}});
  co_await command("SetOsd", list, call);
}

}  // namespace kep
