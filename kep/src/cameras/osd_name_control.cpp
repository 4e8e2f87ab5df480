/*
 * Writes, reads and removes the name shown in a camera's picture. A read or write asks the vendor
 * client first and turns to ONVIF when there is none, its first read fails or it reports no name
 * display. Both ways end in the same types: a write gives the corner reached or an error reply, a
 * read gives a status built from either kind of state. A vendor client is borrowed per call and
 * closed again, and the control keeps nothing between calls but its two sets of functions.
 */
#include "cameras/osd_name_control.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "nv_core/logging.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;
using nv::Camera;
using nv::OsdCorner;
using nv::OsdPosition;
using Json = nlohmann::ordered_json;

namespace {

constexpr OsdCorner kCorners[] = {OsdCorner::topLeft, OsdCorner::topRight, OsdCorner::bottomLeft,
                                  OsdCorner::bottomRight};

std::string cornerName(OsdCorner c) { return std::string(nv::wireName(c)); }

bool holds(const std::vector<OsdCorner>& set, OsdCorner c) { return std::find(set.begin(), set.end(), c) != set.end(); }

// Walks the fixed list rather than the input, so duplicates collapse: {bottomRight, topLeft,
// topLeft} gives {topLeft, bottomRight}.
std::vector<OsdCorner> inCornerOrder(const std::vector<OsdCorner>& set) {
  std::vector<OsdCorner> out;
  for (const auto c : kCorners)
    if (holds(set, c)) out.push_back(c);
  return out;
}

std::string lower(std::string_view s) { return nv::text::lower(s); }

// The end of the first `n` code points of UTF-8 text; a broken sequence counts its bytes one by one.
std::size_t codePointPrefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray
    // continuation byte such as 0x82 fits no pattern and counts as 1.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, which also keeps the loop
    // below inside the text.
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    i += len;
  }
  return i;
}

std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const std::size_t next = codePointPrefix(s.substr(i), 1);
    i += next;
  }
  return count;
}

// Masks the whole text before taking its first line, so a password that itself holds a line break
// can still be matched.
std::string maskedLine(std::string_view text, std::string_view password) {
  std::string s = nv::redactSecrets(text);
  // An empty password would match at every position and the loop would not end.
  if (!password.empty()) {
    std::size_t at = 0;
    while ((at = s.find(password, at)) != std::string::npos) {
      s.replace(at, password.size(), "***");
      // Continues behind the inserted stars; a password of "*" would otherwise match its own
      // replacement again and again.
      at += 3;
    }
  }
  const auto cut = s.find_first_of("\r\n");
  if (cut != std::string::npos) s.resize(cut);
  return std::string(nv::text::trim(s));
}

// These reasons make read report unsupported; the others leave the answer unknown, so a passing
// failure does not look like a missing feature.
bool lastingReason(nv::OsdFailureReason r) {
  using R = nv::OsdFailureReason;
  return r == R::full || r == R::positionUnsupported || r == R::media2Only || r == R::noMediaService ||
         r == R::noVideoSourceConfig;
}

OsdNameStatus refusedStatus(bool lasting, std::string detail) {
  OsdNameStatus s;
  s.door = OsdDoor::onvif;
  s.nameSupport = s.cornerSupport = lasting ? OsdSupport::unsupported : OsdSupport::unknown;
  s.detail = std::move(detail);
  return s;
}

}  // namespace

std::string_view osdDoorName(OsdDoor door) { return door == OsdDoor::vendor ? "vendor" : "onvif"; }

std::string_view osdSupportName(OsdSupport support) {
  switch (support) {
    case OsdSupport::supported: return "supported";
    case OsdSupport::unsupported: return "unsupported";
    case OsdSupport::unknown: break;
  }
  return "unknown";
}

nv::OsdPosition osdPositionOf(OsdCorner corner) {
  switch (corner) {
    case OsdCorner::topLeft: return OsdPosition::upperLeft;
    case OsdCorner::topRight: return OsdPosition::upperRight;
    case OsdCorner::bottomLeft: return OsdPosition::lowerLeft;
    case OsdCorner::bottomRight: break;
  }
  return OsdPosition::lowerRight;
}

std::optional<OsdCorner> osdCornerFromPosition(std::optional<OsdPosition> position, std::optional<double> x,
                                               std::optional<double> y) {
  if (!position) return std::nullopt;
  for (const auto c : kCorners)
    if (osdPositionOf(c) == *position) return c;
  if (!x || !y || std::abs(*x) < 0.8 || std::abs(*y) < 0.8) return std::nullopt;
  if (*y > 0) return *x < 0 ? OsdCorner::topLeft : OsdCorner::topRight;
  return *x < 0 ? OsdCorner::bottomLeft : OsdCorner::bottomRight;
}

