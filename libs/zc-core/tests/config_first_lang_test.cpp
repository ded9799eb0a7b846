// The language a first start gives the settings: the user's locale where it names an interface
// language, and never a change to a settings file that exists.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config_test_support.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/config/ui_lang.hpp"

namespace {

using namespace zc_core::config;

// The locale variables of one case; a missing name is not set.
using FirstLangEnv = std::map<std::string, std::string>;

std::string first_lang_with(const FirstLangEnv& env) {
  return first_start_output_lang([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(FirstStartLanguage, FollowsTheFirstLocaleVariableSet) {
  struct Case {
    FirstLangEnv env;
    std::string want;
  };
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "C"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "ja_JP"}}, "ja"},
      {{{"LANG", "en_GB.UTF-8"}}, "en"},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt"},
      {{{"LANG", "fr_FR@euro"}}, "fr"},
      {{{"LANG", "ru"}}, "ru"},
      {{}, "zh"},
      {{{"LANG", ""}}, "zh"},
      {{{"LANG", "xx_YY"}}, "zh"},
      {{{"LANG", "english"}}, "zh"},
      {{{"LC_ALL", "es_ES.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "es"},
      {{{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "fr"},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "ja"},
      // A variable set but empty is passed over; the first one set decides even when it names
      // no interface language.
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "ru_RU.UTF-8"}}, "ru"},
      {{{"LC_ALL", "xx_YY"}, {"LANG", "de_DE.UTF-8"}}, "zh"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [name, value] : c.env) label += name + "=" + value + " ";
    EXPECT_EQ(first_lang_with(c.env), c.want) << label;
  }
}

class FirstStartDocument : public ::testing::Test {
 protected:
  config_test::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "data";

  Config first_in(const std::string& lang) {
    Config first;
    first.output_lang = lang;
    return first;
  }
};

TEST_F(FirstStartDocument, OnlyAMissingFileTakesTheFirstLanguage) {
  // Missing: the first start's language is written and answered.
  EXPECT_EQ(Config::load_or_init(dir_, first_in("de")).output_lang, "de");
  EXPECT_EQ(Config::load_strict(dir_).output_lang, "de");
  // From then on the file decides, whatever the locale says now.
  EXPECT_EQ(Config::load_or_init(dir_, first_in("ja")).output_lang, "de");

  // An existing file keeps its language, and one without the key reads the stored default.
  config_test::write_file(dir_ / "config.json", R"({"output_lang":"fr"})");
  EXPECT_EQ(Config::load_or_init(dir_, first_in("de")).output_lang, "fr");
  config_test::write_file(dir_ / "config.json", "{}");
  EXPECT_EQ(Config::load_or_init(dir_, first_in("de")).output_lang, "zh");
  EXPECT_EQ(config_test::read_file(dir_ / "config.json"), "{}");
}

}  // namespace
