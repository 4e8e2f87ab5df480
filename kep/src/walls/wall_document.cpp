/*
 * Builds the JSON text that tells the wall renderer what to draw, puts it on disk, and answers
 * questions about text built earlier. The single-screen document is the basic shape: the
 * several-screen form builds one per placement and folds them together, and a card has the same
 * outer members with an empty tile list. Writing goes through a neighbouring temporary file, so
 * the final path holds either the old text or the complete new one. The comparing and counting
 * functions parse the text again and keep no state.
 */
#include "walls/wall_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>

#include "nv_core/models/enum_names.h"

namespace kep {

using Json = nlohmann::ordered_json;

// Halves round away from zero: a tile of width 0.5 on a screen 1921 pixels wide is 960.5, which
// gives 961.
std::pair<int, int> tilePixels(const nv::HubWallTile& tile, const ScreenSize& screen) {
  return {static_cast<int>(std::lround(screen.width * tile.w)), static_cast<int>(std::lround(screen.height * tile.h))};
}

Json screenDocument(const nv::HubWall& wall, const std::string& output, const DocumentSources& s) {
  // Points into s.cameras, so that list must not change while the document is built; of two
  // cameras with one id the first is kept.
  std::map<std::string, const nv::Camera*> byId;
  for (const auto& c : s.cameras) byId.emplace(c.id(), &c);
  const ScreenSize screen = s.screenSize ? s.screenSize(output) : ScreenSize{};
  Json tiles = Json::array();
  Json state = Json::object();
  for (const auto& tile : wall.tiles) {
    auto it = byId.find(tile.cameraId);
    // A tile whose camera is not in the list, or that gets no URL below, is left out and the rest
    // of the wall still goes through.
    if (it == byId.end()) continue;
    const nv::Camera& camera = *it->second;
    const auto [w, h] = tilePixels(tile, screen);
    auto url = s.tileUrl ? s.tileUrl(camera, tile, w, h) : std::nullopt;
    if (!url) continue;
    Json t = Json::object();
    t["cameraId"] = camera.id();
    t["name"] = camera.name;
    t["ip"] = camera.ip;
    t["url"] = *url;
    t["x"] = tile.x;
    t["y"] = tile.y;
    t["w"] = tile.w;
    t["h"] = tile.h;
    t["fit"] = tile.fit ? *tile.fit : std::string(nv::wireName(camera.videoFit));
    tiles.push_back(std::move(t));
    // Keyed by camera, so a camera on several tiles has a single state entry.
    state[camera.id()] = s.cameraState ? s.cameraState(camera) : Json::object();
  }
  Json doc = Json::object();
  doc["output"] = output;
  doc["tiles"] = std::move(tiles);
  doc["state"] = std::move(state);
  if (s.engineStarts) doc["engine"] = *s.engineStarts;
  for (const auto& [k, v] : s.labels.items()) doc[k] = v;
  return doc;
}

std::string multiScreenDocument(const std::vector<WallPlacement>& placements, const DocumentSources& s) {
  Json screens = Json::array();
  Json state = Json::object();
  Json first;
  for (const auto& p : placements) {
    Json doc = screenDocument(p.wall, p.output, s);
    Json screen = Json::object();
    screen["output"] = std::move(doc["output"]);
    screen["tiles"] = std::move(doc["tiles"]);
    screens.push_back(std::move(screen));
    for (auto& [k, v] : doc["state"].items())
      if (!state.contains(k)) state[k] = std::move(v);
    // Comes after output, tiles and the state values were moved out of doc; the loop at the end
    // skips those three keys and copies what remains, the engine count and the labels, once for
    // all screens.
    if (first.is_null()) first = std::move(doc);
  }
  Json out = Json::object();
  out["screens"] = std::move(screens);
  out["state"] = std::move(state);
  // Without placements first stays null, and the document is just an empty screens list and an
  // empty state.
  if (first.is_object())
    for (const auto& [k, v] : first.items())
      if (k != "output" && k != "tiles" && k != "state") out[k] = v;
  return out.dump();
}

std::string cardDocument(const TvCard& card, const std::string& output, bool wake, bool busy, const Json& labels) {
  Json setup = Json::object();
  setup["url"] = card.url;
  setup["headline"] = card.headline;
  if (card.subtitle) setup["subtitle"] = *card.subtitle;
  setup["body"] = card.body;
  setup["modules"] = card.modules;
  if (busy) setup["busy"] = true;
  Json doc = Json::object();
  doc["output"] = output;
  if (wake) doc["wake"] = true;
  doc["tiles"] = Json::array();
  doc["state"] = Json::object();
  doc["setup"] = std::move(setup);
  for (const auto& [k, v] : labels.items()) doc[k] = v;
  return doc.dump();
}

void writeDocument(const std::filesystem::path& path, const std::string& text) {
  const std::string tmp = path.string() + ".new";
  auto fail = [&](const std::string& what) {
    // Read before anything else, because building the message may change errno.
    const int e = errno;
    throw std::system_error(e, std::generic_category(), what + " " + tmp);
  };
  // A stale ".new" of an earlier write may have other modes: it goes, and the new one is made owner-only.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) fail("cannot remove");
  // O_EXCL fails the open if the name exists again after the unlink, so the descriptor belongs to
  // a file created here.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("cannot create");
  struct stat st {};
  // The mode is checked on the open file before any text goes in: 0640 & 077 leaves 040, which is
  // refused.
  if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e ? e : EPERM;
    fail("cannot keep to its owner");
  }
  std::size_t done = 0;
  // write may take only part of the text, so each round continues after the bytes already taken.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      errno = e;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the final name is not given to text still waiting in
  // memory.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    fail("cannot flush");
  }
  if (::close(fd) != 0) fail("cannot close");
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename");
}

