// Reading camera_db.json: strict, so that a catalogue with one wrong value is refused whole and the error names
// the value.

#include "nv_core/library/camera_db.h"

#include "nv_core/logging.h"

#include <fstream>
#include <sstream>

#include "nv_core/text/text.h"

namespace nv {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& path, const std::string& what) { throw CameraDbError(path + ": " + what); }

std::string at(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
std::string at(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

// Missing and null both count as absent.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& required(const json& obj, std::string_view key, const std::string& path) {
  const json* v = member(obj, key);
  if (!v) fail(at(path, key), "missing");
  return *v;
}

std::string asText(const json& v, const std::string& path) {
  if (!v.is_string()) fail(path, "expected a text");
  return v.get<std::string>();
}

std::int64_t asInteger(const json& v, const std::string& path) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      fail(path, "integer out of range");
    return v.get<std::int64_t>();
  }
  fail(path, "expected an integer");
}

bool asFlag(const json& v, const std::string& path) {
  if (!v.is_boolean()) fail(path, "expected true or false");
  return v.get<bool>();
}

const json& asObject(const json& v, const std::string& path) {
  if (!v.is_object()) fail(path, "expected an object");
  return v;
}

const json& asList(const json& v, const std::string& path) {
  if (!v.is_array()) fail(path, "expected a list");
  return v;
}

std::vector<std::string> asTextList(const json& v, const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const auto& item : asList(v, path)) out.push_back(asText(item, at(path, i++)));
  return out;
}

std::string reqText(const json& o, std::string_view k, const std::string& p) {
  return asText(required(o, k, p), at(p, k));
}
std::vector<std::string> reqTextList(const json& o, std::string_view k, const std::string& p) {
  return asTextList(required(o, k, p), at(p, k));
}
std::optional<std::string> optText(const json& o, std::string_view k, const std::string& p) {
  const json* v = member(o, k);
  return v ? std::optional<std::string>(asText(*v, at(p, k))) : std::nullopt;
}
std::optional<std::int64_t> optInteger(const json& o, std::string_view k, const std::string& p) {
  const json* v = member(o, k);
  return v ? std::optional<std::int64_t>(asInteger(*v, at(p, k))) : std::nullopt;
}
std::optional<bool> optFlag(const json& o, std::string_view k, const std::string& p) {
  const json* v = member(o, k);
  return v ? std::optional<bool>(asFlag(*v, at(p, k))) : std::nullopt;
}
std::vector<std::string> optTextList(const json& o, std::string_view k, const std::string& p) {
  const json* v = member(o, k);
  return v ? asTextList(*v, at(p, k)) : std::vector<std::string>{};
}

// Calls fn(entry, path) for each element of a list of objects.
template <class Fn>
void eachObject(const json& list, const std::string& path, Fn fn) {
  std::size_t i = 0;
  for (const auto& item : asList(list, path)) {
    const std::string p = at(path, i++);
    fn(asObject(item, p), p);
  }
}

template <class Fn>
void optionalObjects(const json& top, std::string_view key, Fn fn) {
  if (const json* v = member(top, key)) eachObject(*v, std::string(key), fn);
}

void readProfile(CameraDb& db, const json& e, const std::string& p) {
  ProfileEvidence evidence;
  const std::string id = reqText(e, "id", p);
  evidence.brands = reqTextList(e, "brands", p);
  evidence.modelCount = optInteger(e, "modelCount", p).value_or(0);
  evidence.examples = reqTextList(e, "examples", p);
  if (const json* origin = member(e, "origin"); origin && origin->is_string() && *origin == "builtin") {
    // Evidence for a built-in template only; a later entry with the same id wins.
    for (auto& [key, value] : db.builtinEvidence) {
      if (key == id) {
        value = std::move(evidence);
        return;
      }
    }
    db.builtinEvidence.emplace_back(id, std::move(evidence));
    return;
  }
  StreamProfile profile;
  profile.id = id;
  profile.label = reqText(e, "label", p);
  profile.port = optInteger(e, "port", p).value_or(554);
  profile.paths = reqTextList(e, "paths", p);
  profile.origin = optText(e, "origin", p).value_or("crawled");
  profile.builtin = false;
  profile.evidence = std::move(evidence);
  db.profiles.push_back(std::move(profile));
}

