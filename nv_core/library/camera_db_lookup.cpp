// Questions the hub asks of the camera database. Pure reads; odd input gives empty answers.

#include "nv_core/library/camera_db.h"

#include "nv_core/models/rtsp_templates.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "nv_core/text/text.h"

namespace nv {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowerCase(std::string_view s) { return nv::text::lower(s); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) { return std::string(nv::text::trim(s)); }

std::string textOf(const OptText& t) { return t.value_or(std::string()); }

// Appends an id to an ordered set.
void addId(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

bool anyBrandMatches(const std::vector<std::string>& brands, std::string_view text) {
  return std::any_of(brands.begin(), brands.end(), [&](const std::string& b) { return looseBrandMatch(b, text); });
}

StreamProfile asStreamProfile(const DocumentedProfile& d) {
  StreamProfile p;
  p.id = d.id;
  p.label = d.label;
  p.port = d.port;
  const std::string channel = d.channelFormat == ChannelFormat::pad2 ? "01" : "1";
  for (std::string path : d.paths) {
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"{channel}", channel},
                            {"{username}", ""},
                            {"{password}", ""}}) {
      for (std::size_t at = path.find(from); at != std::string::npos; at = path.find(from, at + to.size()))
        path.replace(at, from.size(), to);
    }
    p.paths.push_back(std::move(path));
  }
  p.builtin = false;
  p.origin = "crawled";
  p.evidence.brands = d.brands;
  p.evidence.source = d.source;
  p.evidence.verifiedOn = d.verifiedOn;
  return p;
}

std::string joined(const OptText& maker, const OptText& model) { return trim(textOf(maker) + " " + textOf(model)); }

}  // namespace

std::string toString(ChannelFormat f) {
  return f == ChannelFormat::plain ? "ChannelFormat.plain" : "ChannelFormat.pad2";
}

std::string toString(NightLight l) {
  switch (l) {
    case NightLight::infrared: return "NightLight.infrared";
    case NightLight::colour: return "NightLight.colour";
    case NightLight::hybrid: return "NightLight.hybrid";
    case NightLight::none: return "NightLight.none";
  }
  return "NightLight.none";
}

std::string toString(ProfileMatch m) {
  switch (m) {
    case ProfileMatch::documented: return "ProfileMatch.documented";
    case ProfileMatch::model: return "ProfileMatch.model";
    case ProfileMatch::brand: return "ProfileMatch.brand";
    case ProfileMatch::family: return "ProfileMatch.family";
    case ProfileMatch::generic: return "ProfileMatch.generic";
  }
  return "ProfileMatch.generic";
}

std::string plainForm(std::string_view text) { return lowerCase(trim(text)); }

std::string modelShape(std::string_view text) {
  std::string out;
  for (char c : text) {
    c = lower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+') out.push_back(c);
  }
  return out;
}

std::string brandKey(std::string_view text) {
  std::string out;
  for (char c : text) {
    c = lower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

bool looseBrandMatch(std::string_view a, std::string_view b) {
  const std::string ka = brandKey(a), kb = brandKey(b);
  if (ka.empty() || kb.empty()) return false;
  return ka == kb || ka.find(kb) != std::string::npos || kb.find(ka) != std::string::npos;
}

bool CameraDbModel::matches(std::string_view text, bool loose) const {
  auto norm = [loose](std::string_view t) { return loose ? modelShape(t) : plainForm(t); };
  const std::string given = norm(text);
  if (given.empty()) return false;
  if (norm(model) == given) return true;
  return std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) { return norm(a) == given; });
}

std::optional<nlohmann::json> ControlApis::profileFor(const std::optional<std::string>& door) const {
  if (!door) return std::nullopt;
  auto it = profiles.find(*door);
  if (it == profiles.end()) return std::nullopt;
  return *it;
}

const std::optional<ProfileEvidence> CameraDb::evidenceForBuiltin(std::string_view id) const {
  for (const auto& [key, value] : builtinEvidence)
    if (key == id) return value;
  return std::nullopt;
}

bool CameraDb::knowsBrand(std::string_view brand) const {
  if (templateFor(std::string(brand))) return true;
  auto loose = [&](const std::string& b) { return looseBrandMatch(b, brand); };
  if (std::any_of(brands.begin(), brands.end(), [&](const CameraDbBrand& b) { return loose(b.brand); })) return true;
  if (std::any_of(credentials.begin(), credentials.end(), [&](const BrandDefaults& b) { return loose(b.brand); }))
    return true;
  if (std::any_of(models.begin(), models.end(), [&](const CameraDbModel& m) { return loose(m.brand); })) return true;
  for (const auto& p : allProfiles())
    if (anyBrandMatches(p.evidence.brands, brand)) return true;
  return false;
}

