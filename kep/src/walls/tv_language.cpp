#include "walls/tv_language.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "nv_core/logging.h"
#include "platform/async_process.h"
#include "state/hub_settings.h"
#include "state/text_util.h"
#include "nv_core/text/text.h"

namespace kep {

namespace {

using Json = nlohmann::ordered_json;

std::string lower(std::string s) { return nv::text::lower(s); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The value of a line "LANG = 'de_DE.UTF-8'": blanks around "=", one optional quote, up to a quote or blank.
std::optional<std::string> langLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (line.substr(i, 4) != "LANG") return std::nullopt;
  i += 4;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
  const std::size_t start = i;
  while (i < line.size() && line[i] != '"' && line[i] != '\'' && !isSpace(line[i])) ++i;
  if (i == start) return std::nullopt;
  return std::string(line.substr(start, i - start));
}

constexpr std::string_view kFromApp = "the app that set this Hub up";
constexpr std::string_view kFromSystem = "this box's system language";

bool hasWords(const std::string& language) {
  const auto& all = TvStrings::languages();
  return std::find(all.begin(), all.end(), language) != all.end();
}

}  // namespace

std::optional<std::string> localeLanguage(std::string_view locale) {
  std::string_view t = state_detail::trim(locale);
  if (t.empty()) return std::nullopt;
  const auto cut = t.find_first_of("_.@-");
  std::string part = lower(std::string(t.substr(0, cut)));
  if (part.empty() || part == "c" || part == "posix") return std::nullopt;
  return part;
}

std::optional<std::string> systemLanguage(const std::map<std::string, std::string, std::less<>>& environment,
                                          const std::vector<std::string>& files) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto it = environment.find(name);
    if (it == environment.end()) continue;
    if (auto l = localeLanguage(it->second)) return l;
  }
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line))
      if (auto value = langLine(line))
        if (auto l = localeLanguage(*value)) return l;
  }
  return std::nullopt;
}

FontProbe fcListProbe() {
  return [](std::string language) -> boost::asio::awaitable<std::optional<bool>> {
    const std::string asked = language == "zh" ? std::string("zh-cn") : language;
    RunOptions options;
    options.timeout = std::chrono::seconds(5);
    options.maxOutputBytes = 64 * 1024;
    std::optional<bool> answer;
    std::string program = "fc-list";
    std::vector<std::string> args{":lang=" + asked, "family"};
    try {
      ProcessResult r = co_await runProcess(std::move(program), std::move(args), options);
      answer = r.exitCode == 0 && !state_detail::trim(r.out).empty();
    } catch (const ProcessTimeoutError&) {
      // Not drawable this time, and asked again later.
    } catch (const ProcessError&) {
      answer = false;
    }
    co_return answer;
  };
}

TvLanguage::TvLanguage(HubDatabase& db, boost::asio::any_io_executor executor,
                       std::function<std::optional<std::string>()> systemLanguageProbe, FontProbe fonts)
    : db_(db),
      executor_(std::move(executor)),
      systemLanguage_(std::move(systemLanguageProbe)),
      fonts_(std::move(fonts)) {}

std::optional<TvLanguage::Stored> TvLanguage::stored() {
  auto text = readHubSetting(db_, "tv_language");
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto language = j.find("language");
  auto by = j.find("by");
  if (language == j.end() || !language->is_string() || by == j.end() || !by->is_string()) return std::nullopt;
  return Stored{by->get<std::string>(), language->get<std::string>()};
}

std::optional<bool> TvLanguage::drawable(const std::string& language) {
  if (language == "en" || language == "de" || language == "es" || language == "fr") return true;
  if (auto it = drawable_.find(language); it != drawable_.end()) return it->second;
  askFonts(language);
  return std::nullopt;
}

void TvLanguage::askFonts(const std::string& language) {
  if (!fonts_ || !asking_.insert(language).second) return;
  std::weak_ptr<bool> alive = alive_;
  boost::asio::co_spawn(
      executor_,
      [this, alive, language]() -> boost::asio::awaitable<void> {
        std::optional<bool> answer;
        try {
          answer = co_await fonts_(language);
        } catch (const std::exception&) {
          answer = false;
        }
        if (alive.expired()) co_return;
        asking_.erase(language);
        if (!answer) {
          nv::coreLog("tv language: the font check for " + language + " did not answer in time; not used");
          co_return;
        }
        drawable_[language] = *answer;
        // Only a language that now draws can change what the TV shows.
        if (!*answer || !shown_) co_return;
        const std::string before = *shown_;
        shown_ = resolve();
        if (*shown_ != before && onChange) onChange();
      },
      boost::asio::detached);
}

std::string TvLanguage::resolve() {
  std::vector<std::pair<std::string, std::string_view>> candidates;
  try {
    if (auto s = stored()) candidates.emplace_back(s->language, kFromApp);
  } catch (const std::exception& e) {
    nv::coreLog(std::string("tv language: the stored choice cannot be read (") + e.what() + ")");
  }
  if (systemLanguage_)
    if (auto l = systemLanguage_()) candidates.emplace_back(*l, kFromSystem);
  for (const auto& [language, source] : candidates) {
    const std::string shownText = state_detail::printable(language);
    if (!hasWords(language)) {
      nv::coreLog("tv language: " + shownText + " from " + std::string(source) + " has no words; not used");
      continue;
    }
    auto can = drawable(language);
    if (!can) {
      nv::coreLog("tv language: " + shownText + " from " + std::string(source) +
                  ": the fonts on this box are still being asked; not used yet");
      continue;
    }
    if (!*can) {
      nv::coreLog("tv language: " + shownText + " from " + std::string(source) +
                  ", but no font on this box covers it; not used");
      continue;
    }
    nv::coreLog("tv language: " + shownText + ", from " + std::string(source));
    return language;
  }
  nv::coreLog("tv language: en");
  return "en";
}

std::string TvLanguage::shown() {
  if (!shown_) shown_ = resolve();
  return *shown_;
}

nlohmann::ordered_json TvLanguage::toJson() {
  Json j = Json::object();
  j["shown"] = shown();
  if (auto s = stored()) j["requested"] = s->language;
  return j;
}

bool TvLanguage::choose(std::string language, const std::string& by, bool explicitChoice,
                        const std::function<bool(const std::string&)>& stillPaired) {
  language = lower(std::string(state_detail::trim(language)));
  if (!explicitChoice) {
    auto s = stored();
    if (s && s->by != by && stillPaired && stillPaired(s->by)) {
      nv::coreLog("tv language: " + state_detail::printable(language) + " asked by another device; keeping " +
                  state_detail::printable(s->language) + ", which the device that set it chose");
      return false;
    }
  }
  const std::string before = shown();
  Json value = Json::object();
  value["language"] = language;
  value["by"] = by;
  writeHubSetting(db_, "tv_language", value.dump());
  shown_.reset();
  const std::string now = shown();
  if (before != now && onChange) onChange();
  return true;
}

}  // namespace kep