void readDocumented(CameraDb& db, const json& e, const std::string& p) {
  DocumentedProfile d;
  d.id = reqText(e, "id", p);
  d.label = reqText(e, "label", p);
  d.brands = optTextList(e, "brands", p);
  d.port = optInteger(e, "port", p).value_or(554);
  d.paths = reqTextList(e, "paths", p);
  if (const json* streams = member(e, "streams")) asList(*streams, at(p, "streams"));
  if (const json* extras = member(e, "extras")) {
    eachObject(*extras, at(p, "extras"), [](const json& x, const std::string& xp) {
      optText(x, "stream", xp);
      reqText(x, "path", xp);
    });
  }
  const auto format = optText(e, "channelFormat", p);
  if (format == "plain") d.channelFormat = ChannelFormat::plain;
  if (format == "pad2") d.channelFormat = ChannelFormat::pad2;
  optText(e, "codec", p);
  optText(e, "family", p);
  d.verifiedOn = optText(e, "verifiedOn", p);
  d.source = optText(e, "source", p);
  d.duplicateOf = optText(e, "duplicateOf", p);
  db.documented.push_back(std::move(d));
}

DocumentedCapabilities readCaps(const json& c, const std::string& p) {
  DocumentedCapabilities caps;
  caps.mic = optFlag(c, "mic", p);
  caps.twoWay = optFlag(c, "twoWay", p);
  caps.ptz = optFlag(c, "ptz", p);
  caps.ptzMode = optText(c, "ptzMode", p);
  caps.autotrack = optFlag(c, "autotrack", p);
  if (const auto light = optText(c, "light", p)) {
    if (*light == "ir") caps.light = NightLight::infrared;
    if (*light == "color") caps.light = NightLight::colour;
    if (*light == "hybrid") caps.light = NightLight::hybrid;
    if (*light == "none") caps.light = NightLight::none;
  }
  caps.form = optText(c, "form", p);
  return caps;
}

void readModel(CameraDb& db, const json& e, const std::string& p) {
  CameraDbModel m;
  m.brand = reqText(e, "brand", p);
  m.model = reqText(e, "model", p);
  m.profiles = optTextList(e, "profiles", p);
  optInteger(e, "rtspPort", p);
  optInteger(e, "onvifPort", p);
  m.aliases = optTextList(e, "aliases", p);
  if (const json* control = member(e, "control")) {
    const std::string cp = at(p, "control");
    asObject(*control, cp);
    m.control = ControlPairing{reqText(*control, "api", cp)};
    for (const char* k : {"spotlightProbe", "microphoneProbe", "microphoneSemantic", "target", "pairing"})
      optText(*control, k, cp);
  }
  if (const json* caps = member(e, "caps")) m.caps = readCaps(asObject(*caps, at(p, "caps")), at(p, "caps"));
  db.models.push_back(std::move(m));
}

void readCredentials(CameraDb& db, const json& e, const std::string& p) {
  BrandDefaults b{reqText(e, "brand", p)};
  const std::string pp = at(p, "pairs");
  std::size_t i = 0;
  for (const auto& pair : asList(required(e, "pairs", p), pp)) {
    const std::string ip = at(pp, i++);
    asList(pair, ip);
    if (pair.empty()) fail(ip, "expected a user name and a password");
    asText(pair.front(), at(ip, std::size_t{0}));
    asText(pair.back(), at(ip, pair.size() - 1));
  }
  optText(e, "defaultIp", p);
  db.credentials.push_back(std::move(b));
}

}  // namespace