const CameraDbModel* CameraDb::modelFor(const OptText& maker, const OptText& model) const {
  const std::string modelText = plainForm(textOf(model));
  if (modelText.empty()) return nullptr;
  const std::string brand = plainForm(textOf(maker));
  const bool binding = !brand.empty() && knowsBrand(brand);
  for (bool loose : {false, true}) {
    for (const auto& m : models)
      if (m.matches(modelText, loose) && (!binding || looseBrandMatch(m.brand, brand))) return &m;
  }
  return nullptr;
}

DocumentedCapabilities CameraDb::documentedCapabilitiesFor(const OptText& maker, const OptText& model) const {
  const CameraDbModel* m = modelFor(maker, model);
  return m ? m->caps : DocumentedCapabilities{};
}

std::optional<ControlPairing> CameraDb::controlPairingFor(const OptText& maker, const OptText& model) const {
  const CameraDbModel* found = modelFor(maker, model);
  if (found && found->control) return found->control;
  std::vector<std::string> tries;
  if (found) tries.push_back(found->brand);
  tries.push_back(textOf(maker));
  for (const auto& t : tries) {
    const std::string brand = plainForm(t);
    if (brand.empty()) continue;
    for (const auto& b : brands)
      if (b.controlProfile && looseBrandMatch(b.brand, brand)) return ControlPairing{*b.controlProfile};
    for (const auto& [b, door] : controlProfiles)
      if (looseBrandMatch(b, brand)) return ControlPairing{door};
  }
  return std::nullopt;
}

