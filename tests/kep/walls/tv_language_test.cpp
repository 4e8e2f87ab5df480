#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "state/hub_database.h"
#include "state/hub_settings.h"
#include "walls/tv_language.h"

namespace kep {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kep-tvlang-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(LocaleLanguage, TakesTheLanguagePart) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"de_DE.UTF-8", "de"},     {" fr ", "fr"},          {"ZH-cn", "zh"},    {"ja@x", "ja"},
      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"", std::nullopt}, {"_US", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(localeLanguage(text), want) << text;
}

TEST(SystemLanguage, VariablesThenFiles) {
  TempDir dir;
  const std::string file = (dir.path / "locale").string();
  EXPECT_EQ(systemLanguage(Env{{"LC_ALL", "C"}, {"LANG", "fr_FR.UTF-8"}}, {}), "fr");
  std::ofstream(file) << "# comment\n  LANG = \"ja_JP.UTF-8\"\nLANG=de_DE\n";
  EXPECT_EQ(systemLanguage(Env{{"LANG", "C"}}, {(dir.path / "none").string(), file}), "ja");
  std::ofstream(file) << "LANGUAGE=es\nLANG='ko_KR.UTF-8'\n";
  EXPECT_EQ(systemLanguage(Env{}, {file}), "ko");
  EXPECT_FALSE(systemLanguage(Env{}, {(dir.path / "none").string()}));
}

class TvLanguageTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<HubDatabase> db = HubDatabase::open(dir.path);
  boost::asio::io_context io;
  std::optional<std::string> system;
  std::vector<std::string> asked;
  // language -> answer; a language without one never answers within the test (a hung fc-list).
  std::map<std::string, std::optional<bool>> fonts;
  int changes = 0;

  std::unique_ptr<TvLanguage> make() {
    auto t = std::make_unique<TvLanguage>(
        *db, io.get_executor(), [this] { return system; },
        [this](std::string language) -> boost::asio::awaitable<std::optional<bool>> {
          asked.push_back(language);
          auto it = fonts.find(language);
          if (it == fonts.end()) {
            boost::asio::steady_timer forever(io, std::chrono::hours(1));
            co_await forever.async_wait(boost::asio::use_awaitable);
          }
          co_return it->second;
        });
    t->onChange = [this] { ++changes; };
    return t;
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST_F(TvLanguageTest, SystemLanguageWithoutAskingFontsForLatinScripts) {
  system = "de";
  auto t = make();
  EXPECT_EQ(t->shown(), "de");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(t->toJson().dump(), R"({"shown":"de"})");
  system = "pt";
  EXPECT_EQ(t->resolve(), "en");
}

TEST_F(TvLanguageTest, AHungFontProbeNeverHoldsTheAnswerBack) {
  system = "ko";  // the fake never answers for ko
  auto t = make();
  EXPECT_EQ(t->shown(), "en");
  settle();
  EXPECT_EQ(asked, (std::vector<std::string>{"ko"}));
  EXPECT_EQ(t->shown(), "en");
  EXPECT_EQ(t->resolve(), "en");
  settle();
  EXPECT_EQ(asked.size(), 1u);  // one probe per language at a time
}

TEST_F(TvLanguageTest, ADrawableAnswerChangesTheShownLanguage) {
  fonts["zh"] = true;
  system = "zh";
  auto t = make();
  EXPECT_EQ(t->shown(), "en");
  settle();
  EXPECT_EQ(t->shown(), "zh");
  EXPECT_EQ(changes, 1);
  // A remembered answer is not asked again.
  EXPECT_EQ(t->resolve(), "zh");
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(TvLanguageTest, UnansweredProbeIsAskedAgainLater) {
  fonts["th"] = std::nullopt;  // ran past its limit
  system = "th";
  auto t = make();
  EXPECT_EQ(t->shown(), "en");
  settle();
  EXPECT_EQ(t->resolve(), "en");
  settle();
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(TvLanguageTest, ChoicesOfOtherDevicesAndTheLocalCaller) {
  auto t = make();
  std::set<std::string> paired{"A", "B"};
  auto stillPaired = [&](const std::string& id) { return paired.contains(id); };
  EXPECT_EQ(t->shown(), "en");
  EXPECT_TRUE(t->choose(" DE ", "A", false, stillPaired));
  EXPECT_EQ(readHubSetting(*db, "tv_language"), R"({"language":"de","by":"A"})");
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(t->choose("fr", "B", false, stillPaired));
  EXPECT_EQ(t->toJson().dump(), R"({"shown":"de","requested":"de"})");
  EXPECT_TRUE(t->choose("fr", "B", true, stillPaired));
  paired.erase("B");
  EXPECT_TRUE(t->choose("es", "A", false, stillPaired));
  EXPECT_FALSE(t->choose("fr", "hub", false, stillPaired));  // the local caller too keeps A's choice
  EXPECT_TRUE(t->choose("fr", "hub", true, stillPaired));
  EXPECT_TRUE(t->choose("de", "A", false, stillPaired));  // "hub" never holds a choice
  const int before = changes;
  EXPECT_TRUE(t->choose("de", "A", false, stillPaired));
  EXPECT_EQ(changes, before);
  writeHubSetting(*db, "tv_language", "{");
  EXPECT_FALSE(t->stored());
}

}  // namespace
}  // namespace kep
