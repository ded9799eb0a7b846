// The "Diagnostics" and "Voice assistant" panels driven as a user does: the switch for crash
// reports and usage data saved and read back, the logs folder handed to the desktop's opener, a
// refused save or opening said beside its control; the assistant's model and key saved and read
// back without the key ever reaching the page, and the assistant on the Record view saying where
// the missing key is set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "scoped_env.hpp"
#include "window_fixture.hpp"

namespace harkwell_desktop::window_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsPanelsPage : public WindowTest {
 protected:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The element `selector` picks inside the panel titled `title`, as a page expression.
  static std::string in_panel(const std::string& title, const std::string& selector) {
    return "document.querySelector('#view-settings [role=tabpanel][aria-label=\"" + title + "\"] " +
           selector + "')";
  }
  static std::string text_is(const std::string& expression, const std::string& words) {
    return "(" + expression + ")?.textContent === " + json(words).dump();
  }
};

TEST_F(SettingsPanelsPage, DiagnosticsSwitchAndLogsFolder) {
  // The desktop's opener (xdg-open, no desktop environment here) hands folders to $BROWSER.
  const fs::path opened = dir_.path() / "opened.txt";
  const fs::path answer = dir_.path() / "browser-status";
  const fs::path browser = dir_.path() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string()
                         << "'\nexit $(cat '" << answer.string() << "')\n";
  fs::permissions(browser, fs::perms::owner_all);
  std::ofstream(answer) << "0";
  harkwell_desktop::testing::ScopedEnv env;
  env.set("BROWSER", browser.string());

  start_desktop();
  show_settings("Diagnostics");
  const std::string box = in_panel("Diagnostics", "input[name=diagnostics]");
  const std::string error = in_panel("Diagnostics", ".error");
  const std::string logs = invoke("diagnostics_settings")["ok"].value("logs_dir", "");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(page("return String(" + box + ".checked);"), "true");
  EXPECT_EQ(element_text(in_panel("Diagnostics", ".path")), "Logs are kept in " + logs);

  // Switched off, saved, and read back when the panel is shown again.
  page(box + ".click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + error + ".hidden);"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (stored_config().value("diagnostics_enabled", true)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << stored_config().dump();
    std::this_thread::sleep_for(10ms);
  }
  show_settings("Language");
  show_settings("Diagnostics");
  EXPECT_EQ(page("return String(" + box + ".checked);"), "false");
  EXPECT_EQ(invoke("diagnostics_settings")["ok"]["enabled"], false);

  // A save that fails is said under the switch, which shows what is stored.
  const fs::path settings_file = data_dir() / "config.json";
  fs::remove(settings_file);
  fs::create_directory(settings_file);
  page(box + ".click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(!" + error + ".hidden);"));
  EXPECT_NE(element_text(error), "");
  EXPECT_EQ(page("return String(" + box + ".checked);"), "false");
  EXPECT_EQ(
      page("return String(" + box + ".closest('label').nextElementSibling === " + error + ");"),
      "true");
  EXPECT_EQ(invoke("diagnostics_settings")["ok"]["enabled"], false);
  fs::remove(settings_file);
  page(box + ".click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + error + ".hidden && " + box + ".checked);"));
  EXPECT_EQ(invoke("diagnostics_settings")["ok"]["enabled"], true);

  // The logs folder goes to the opener; its failure is said under the button.
  const std::string open_button =
      "[...document.querySelectorAll('#view-settings [aria-label=Diagnostics] button')]"
      ".find((b) => b.textContent === 'Open logs folder')";
  page(open_button + ".click(); return 'ok';");
  const auto opened_by = std::chrono::steady_clock::now() + 20s;
  while (slurp(opened) != logs + "\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), opened_by) << slurp(opened);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fs::is_directory(logs));
  std::ofstream(answer, std::ios::trunc) << "1";
  page(open_button + ".click(); return 'ok';");
  const std::string open_error = open_button + ".closest('.actions').nextElementSibling";
  ASSERT_TRUE(page_until("return String(!" + open_error + ".hidden);"));
  EXPECT_EQ(element_text(open_error), "Could not open logs folder");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-diagnostics.png"));
  }
}