// Empty text or a JSON value that is no object gives an empty list; malformed JSON throws from the
// parse. Entries of screens that are no objects are skipped, and a missing member becomes null.
std::vector<std::pair<Json, Json>> documentScreens(const std::string& text) {
  std::vector<std::pair<Json, Json>> out;
  if (text.empty()) return out;
  Json doc = Json::parse(text);
  if (!doc.is_object()) return out;
  if (auto it = doc.find("screens"); it != doc.end() && it->is_array()) {
    for (const auto& screen : *it)
      if (screen.is_object())
        out.emplace_back(screen.contains("output") ? screen["output"] : Json(),
                         screen.contains("tiles") ? screen["tiles"] : Json());
    return out;
  }
  out.emplace_back(Json(), doc.contains("tiles") ? doc["tiles"] : Json());
  return out;
}

// Compares outputs and tiles only: a change of state, engine count or labels still counts as the
// same layout. Since the JSON keeps member order, the encoded texts also differ when tiles merely
// change places.
bool sameLayout(const std::string& a, const std::string& b) {
  auto encode = [](const std::string& text) {
    Json list = Json::array();
    for (auto& [o, t] : documentScreens(text)) list.push_back(Json::array({o, t}));
    return list.dump();
  };
  return encode(a) == encode(b);
}

std::size_t documentTileCount(const std::string& text) {
  std::size_t n = 0;
  for (const auto& [o, t] : documentScreens(text))
    if (t.is_array()) n += t.size();
  return n;
}

// Unlike documentScreens, this does report the output of a single-screen or card document, which
// stands at the top level.
std::set<std::string> documentOutputs(const std::string& text) {
  std::set<std::string> out;
  if (text.empty()) return out;
  Json doc = Json::parse(text);
  if (!doc.is_object()) return out;
  if (auto it = doc.find("screens"); it != doc.end() && it->is_array()) {
    for (const auto& screen : *it)
      if (screen.is_object() && screen.contains("output") && screen["output"].is_string())
        out.insert(screen["output"].get<std::string>());
    return out;
  }
  if (doc.contains("output") && doc["output"].is_string()) out.insert(doc["output"].get<std::string>());
  return out;
}

}  // namespace kep
