#pragma once
// The texts the hub asks the wall renderer to write on a television, in one of the built-in languages.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kep {

class TvStrings {
 public:
  // The strings of that language when the table has it (exact code), else English.
  static TvStrings forLanguage(std::string_view language);
  // The table's language codes, in its (ascending) order.
  static const std::vector<std::string>& languages();

  const std::string& language() const { return language_; }
  // The key's text in this language, or the English text when the language lacks it; "" for an unknown key.
  std::string lookup(std::string_view key) const;
  std::string reconnecting() const { return lookup("tvWallReconnecting"); }
  std::string noSignal() const { return lookup("tvWallNoSignal"); }
  std::string signInRefused() const { return lookup("tvWallSignInRefused"); }
  std::string scanPrompt() const { return lookup("tvCardScanPrompt"); }
  std::string wakeBody() const { return lookup("tvCardWakeBody"); }
  std::string wakeSubtitle() const { return lookup("tvCardWakeSubtitle"); }
  // The members the wall document carries for this language: empty for English, else `labels` and `locale`.
  nlohmann::ordered_json labels() const;

 private:
  explicit TvStrings(std::string language) : language_(std::move(language)) {}
  std::string language_;
};

}  // namespace kep
