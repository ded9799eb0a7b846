// The page in the user's language: with the settings in German or Japanese, no view and no
// Settings panel shows an English text of the page's own where that language has its own words,
// the Language choice shows the language in force, and choosing another language in the panel
// shows the page in it, without losing text typed elsewhere.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "window/window_fixture.hpp"

namespace harkwell_desktop::window_testing {
namespace {

// Every text the page passes to t() or marks in index.html, as the tables' checker collects it.
nlohmann::json page_language_texts() {
  const auto checker =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "ui" / "texts_check.mjs";
  const std::string command = "node " + checker.string() + " --texts";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return nlohmann::json::parse(out, nullptr, false);
}

// Walks what the page shows now: the texts of visible elements, the options of visible choices
// and the placeholder, title and aria-label of visible elements. Answers, as JSON, those that
// are an English text of the page (`window.__englishTexts`) which the language in force
// (`window.__langTable`) says otherwise or not at all.
constexpr const char* kPageLanguageWalk = R"(
  const english = window.__englishTexts;
  const table = window.__langTable;
  const shown = (el) => el.getClientRects().length > 0 && !el.closest('[hidden]');
  const found = new Set();
  const check = (text) => {
    const s = String(text ?? '').trim();
    if (s === '' || !english.has(s)) return;
    if (Object.prototype.hasOwnProperty.call(table, s) && table[s] === s) return;
    found.add(s);
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (!parent || parent.closest('script, style')) continue;
    if (parent.tagName === 'OPTION' ? shown(parent.closest('select')) : shown(parent)) check(n.data);
  }
  for (const el of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
    if (!shown(el)) continue;
    for (const name of ['placeholder', 'title', 'aria-label']) check(el.getAttribute(name));
  }
  check(document.title);
  return [...found];
)";

class PageLanguageTest : public WindowTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override { c.output_lang = lang_; }

  // Starts the page in `lang` with the English texts and that language's table at hand.
  void start_in(const std::string& lang) {
    lang_ = lang;
    start_desktop();
    const auto texts = page_language_texts();
    ASSERT_TRUE(texts.is_array() && !texts.empty()) << "the texts checker gave no texts";
    const std::string table =
        lang == "en" ? "{}" : "(await import('harkwell://app/lang/" + lang + ".js')).default";
    page("window.__englishTexts = new Set(" + texts.dump() + ");"
         "window.__langTable = " + table + "; return 'ok';");
  }

  // The English texts shown where the language has its own, by where they were seen.
  std::string english_left(const std::string& where) {
    const auto left = nlohmann::json::parse(page(kPageLanguageWalk), nullptr, false);
    if (!left.is_array() || left.empty()) return "";
    return where + ": " + left.dump() + "\n";
  }

  std::string lang_ = "en";
};

class PageLanguageWalk : public PageLanguageTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(PageLanguageWalk, NoViewShowsEnglishWhereTheLanguageHasItsOwnWords) {
  const std::string lang = GetParam();
  start_in(lang);
  EXPECT_EQ(page("return document.documentElement.lang;"), lang);
  std::string left = english_left("Record");

  page("document.querySelector('#nav button[data-view=\"recordings\"]').click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(!document.getElementById('view-recordings').hidden);"));
  left += english_left("Recordings");

  const auto titles = nlohmann::json::parse(
      page("return [...document.querySelectorAll('#view-settings [role=tab]')]"
           ".map((t) => t.textContent);"));
  ASSERT_GT(titles.size(), 10u);
  int shot = 0;
  for (const auto& title : titles) {
    show_settings(title.get<std::string>());
    left += english_left("Settings, " + title.get<std::string>());
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      snapshot_page(std::filesystem::path(dir) / ("language-" + lang + "-" + std::to_string(++shot) + ".png"));
    }
  }
  EXPECT_EQ(left, "") << "English texts shown in " << lang;

  // The Language choice shows the language in force, each language named in its own words.
  const auto language = page("return window.__langTable['Language'] ?? 'Language';");
  show_settings(language);
  const auto choice = nlohmann::json::parse(page(R"(
      const select = document.querySelector('#view-settings select[name=output-lang]');
      return { value: select.value, names: [...select.options].map((o) => o.textContent) };)"));
  EXPECT_EQ(choice["value"], lang);
  EXPECT_EQ(choice["names"], nlohmann::json::parse(R"(["English", "Español", "Deutsch",
      "Français", "日本語", "Русский", "中文", "Português"])"));
}

INSTANTIATE_TEST_SUITE_P(Languages, PageLanguageWalk, ::testing::Values("de", "ja"));

// Picks `code` in the Language panel's choice as a user does.
constexpr const char* kPickLanguage = R"(
  const select = document.querySelector('#view-settings select[name=output-lang]');
  select.value = '%s';
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return 'ok';)";

std::string pick_language_script(const std::string& code) {
  std::string script = kPickLanguage;
  script.replace(script.find("%s"), 2, code);
  return script;
}

TEST_F(PageLanguageTest, ChoosingALanguageShowsThePageInIt) {
  start_in("en");
  show_settings("Language");
  EXPECT_EQ(page("return document.querySelector('#view-settings select[name=output-lang]').value;"),
            "en");
  page(pick_language_script("de"));
  // The page reloads in German and shows the Language panel again.
  ASSERT_TRUE(page_until(
      "return String(document.documentElement.dataset.ready === 'true' && "
      "document.querySelector('#nav button[data-view=\"record\"]').textContent === 'Aufnehmen');"))
      << element_text("document.querySelector('#nav')");
  EXPECT_EQ(element_text("document.querySelector('#nav button[data-view=\"settings\"]')"),
            "Einstellungen");
  EXPECT_EQ(page("return document.querySelector('#nav').getAttribute('aria-label');"), "Ansichten");
  EXPECT_EQ(page("const s = document.querySelector('#view-settings select[name=output-lang]');"
                 "return String(!document.getElementById('view-settings').hidden && "
                 "s.getClientRects().length > 0 && s.value);"),
            "de");
  EXPECT_EQ(stored_config()["output_lang"], "de");
  EXPECT_EQ(engine_->config().output_lang, "de");
}

TEST_F(PageLanguageTest, TextTypedElsewhereHoldsTheReloadBack) {
  start_in("en");
  show_settings("Context projects");
  const std::string name = "document.querySelector('#view-settings input[aria-label=\"Project name\"]')";
  type_into(name, "Pricing calls");
  show_settings("Language");
  page("window.__pageBeforeTheChoice = true; return 'ok';");
  page(pick_language_script("ja"));
  // Saved, but the page stays until the user reloads it: the typed name is still there.
  ASSERT_TRUE(page_until(
      "const p = document.querySelector('#view-settings .language-pending');"
      "return String(Boolean(p) && !p.hidden);"));
  EXPECT_EQ(stored_config()["output_lang"], "ja");
  EXPECT_EQ(page("return String(window.__pageBeforeTheChoice === true);"), "true");
  EXPECT_EQ(page("return " + name + ".value;"), "Pricing calls");
  EXPECT_EQ(element_text("document.querySelector('#view-settings .language-pending p')"),
            "Saved. The page changes to 日本語 when it is reloaded; reloading now would lose text "
            "typed elsewhere and not saved yet.");

  page("[...document.querySelectorAll('#view-settings .language-pending button')]"
       ".find((b) => b.textContent === 'Reload now').click(); return 'ok';");
  ASSERT_TRUE(page_until(
      "return String(document.documentElement.dataset.ready === 'true' && "
      "document.querySelector('#nav button[data-view=\"settings\"]').textContent === '設定');"));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
