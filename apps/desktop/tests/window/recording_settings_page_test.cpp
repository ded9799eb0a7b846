// The "Recording" panel driven as a user does: the automatic stop's limits, the live summary's
// layout and the speaker switches saved, read back when the panel is shown again and through the
// commands' own reads, and a refused value said beside the part that caused it while the stored
// settings stay as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "window_fixture.hpp"

namespace harkwell_desktop::window_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RecordingSettingsPage : public WindowTest {
 protected:
  std::string stored_text() const {
    std::ifstream in(data_dir() / "config.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Waits until the settings file holds `value` at `pointer`.
  void await_stored(const std::string& pointer, const json& value) {
    const json::json_pointer at(pointer);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (json c = stored_config(); !(c.contains(at) && c[at] == value); c = stored_config()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << pointer << " in " << c.dump();
      std::this_thread::sleep_for(10ms);
    }
  }
  static std::string part(const std::string& name, const std::string& selector) {
    return "document.querySelector('#view-settings [aria-label=Recording] [data-part=" + name +
           "] " + selector + "')";
  }
  std::string value(const std::string& input) { return page("return " + input + ".value;"); }
  std::string checked(const std::string& box) {
    return page("return String(" + box + ".checked);");
  }
  // Presses the part's Save and waits until it says the save went through or why it did not:
  // the refusal's words, or "" when saved.
  std::string save(const std::string& name) {
    const std::string note = part(name, ".note");
    const std::string error = part(name, ".error");
    page(note + ".hidden = true; " + part(name, "button[type=submit]") + ".click(); return 'ok';");
    EXPECT_TRUE(page_until("return String(!" + note + ".hidden || !" + error + ".hidden);"));
    return page("const e = " + error + "; return e.hidden ? '' : e.textContent;");
  }
  void show_again() {
    show_settings("Language");
    show_settings("Recording");
  }
};

TEST_F(RecordingSettingsPage, AutoStopAndLiveSummarySavedReadBackAndRefused) {
  start_desktop();
  show_settings("Recording");
  const std::string silence = part("auto-stop", "input[name=silence-minutes]");
  const std::string max = part("auto-stop", "input[name=max-minutes]");
  EXPECT_EQ(value(silence), "5");
  EXPECT_EQ(value(max), "0");

  // Each row is typed and saved in turn; a refused row leaves the previous limits in force.
  const std::string kTooLong = "Auto-stop times must be at most 1440 minutes";
  const std::string kNotWhole = "Type a whole number of minutes (0 for no limit).";
  struct Case {
    std::string silence, max, error;
    std::uint32_t stored_silence, stored_max;
  };
  const Case cases[] = {
      {"12", "90", "", 12, 90},
      {"0", "1440", "", 0, 1440},
      {"1441", "30", kTooLong, 0, 1440},
      {"3", "99999", kTooLong, 0, 1440},
      {"", "30", kNotWhole, 0, 1440},
      {"2.5", "30", kNotWhole, 0, 1440},
      {"7", "45", "", 7, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence + " / " + c.max);
    const std::string before = stored_text();
    type_into(silence, c.silence);
    type_into(max, c.max);
    EXPECT_EQ(save("auto-stop"), c.error);
    const json expected = {{"silence_minutes", c.stored_silence}, {"max_minutes", c.stored_max}};
    EXPECT_EQ(invoke("auto_stop_settings")["ok"], expected);
    if (c.error.empty()) {
      EXPECT_EQ(stored_config()["auto_stop"], expected);
    } else {
      EXPECT_EQ(stored_text(), before);
      // Said under the form that holds the limits.
      EXPECT_EQ(page("return String(" + part("auto-stop", "form") +
                     ".nextElementSibling === " + part("auto-stop", ".error") + ");"),
                "true");
    }
  }
  show_again();
  EXPECT_EQ(value(silence), "7");
  EXPECT_EQ(value(max), "45");
  EXPECT_EQ(page("return String(" + part("auto-stop", ".error") + ".hidden);"), "true");

  // A layout saved elsewhere is shown line by line; focus points as "description: keywords".
  const json layout = {{"sections", {"Decisions", "Next steps"}},
                       {"instructions", "Keep it short"},
                       {"glossary", {"Harkwell", "ONNX"}},
                       {"focus",
                        {{{"description", "Pricing"}, {"keywords", {"price", "discount"}}},
                         {{"description", "Hiring"}, {"keywords", json::array()}}}}};
  ASSERT_EQ(invoke("save_live_summary_settings", {{"profile", layout}})["ok"], layout);
  show_again();
  const std::string headings = part("live-summary", "textarea[name=summary-headings]");
  const std::string instructions = part("live-summary", "textarea[name=summary-instructions]");
  const std::string glossary = part("live-summary", "textarea[name=summary-glossary]");
  const std::string focus = part("live-summary", "textarea[name=summary-focus]");
  EXPECT_EQ(value(headings), "Decisions\nNext steps");
  EXPECT_EQ(value(instructions), "Keep it short");
  EXPECT_EQ(value(glossary), "Harkwell\nONNX");
  EXPECT_EQ(value(focus), "Pricing: price, discount\nHiring");

  // The engine's own heading for alerts is refused, said beside the form, and nothing is saved.
  const std::string before = stored_text();
  type_into(headings, "alert");
  EXPECT_EQ(save("live-summary"), "Use up to 10 unique summary headings of at most 80 characters");
  EXPECT_EQ(page("return String(" + part("live-summary", "form") +
                 ".nextElementSibling === " + part("live-summary", ".error") + ");"),
            "true");
  EXPECT_EQ(stored_text(), before);
  EXPECT_EQ(invoke("live_summary_settings")["ok"], layout);

  // Typed and saved: spaces around lines and keywords go, the rest is kept as typed.
  type_into(headings, " Risks ");
  type_into(instructions, "Name owners of actions");
  type_into(glossary, "Acme");
  type_into(focus, "Budget :  cost , spend,");
  EXPECT_EQ(save("live-summary"), "");
  const json saved = {{"sections", {"Risks"}},
                      {"instructions", "Name owners of actions"},
                      {"glossary", {"Acme"}},
                      {"focus", {{{"description", "Budget"}, {"keywords", {"cost", "spend"}}}}}};
  EXPECT_EQ(invoke("live_summary_settings")["ok"], saved);
  EXPECT_EQ(stored_config()["global_prompt"], saved);
  show_again();
  EXPECT_EQ(value(headings), "Risks");
  EXPECT_EQ(value(focus), "Budget: cost, spend");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-recording.png"));
  }
}

TEST_F(RecordingSettingsPage, SpeakerSwitchesSavedReadBackAndRefused) {
  start_desktop();
  show_settings("Recording");
  const std::string enabled = part("voiceprints", "input[name=voiceprints]");
  const std::string auto_create = part("voiceprints", "input[name=voiceprints-auto-create]");
  const std::string after_only = part("voiceprints", "input[name=voiceprints-after-only]");
  const std::string status = part("voiceprints", "[data-voiceprints=status]");
  const std::string options_error = after_only + ".closest('label').nextElementSibling";
  EXPECT_EQ(checked(enabled), "true");
  EXPECT_EQ(checked(auto_create), "true");
  EXPECT_EQ(checked(after_only), "false");

  // Off: the status says so, and the settings and the engine agree.
  page(enabled + ".click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + status +
                         ".textContent.startsWith('Voiceprints are switched off'));"))
      << element_text(status);
  EXPECT_EQ(stored_config()["voiceprints"]["enabled"], false);
  EXPECT_EQ(invoke("voice_model_status")["ok"]["state"], "off");

