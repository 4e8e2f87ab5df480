#pragma once
// The one language the TV wall speaks: asked by a paired device, else the machine's system language, else
// English, and only when the hub has its words and an installed font can draw it.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "walls/tv_strings.h"

namespace kep {

class HubDatabase;

// The language of a locale text such as a LANG value ("de_DE.UTF-8" gives "de"); none for empty, C or POSIX.
std::optional<std::string> localeLanguage(std::string_view locale);
// LC_ALL, LC_MESSAGES, LANG, then the LANG lines of the files; none when nothing names a language.
std::optional<std::string> systemLanguage(const std::map<std::string, std::string, std::less<>>& environment,
                                          const std::vector<std::string>& files = {"/etc/default/locale",
                                                                                   "/etc/locale.conf"});

// Whether installed fonts draw the language: true, false, or none when the answer is not to be remembered (the
// font program ran past its limit).
using FontProbe = std::function<boost::asio::awaitable<std::optional<bool>>(std::string language)>;
// `fc-list :lang=<language> family` as a child with a 5 s limit.
FontProbe fcListProbe();

class TvLanguage {
 public:
  struct Stored {
    std::string by;
    std::string language;
  };

  TvLanguage(HubDatabase& db, boost::asio::any_io_executor executor,
             std::function<std::optional<std::string>()> systemLanguageProbe, FontProbe fonts);

  // Called when the shown language changes (a choice, or a font answer that arrived later).
  std::function<void()> onChange;

  std::optional<Stored> stored();
  // Works the shown language out afresh and logs the choice. A language whose fonts have not answered yet is not
  // used; the probe runs in the background and a drawable answer works the language out again.
  std::string resolve();
  std::string shown();
  TvStrings strings() { return TvStrings::forLanguage(shown()); }
  nlohmann::ordered_json toJson();
  bool choose(std::string language, const std::string& by, bool explicitChoice,
              const std::function<bool(const std::string& deviceId)>& stillPaired);

 private:
  // Known answers only; starts the probe for an unknown language.
  std::optional<bool> drawable(const std::string& language);
  void askFonts(const std::string& language);

  HubDatabase& db_;
  boost::asio::any_io_executor executor_;
  std::function<std::optional<std::string>()> systemLanguage_;
  FontProbe fonts_;
  std::optional<std::string> shown_;
  std::map<std::string, bool> drawable_;
  std::set<std::string> asking_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kep