TEST_F(SettingsPanelsPage, VoiceAssistantKeySavedAndReadBackNeverShown) {
  start_desktop();
  // The assistant on the Record view says that the key is missing and where it is set.
  const std::string missing = "document.querySelector('#view-record .key-missing')";
  ASSERT_TRUE(page_until("return String(" + missing + " !== null && !" + missing + ".hidden);"));
  EXPECT_EQ(element_text(missing),
            "The voice assistant needs an API key. Set it in Settings › Voice assistant");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "record-assistant-key-missing.png"));
  }
  page(missing + ".querySelector('button').click(); return 'ok';");
  const std::string box = "document.getElementById('settings-voice-assistant')";
  ASSERT_TRUE(page_until("return String(!document.getElementById('view-settings').hidden && !" +
                         box + ".hidden && !" + box + ".hasAttribute('aria-busy'));"));
  EXPECT_EQ(page("return document.querySelector('#view-settings [role=tab][aria-selected=true]')"
                 ".textContent;"),
            "Voice assistant");

  const std::string model = in_panel("Voice assistant", "input[name=realtime-model]");
  const std::string key = in_panel("Voice assistant", "input[name=realtime-key]");
  const std::string error = in_panel("Voice assistant", ".error");
  const std::string state = in_panel("Voice assistant", ".key-state");
  const std::string save = in_panel("Voice assistant", "button[type=submit]");
  const std::string stored_model =
      stored_config().value("/realtime/model"_json_pointer, std::string());
  EXPECT_EQ(page("return " + model + ".value;"), stored_model);
  EXPECT_EQ(element_text(state), "No key saved: the assistant cannot start.");

  // A model name the core refuses is said beside the form, and nothing is saved.
  const std::string before = slurp(data_dir() / "config.json");
  type_into(model, "gpt realtime");
  type_into(key, "voice-key-1");
  page(save + ".click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(!" + error + ".hidden);"));
  EXPECT_EQ(element_text(error), "Invalid Realtime model name");
  EXPECT_EQ(
      page("return String(" + save + ".closest('form').nextElementSibling === " + error + ");"),
      "true");
  EXPECT_EQ(slurp(data_dir() / "config.json"), before);

  type_into(model, "gpt-realtime-mini");
  page(save + ".click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + text_is(state, "A key is saved.") + ");"))
      << element_text(error);
  EXPECT_EQ(page("return String(" + error + ".hidden);"), "true");
  EXPECT_EQ(page("return " + key + ".value + '|' + " + key + ".placeholder;"),
            "|Saved (type to replace)");
  EXPECT_EQ(stored_config()["realtime"]["api_key"], "voice-key-1");
  EXPECT_EQ(stored_config()["realtime"]["model"], "gpt-realtime-mini");
  // The key stays in the settings file: neither the answers nor the page hold it.
  EXPECT_EQ(invoke("realtime_settings"),
            json({{"ok", {{"key_set", true}, {"model", "gpt-realtime-mini"}}}}));
  EXPECT_EQ(page("return String(document.documentElement.outerHTML.includes('voice-key-1'));"),
            "false");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-voice-assistant.png"));
  }

  // The Record view no longer asks for the key; shown again, the panel reads what is saved.
  page("document.querySelector('#nav button[data-view=\"record\"]').click(); return 'ok';");
  EXPECT_TRUE(page_until("return String(" + missing + ".hidden);"));
  show_settings("Voice assistant");
  EXPECT_EQ(page("return " + model + ".value;"), "gpt-realtime-mini");
  EXPECT_EQ(element_text(state), "A key is saved.");

  // Removed, the key is gone from the settings and the assistant asks for it again.
  page(
      "[...document.querySelectorAll('#settings-voice-assistant button')]"
      ".find((b) => b.textContent === 'Remove the key').click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(" +
                         text_is(state, "No key saved: the assistant cannot start.") + ");"));
  EXPECT_EQ(stored_config()["realtime"]["api_key"], "");
  page("document.querySelector('#nav button[data-view=\"record\"]').click(); return 'ok';");
  EXPECT_TRUE(page_until("return String(!" + missing + ".hidden);"));
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