std::string failureWords(std::string_view text, std::string_view password) { return maskedLine(text, password); }

// Shortens after masking, since a password split by the cut would no longer match. Exactly 200
// code points stay whole; 201 become 199 and three dots. Counting code points keeps a multi-byte
// character in one piece.
std::string osdErrorWords(std::string_view text, std::string_view password) {
  std::string s = maskedLine(text, password);
  if (codePoints(s) > 200) s = s.substr(0, codePointPrefix(s, 199)) + "...";
  return s;
}

std::string osdErrorWords(const std::exception_ptr& error, std::string_view password) {
  return osdErrorWords(nv::errorText(error), password);
}

// Counts what a reader sees as one character: an e followed by a combining accent is two code
// points but one cluster. Empty text gives 0.
std::size_t graphemeCount(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::size_t count = 0;
  if (U_SUCCESS(status) && it) {
    it->setText(text, status);
    if (U_SUCCESS(status)) {
      it->first();
      while (it->next() != icu::BreakIterator::DONE) ++count;
    }
  }
  if (text) utext_close(text);
  // Without ICU's answer every code point counts, which never lets a longer name through.
  if (U_FAILURE(status)) return codePoints(utf8);
  return count;
}

bool osdNameFits(std::string_view text) { return graphemeCount(text) <= static_cast<std::size_t>(kOsdNameLimit); }

// Empty optional members are left out rather than sent as null, while choices is sent even as an
// empty list.
Json OsdNameStatus::toJson() const {
  Json j = Json::object();
  j["door"] = std::string(osdDoorName(door));
  Json name = Json::object();
  name["support"] = std::string(osdSupportName(nameSupport));
  if (text) name["text"] = *text;
  j["name"] = std::move(name);
  Json c = Json::object();
  c["support"] = std::string(osdSupportName(cornerSupport));
  if (corner) c["value"] = cornerName(*corner);
  Json list = Json::array();
  for (const auto k : inCornerOrder(choices)) list.push_back(cornerName(k));
  c["choices"] = std::move(list);
  j["corner"] = std::move(c);
  if (detail) j["detail"] = *detail;
  if (hasOverlay) j["hasOverlay"] = *hasOverlay;
  return j;
}

// Built from a state the door did return, so the name counts as supported even when its text is
// empty. hasOverlay stays unset, as it is filled from ONVIF overlays alone.
OsdNameStatus OsdNameStatus::fromVendor(const OsdDoorState& state) {
  OsdNameStatus s;
  s.door = OsdDoor::vendor;
  s.nameSupport = OsdSupport::supported;
  s.text = state.text;
  s.corner = state.corner;
  s.choices = inCornerOrder(state.corners);
  // A door that lists no corners can still show the name, so the corner is unknown, not
  // unsupported; writeOverVendor passes the wished corner on in this case.
  if (state.corners.empty()) {
    s.cornerSupport = OsdSupport::unknown;
    s.detail = "the mapping names no positions for this camera family";
  } else {
    s.cornerSupport = OsdSupport::supported;
  }
  return s;
}