CameraDb CameraDb::parse(std::string_view text) {
  json top;
  try {
    top = json::parse(text);
  } catch (const json::parse_error& e) {
    throw CameraDbError(std::string("not JSON: ") + e.what());
  }
  if (!top.is_object()) throw CameraDbError("the top level is not an object");

  CameraDb db;
  eachObject(required(top, "profiles", ""), "profiles",
             [&](const json& e, const std::string& p) { readProfile(db, e, p); });
  optionalObjects(top, "documented", [&](const json& e, const std::string& p) { readDocumented(db, e, p); });
  optionalObjects(top, "noStaticPath", [](const json& e, const std::string& p) {
    reqText(e, "brand", p);
    reqText(e, "reason", p);
    optText(e, "source", p);
    optText(e, "checkedOn", p);
  });
  optionalObjects(top, "unresolvablePaths", [](const json& e, const std::string& p) {
    reqText(e, "brand", p);
    reqText(e, "path", p);
    optText(e, "stream", p);
    optText(e, "reason", p);
  });
  optionalObjects(top, "modelRefusals", [](const json& e, const std::string& p) {
    reqText(e, "brand", p);
    reqText(e, "model", p);
    reqText(e, "reason", p);
  });
  eachObject(required(top, "models", ""), "models", [&](const json& e, const std::string& p) { readModel(db, e, p); });
  eachObject(required(top, "brands", ""), "brands", [&](const json& e, const std::string& p) {
    CameraDbBrand b{reqText(e, "brand", p), std::nullopt};
    optInteger(e, "models", p);
    optFlag(e, "onvifListed", p);
    b.controlProfile = optText(e, "controlProfile", p);
    db.brands.push_back(std::move(b));
  });
  eachObject(required(top, "credentials", ""), "credentials",
             [&](const json& e, const std::string& p) { readCredentials(db, e, p); });
  for (const auto& [brand, port] : asObject(required(top, "onvifPorts", ""), "onvifPorts").items())
    asInteger(port, at("onvifPorts", brand));
  if (const json* cp = member(top, "controlProfiles")) {
    for (const auto& [brand, door] : asObject(*cp, "controlProfiles").items())
      if (door.is_string()) db.controlProfiles.emplace_back(brand, door.get<std::string>());
  }
  if (const json* apis = member(top, "controlApis")) {
    asObject(*apis, "controlApis");
    if (const json* safety = member(*apis, "safety")) asObject(*safety, "controlApis.safety");
    if (const json* profiles = member(*apis, "profiles")) {
      for (const auto& [door, profile] : asObject(*profiles, "controlApis.profiles").items())
        db.controlApis.profiles[door] = asObject(profile, at("controlApis.profiles", door));
    }
  }
  if (const json* snaps = member(top, "snapshots")) {
    for (const auto& s : asList(*snaps, "snapshots")) {
      if (!s.is_object()) continue;
      const json* path = member(s, "path");
      if (!path || !path->is_string()) continue;
      SnapshotCandidate c;
      c.path = path->get<std::string>();
      const json* port = member(s, "port");
      c.port = port && port->is_number_integer() ? port->get<std::int64_t>() : 80;
      db.snapshots.push_back(std::move(c));
    }
  }
  return db;
}

namespace {

std::shared_ptr<const CameraDb>& current() {
  static std::shared_ptr<const CameraDb> db = std::make_shared<const CameraDb>();
  return db;
}

std::string trimmed(std::string s) { return std::string(nv::text::trim(s)); }

}  // namespace

const CameraDb& CameraDb::instance() { return *current(); }

void CameraDb::resetInstance() { current() = std::make_shared<const CameraDb>(); }

const CameraDb& CameraDb::load(const std::function<std::string()>& readText) {
  if (!current()->profiles.empty()) return *current();
  try {
    current() = std::make_shared<const CameraDb>(parse(readText()));
  } catch (const std::exception& e) {
    coreLog(std::string("camera database unavailable: ") + e.what());
  }
  return *current();
}

std::optional<std::filesystem::path> loadCameraDbFromCandidates(const std::optional<std::string>& envValue,
                                                                const std::filesystem::path& executableDir,
                                                                const std::filesystem::path& sharedPath) {
  std::vector<std::string> candidates;
  if (envValue) candidates.push_back(*envValue);
  candidates.push_back(sharedPath.string());
  candidates.push_back((executableDir / "camera_db.json").string());
  for (auto& raw : candidates) {
    const std::string path = trimmed(raw);
    if (path.empty()) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const CameraDb& db = CameraDb::load([&] {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + path);
      std::ostringstream text;
      text << in.rdbuf();
      if (in.bad()) throw std::runtime_error("cannot read " + path);
      return text.str();
    });
    coreLog("camera mapping: " + std::to_string(db.models.size()) + " models from " + path);
    return std::filesystem::path(path);
  }
  coreLog("camera mapping: none found; probes rank from the built-in families only");
  return std::nullopt;
}

}  // namespace nv