std::optional<std::string> CameraDb::brandForModel(const OptText& maker, const OptText& model) const {
  for (const auto& raw : {textOf(model), textOf(maker)}) {
    const std::string text = trim(raw);
    if (text.empty()) continue;
    for (bool loose : {false, true}) {
      std::vector<std::string> found;
      for (const auto& m : models)
        if (m.matches(text, loose) && std::find(found.begin(), found.end(), m.brand) == found.end())
          found.push_back(m.brand);
      if (found.size() == 1) return found.front();
      if (found.size() > 1) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<StreamProfile> CameraDb::allProfiles() const {
  std::vector<StreamProfile> out;
  for (const auto& t : rtspTemplates()) {
    StreamProfile p;
    p.id = t.id;
    p.label = t.label;
    p.port = 554;
    p.paths.assign(t.paths.begin(), t.paths.end());
    p.builtin = true;
    p.origin = "crawled";
    p.evidence = evidenceForBuiltin(t.id).value_or(ProfileEvidence{});
    out.push_back(std::move(p));
  }
  out.insert(out.end(), profiles.begin(), profiles.end());
  return out;
}

std::vector<ProfileSuggestion> CameraDb::suggestProfiles(const OptText& makerIn, const OptText& modelIn) const {
  OptText maker = makerIn;
  std::string brand = plainForm(textOf(maker));
  const std::string modelText = plainForm(textOf(modelIn));
  const bool binding = !brand.empty() && knowsBrand(brand);
  const std::vector<StreamProfile> all = allProfiles();

  std::vector<std::string> modelIds;
  std::vector<std::string> modelBrands;
  if (!modelText.empty()) {
    for (bool loose : {false, true}) {
      for (const auto& m : models) {
        if (!m.matches(modelText, loose) || (binding && !looseBrandMatch(m.brand, brand))) continue;
        for (const auto& id : m.profiles) addId(modelIds, id);
        addId(modelBrands, m.brand);
      }
      if (!modelIds.empty()) break;
    }
  }
  if (!binding) {
    if (modelBrands.size() > 1) {
      modelIds.clear();
    } else if (modelBrands.size() == 1) {
      maker = modelBrands.front();
      brand = plainForm(*maker);
    }
  }

  std::vector<std::string> brandIds;
  if (!brand.empty() || !modelText.empty()) {
    if (const auto* t = templateFor(maker, modelIn)) addId(brandIds, std::string(t->id));
    for (const auto& p : all)
      if (p.origin != "model" && anyBrandMatches(p.evidence.brands, brand)) addId(brandIds, p.id);
  }

  std::vector<std::string> familyIds;
  if (!brand.empty()) {
    for (const auto& m : models)
      if (looseBrandMatch(m.brand, brand))
        for (const auto& id : m.profiles) addId(familyIds, id);
  }

  std::vector<std::pair<std::string, StreamProfile>> table;
  auto put = [&](StreamProfile p) {
    for (auto& [id, existing] : table) {
      if (id == p.id) {
        existing = std::move(p);
        return;
      }
    }
    table.emplace_back(p.id, std::move(p));
  };
  for (const auto& p : all) put(p);
  for (const auto& d : documented) put(asStreamProfile(d));
  auto lookup = [&](const std::string& id) -> const StreamProfile* {
    for (const auto& [key, p] : table)
      if (key == id) return &p;
    return nullptr;
  };

  std::vector<ProfileSuggestion> out;
  std::set<std::string> taken;
  auto offer = [&](const StreamProfile& p, ProfileMatch match) {
    if (taken.insert(p.id).second) out.push_back({p, match});
  };
  for (const auto& id : modelIds)
    if (const auto* p = lookup(id)) offer(*p, ProfileMatch::model);
  for (const auto& id : brandIds)
    if (const auto* p = lookup(id)) offer(*p, ProfileMatch::brand);
  if (const std::string text = joined(maker, modelIn); !text.empty()) {
    for (const auto& d : documented)
      if (!d.duplicateOf && anyBrandMatches(d.brands, text)) offer(asStreamProfile(d), ProfileMatch::documented);
  }
  for (const auto& id : familyIds)
    if (const auto* p = lookup(id)) offer(*p, ProfileMatch::family);
  for (const auto& p : all) offer(p, ProfileMatch::generic);

  const std::string evidenceText = joined(maker, modelIn);
  if (!evidenceText.empty()) {
    for (auto& s : out) {
      if (s.profile.evidence.source) continue;
      for (const auto& d : documented) {
        if (d.duplicateOf == s.profile.id && d.source && anyBrandMatches(d.brands, evidenceText)) {
          s.profile.evidence.source = d.source;
          s.profile.evidence.verifiedOn = d.verifiedOn;
          break;
        }
      }
    }
  }

  const bool anySpecific =
      std::any_of(out.begin(), out.end(), [](const ProfileSuggestion& s) { return s.match != ProfileMatch::generic; });
  if (anySpecific) std::erase_if(out, [](const ProfileSuggestion& s) { return s.match == ProfileMatch::generic; });
  return out;
}

std::optional<std::pair<std::string, std::string>> CameraDb::identify(const OptText& model,
                                                                      const OptText& maker) const {
  std::vector<std::string> texts;
  for (const auto& t : {model, maker})
    if (t && !trim(*t).empty()) texts.push_back(trim(*t));
  if (texts.empty() || models.empty()) return std::nullopt;

  std::vector<std::pair<std::string, std::string>> brandTable;  // modelShape(brand) -> brand, first place kept
  for (const auto& m : models) {
    const std::string key = modelShape(m.brand);
    auto it = std::find_if(brandTable.begin(), brandTable.end(), [&](const auto& e) { return e.first == key; });
    if (it == brandTable.end())
      brandTable.emplace_back(key, m.brand);
    else
      it->second = m.brand;
  }
  auto brandUnder = [&](const std::string& key) -> std::optional<std::string> {
    for (const auto& [k, b] : brandTable)
      if (k == key) return b;
    return std::nullopt;
  };
  const bool hasMaker = maker.has_value() && !trim(*maker).empty();

  for (bool loose : {false, true}) {
    for (const auto& text : texts) {
      std::vector<const CameraDbModel*> candidates;
      for (const auto& m : models)
        if (m.matches(text, loose)) candidates.push_back(&m);
      if (candidates.empty()) continue;
      const bool oneBrand = std::all_of(candidates.begin(), candidates.end(),
                                        [&](const CameraDbModel* c) { return c->brand == candidates.front()->brand; });
      if (oneBrand) return std::pair{candidates.front()->brand, candidates.front()->model};
      if (hasMaker) {
        if (const auto b = brandUnder(modelShape(*maker))) {
          for (const auto* c : candidates)
            if (c->brand == *b) return std::pair{c->brand, c->model};
        }
      }
    }
  }

  for (const auto& text : texts) {
    const std::string s = modelShape(text);
    const std::pair<std::string, std::string>* hit = nullptr;
    for (const auto& e : brandTable) {
      if (!e.first.empty() && e.first.size() < s.size() && s.compare(0, e.first.size(), e.first) == 0) {
        hit = &e;
        break;
      }
    }
    if (!hit) continue;
    const std::string& brand = hit->second;
    const std::string rest = s.substr(hit->first.size());
    for (const auto& m : models)
      if (m.brand == brand && modelShape(m.model) == rest) return std::pair{brand, m.model};
    // Remove a leading brand text (any case) and the blanks, underscores or hyphens after it.
    std::string remainder;
    bool removed = false;
    if (text.size() >= brand.size() && lowerCase(text.substr(0, brand.size())) == lowerCase(brand)) {
      std::size_t i = brand.size();
      while (i < text.size() && (isSpace(text[i]) || text[i] == '_' || text[i] == '-')) ++i;
      removed = true;
      remainder = trim(text.substr(i));
    }
    if (!removed || remainder.empty()) return std::pair{brand, rest};
    return std::pair{brand, remainder};
  }

  if (hasMaker) {
    if (const auto b = brandUnder(modelShape(*maker))) return std::pair{*b, trim(textOf(model))};
  }
  return std::nullopt;
}

}  // namespace nv