// Judges from the overlays and options whether a name can be shown and where. Options may be
// absent, so silence is kept apart from a clear no.
OsdNameStatus OsdNameStatus::fromOnvif(const nv::OnvifOsdState& state) {
  const auto& overlays = state.overlays;
  const auto& options = state.options;
  const auto isPlain = [](const nv::CameraOsd& o) { return o.textType && lower(*o.textType) == "plain"; };
  const nv::CameraOsd* name = nullptr;
  int plainCount = 0;
  for (const auto& o : overlays)
    if (isPlain(o)) {
      // The first plain-text overlay is taken as the name; later ones count towards the limits and
      // can occupy corners.
      if (!name) name = &o;
      ++plainCount;
    }
  std::vector<std::string> offeredTypes;
  for (const auto& t : options.textTypes) offeredTypes.push_back(lower(t));
  const bool offersPlain = std::find(offeredTypes.begin(), offeredTypes.end(), "plain") != offeredTypes.end();
  const bool speaks = options.total || options.plainText || !offeredTypes.empty();
  // Either limit alone is enough, and one that was not given is ignored. With a total of 4 and
  // four date overlays the camera is full though it shows no plain text.
  const bool full = (options.total && static_cast<int>(overlays.size()) >= *options.total) ||
                    (options.plainText && plainCount >= *options.plainText);

  OsdNameStatus s;
  s.door = OsdDoor::onvif;
  // The order matters: an overlay already there counts as supported even on a full camera, since
  // none has to be added. The missing text type comes before fullness, because removing an overlay
  // would not cure it.
  if (name) {
    s.nameSupport = OsdSupport::supported;
  } else if (!offeredTypes.empty() && !offersPlain) {
    s.nameSupport = OsdSupport::unsupported;
    s.detail = "the camera offers no free-text overlay";
  } else if (full) {
    const auto num = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("?"); };
    s.nameSupport = OsdSupport::unsupported;
    s.detail = "the camera allows at most " + num(options.total) + " overlays (" + num(options.plainText) +
               " of them text) and is already full";
  } else if (speaks) {
    s.nameSupport = OsdSupport::supported;
  } else {
    s.nameSupport = OsdSupport::unknown;
    s.detail = "the camera shows no text overlay and did not say whether it can add one";
  }

  std::vector<OsdCorner> taken;
  for (const auto& o : overlays) {
    // Compared by address, so the name's own corner stays among the choices.
    if (&o == name) continue;
    if (const auto q = nv::quadrantOf(o)) {
      if (const auto c = osdCornerFromPosition(*q, std::nullopt, std::nullopt)) taken.push_back(*c);
    }
  }
  const bool offersCustom =
      std::find(options.positions.begin(), options.positions.end(), OsdPosition::custom) != options.positions.end();
  // With upperLeft and lowerRight offered and another overlay in the upper left, bottomRight is
  // the one choice. An offered custom position opens every free corner, and so does an empty list.
  for (const auto c : kCorners) {
    if (holds(taken, c)) continue;
    const bool byName =
        std::find(options.positions.begin(), options.positions.end(), osdPositionOf(c)) != options.positions.end();
    if (options.positions.empty() || byName || offersCustom) s.choices.push_back(c);
  }
  // Where no name can be shown, a corner choice means nothing. A camera that listed no positions
  // keeps its free corners as choices, but marked unknown because it did not confirm them.
  if (s.nameSupport == OsdSupport::unsupported) {
    s.cornerSupport = OsdSupport::unsupported;
    s.choices.clear();
  } else if (options.positions.empty()) {
    s.cornerSupport = OsdSupport::unknown;
  } else {
    s.cornerSupport = s.choices.empty() ? OsdSupport::unsupported : OsdSupport::supported;
  }
  if (name) {
    s.corner = osdCornerFromPosition(name->position, name->x, name->y);
    s.text = name->text;
  }
  s.hasOverlay = name != nullptr;
  return s;
}

OsdNameControl::OsdNameControl(ClientMaker client, std::optional<Overlays> overlays) : client_(std::move(client)) {
  if (overlays) {
    overlays_ = std::move(*overlays);
    return;
  }
  // The real service: each call owns its copies of what it reaches the camera with.
  overlays_.write = [](std::string host, std::string text, std::string password, std::optional<OsdPosition> position,
                       bool mayRelocate, std::string username) -> asio::awaitable<nv::CameraOsd> {
    // Lives in the coroutine's own frame, so it outlasts the awaited call.
    const nv::CameraOsdService service;
    nv::CameraOsd written = co_await service.writeOverlay(std::move(host), std::move(text), std::move(password),
                                                          position, mayRelocate, std::move(username));
    co_return written;
  };
  overlays_.remove = [](std::string host, std::string password, std::string username) -> asio::awaitable<std::string> {
    const nv::CameraOsdService service;
    std::string removed = co_await service.deleteOverlay(std::move(host), std::move(password), std::move(username));
    co_return removed;
  };
  overlays_.read = [](std::string host, std::string password,
                      std::string username) -> asio::awaitable<nv::OnvifOsdState> {
    const nv::CameraOsdService service;
    nv::OnvifOsdState state = co_await service.readState(std::move(host), std::move(password), std::move(username));
    co_return state;
  };
}

// An unset maker and a maker that returns null look the same to read and write: both lead to
// ONVIF.
std::shared_ptr<OsdDoorClient> OsdNameControl::clientFor(const Camera& camera, const OsdLogin& login) const {
  if (!client_) return nullptr;
  return client_(camera, login.username, login.password);
}