  page(auto_create + ".click(); " + after_only + ".click(); return 'ok';");
  await_stored("/voiceprints/after_only", true);
  await_stored("/voiceprints/auto_create", false);
  EXPECT_EQ(invoke("voiceprint_options")["ok"],
            json({{"after_only", true}, {"auto_create", false}}));
  show_again();
  EXPECT_EQ(checked(enabled), "false");
  EXPECT_EQ(checked(auto_create), "false");
  EXPECT_EQ(checked(after_only), "true");

  // A save that fails is said under the options, whose boxes show what is stored.
  const fs::path settings_file = data_dir() / "config.json";
  const std::string kept = stored_text();
  fs::remove(settings_file);
  fs::create_directory(settings_file);
  page(after_only + ".click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(!" + options_error + ".hidden);"));
  EXPECT_NE(element_text(options_error), "");
  EXPECT_EQ(checked(after_only), "true");
  EXPECT_EQ(invoke("voiceprint_options")["ok"],
            json({{"after_only", true}, {"auto_create", false}}));
  fs::remove(settings_file);
  std::ofstream(settings_file) << kept;

  // On again: the engine prepares its model and the status no longer says off.
  page(enabled + ".click(); return 'ok';");
  await_stored("/voiceprints/enabled", true);
  ASSERT_TRUE(page_until("return String(" + enabled + ".checked && !" + status +
                         ".textContent.startsWith('Voiceprints are switched off'));"))
      << element_text(status);
  EXPECT_NE(invoke("voice_model_status")["ok"]["state"], "off");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    page(part("voiceprints", "h3") + ".scrollIntoView(); return 'ok';");
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-recording-speakers.png"));
  }
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