// Turns an exception from either way into a reply. The arguments are taken by value because the
// helpers hold references to them across their awaits.
asio::awaitable<OsdWriteOutcome> OsdNameControl::write(Camera camera, OsdLogin login, OsdCorner corner,
                                                       std::string text, bool exactCorner) const {
  OsdWriteOutcome outcome;
  std::exception_ptr failure;
  try {
    outcome.at = co_await writeOverVendor(camera, corner, exactCorner, text, login);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    nv::coreLog("osd " + camera.name + ": now reads \"" + text + "\" " +
                (outcome.at ? "at " + cornerName(*outcome.at) : std::string("where the camera placed it")));
    co_return outcome;
  }
  outcome.at.reset();
  // Rethrown to sort it by type: an OsdWriteFailure becomes unprocessable with its reason,
  // anything else an upstream failure without one.
  try {
    std::rethrow_exception(failure);
  } catch (const nv::OsdWriteFailure& refused) {
    const std::string reason(nv::osdFailureName(refused.reason));
    const std::string words = failureWords(refused.what(), login.password);
    nv::coreLog("osd " + camera.name + ": write refused (" + reason + ": " + words + ")");
    outcome.failure = OsdFailureReply{nv::ApiErrorKind::unprocessable, "the camera did not take it: " + words, reason};
  } catch (...) {
    const std::string words = failureWords(nv::errorText(failure), login.password);
    nv::coreLog("osd " + camera.name + ": write failed (" + words + ")");
    outcome.failure = OsdFailureReply{nv::ApiErrorKind::upstreamFailed, "the camera refused: " + words, std::nullopt};
  }
  co_return outcome;
}

// The first read decides the way. Once the door has answered with a state there is no turning to
// ONVIF, so a later failure reaches write as an exception instead of causing a second write by the
// other way.
asio::awaitable<std::optional<OsdCorner>> OsdNameControl::writeOverVendor(const Camera& camera, OsdCorner corner,
                                                                          bool exactCorner, const std::string& text,
                                                                          const OsdLogin& login) const {
  const std::string& ip = camera.ip;
  std::shared_ptr<OsdDoorClient> client = clientFor(camera, login);
  if (!client) {
    nv::coreLog("osd " + ip + ": no vendor door paired, writing over ONVIF");
    std::optional<OsdCorner> at = co_await writeOverOnvif(camera, corner, exactCorner, text, login);
    co_return at;
  }
  // The client goes back on every way out.
  std::shared_ptr<void> closer(nullptr, [client](void*) { client->close(); });
  std::optional<OsdDoorState> current;
  std::exception_ptr readFailure;
  try {
    current = co_await client->readOsdName();
  } catch (...) {
    readFailure = std::current_exception();
  }
  if (readFailure || !current) {
    if (readFailure)
      nv::coreLog("osd " + ip + ": vendor door did not answer (" + osdErrorWords(readFailure, login.password) +
                  "), writing over ONVIF");
    else
      nv::coreLog("osd " + ip + ": vendor profile has no OSD door, writing over ONVIF");
    // Closes the vendor client before ONVIF starts, so it is not kept borrowed during that write.
    // The deleter runs although the stored pointer is null.
    closer.reset();
    std::optional<OsdCorner> at = co_await writeOverOnvif(camera, corner, exactCorner, text, login);
    co_return at;
  }
  nv::coreLog("osd " + ip + ": writing over the vendor door");
  std::optional<OsdCorner> place = corner;
  // An empty list says nothing about the corner, so it is tried as asked. A corner missing from a
  // filled list is an error for an exact caller; others get the name written without a corner.
  if (!current->corners.empty() && !holds(current->corners, corner)) {
    if (exactCorner) {
      std::string offered;
      for (const auto c : inCornerOrder(current->corners)) offered += (offered.empty() ? "" : ", ") + cornerName(c);
      nv::coreLog("osd " + ip + ": " + cornerName(corner) + " is not offered by the vendor door (" + offered + ")");
      throw nv::OsdWriteFailure(nv::OsdFailureReason::positionUnsupported, std::nullopt, std::nullopt,
                                std::string(nv::osdWireName(osdPositionOf(corner))));
    }
    place.reset();
  }
  co_await client->writeOsdName(text, place);
  // An accepted write does not prove the text is shown, so the door is read again. The text must
  // match exactly; the corner is returned without comparison, so the caller learns the real place.
  std::optional<OsdDoorState> after = co_await client->readOsdName();
  if (after && after->text == text) {
    nv::coreLog("osd " + ip + ": vendor write verified");
    co_return after->corner;
  }
  nv::coreLog("osd " + ip + ": vendor write acked and not applied");
  throw nv::OsdWriteFailure(nv::OsdFailureReason::keptOld, std::nullopt, std::nullopt, std::nullopt,
                            after ? after->text : std::string());
}

// The overlay may be moved when the corner is not binding, so the result comes from the position
// reported back. An empty result means a place that maps to no corner, not a failure.
asio::awaitable<std::optional<OsdCorner>> OsdNameControl::writeOverOnvif(const Camera& camera, OsdCorner corner,
                                                                         bool exactCorner, const std::string& text,
                                                                         const OsdLogin& login) const {
  std::string host = camera.onvifAddress();
  nv::CameraOsd written =
      co_await overlays_.write(host, text, login.password, osdPositionOf(corner), !exactCorner, login.username);
  const auto placed = osdCornerFromPosition(written.position, written.x, written.y);
  nv::coreLog(
      "osd " + camera.ip + ": ONVIF write verified, at " +
      (written.position ? std::string(nv::osdWireName(*written.position)) : std::string("a position it did not say")));
  co_return placed;
}

asio::awaitable<OsdNameStatus> OsdNameControl::read(Camera camera, OsdLogin login) const {
  const std::string& ip = camera.ip;
  std::shared_ptr<OsdDoorClient> client = clientFor(camera, login);
  if (client) {
    std::optional<OsdDoorState> state;
    std::exception_ptr failure;
    try {
      state = co_await client->readOsdName();
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached after success and failure alike, because the exception was stored, and before ONVIF
    // is asked, so the client is not held during the second read.
    client->close();
    if (!failure && state) {
      nv::coreLog("osd " + ip + ": read over the vendor door");
      co_return OsdNameStatus::fromVendor(*state);
    }
    if (failure)
      nv::coreLog("osd " + ip + ": vendor door did not answer (" + osdErrorWords(failure, login.password) +
                  "), reading ONVIF");
    else
      nv::coreLog("osd " + ip + ": vendor profile has no OSD door, reading ONVIF");
  } else {
    nv::coreLog("osd " + ip + ": no vendor door paired, reading ONVIF");
  }
  std::string host = camera.onvifAddress();
  std::optional<nv::OnvifOsdState> onvif;
  std::exception_ptr failure;
  try {
    onvif = co_await overlays_.read(host, login.password, login.username);
  } catch (...) {
    failure = std::current_exception();
  }
  if (onvif) {
    OsdNameStatus status = OsdNameStatus::fromOnvif(*onvif);
    nv::coreLog("osd " + ip + ": ONVIF read, text " + std::string(osdSupportName(status.nameSupport)) + ", corner " +
                std::string(osdSupportName(status.cornerSupport)));
    co_return status;
  }
  // An empty onvif means the read threw, so failure is set and can be rethrown to sort it by type.
  OsdNameStatus status;
  try {
    std::rethrow_exception(failure);
  } catch (const nv::OsdWriteFailure& refused) {
    const std::string words = osdErrorWords(refused.what(), login.password);
    nv::coreLog("osd " + ip + ": ONVIF read refused (" + words + ")");
    status = refusedStatus(lastingReason(refused.reason), words);
  } catch (...) {
    const std::string words = osdErrorWords(failure, login.password);
    const std::string low = lower(words);
    const auto says = [&low](std::string_view w) { return low.find(w) != std::string::npos; };
    // The wording decides, as there is no typed reason here. An authorization failure outweighs
    // the rest because it says nothing about the camera's abilities: "Action Not Implemented"
    // gives unsupported, while "NotAuthorized: not supported" gives unknown.
    const bool lasting = !says("notauthorized") && !says("not authorized") &&
                         (says("actionnotsupported") || says("action not supported") || says("not supported") ||
                          says("nosuchservice") || says("not implemented"));
    nv::coreLog("osd " + ip + ": ONVIF read failed, " + (lasting ? "unsupported" : "unknown") + " (" + words + ")");
    status = refusedStatus(lasting, words);
  }
  co_return status;
}

// Goes straight to ONVIF without a vendor client. It catches nothing, so the log line appears
// after a successful removal alone.
asio::awaitable<std::string> OsdNameControl::removeOverlay(Camera camera, OsdLogin login) const {
  std::string host = camera.onvifAddress();
  std::string removed = co_await overlays_.remove(host, login.password, login.username);
  nv::coreLog("osd " + camera.ip + ": overlay \"" + removed + "\" removed over ONVIF, verified");
  co_return removed;
}

}  // namespace kep
