/*
 * Runs the recording, language, voiceprint and diagnostics settings commands against a started
 * application and checks what each answers, what it saves and what it sets off elsewhere. A long
 * table feeds one shared state through the commands in turn, so later rows see what earlier rows
 * saved. The other tests cover a key from the environment, saves that fail, and changes aimed at a
 * running recording, whether the engine or a browser tab runs it. Effects outside the config are
 * read from the test shell, under its mutex.
 */
#include <gtest/gtest.h>

#include "harkwell_desktop/settings/recording_settings.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/telemetry/settings.hpp"
#include "settings_fixture.hpp"
#include "zc_core/config/config.hpp"
#include "zc_store/store.hpp"

namespace harkwell_desktop {
namespace {

using nlohmann::json;

struct RecordingSettingsTest : testing::SettingsTest {
  void SetUp() override { start_default(); }
};

// Every command that saves: its outcome, then whether config.json changed.
TEST_F(RecordingSettingsTest, TheThirteenCommands) {
  struct Case {
    // Shown through SCOPED_TRACE when a row fails, as the rows share the same expectations.
    std::string name;
    std::function<zc_core::json::Value()> run;
    std::string outcome;  // the answer's JSON text, or the error
    bool writes;
  };
  using zc_core::config::LiveSummary;
  // One heading more than the limit of ten; all are different and short, so only their number can
  // be the reason for the refusal.
  LiveSummary eleven;
  for (int i = 0; i < 11; ++i) eleven.sections.push_back("Heading " + std::to_string(i));
  // Built from JSON with a single member, so the other fields take their defaults and come back as
  // empty lists in the saved profile.
  const auto profile_only_instructions = zc_core::json::from_value<LiveSummary>(
      zc_core::json::parse(R"({"instructions":"Be brief"})"));
  const std::string logs = telemetry::logs_dir().string();
  auto& s = state_;
  // Views built as free objects come out sorted already; records keep their own order.
  const auto ordered = [](const json& j) { return zc_core::json::Value::parse(j.dump()); };
  // The order of rows is part of the test. The key stored in the second row keeps key_set true
  // while later saves pass nullopt, until an empty string clears it. The auto-stop view still
  // shows 1440 and 0 after the refused 3 and 1441, so a refusal saves neither number. The
  // diagnostics view expects "de" from the language row before it.
  const std::vector<Case> cases = {
      {"realtime view", [&] { return ordered(realtime_settings(s)); },
       R"({"key_set":false,"model":"gpt-realtime-mini"})", false},
      {"realtime model trimmed, key stored",
       [&] { return ordered(save_realtime_settings(s, " gpt-x ", " k ")); },
       R"({"key_set":true,"model":"gpt-x"})", true},
      {"realtime model of 100",
       [&] { return ordered(save_realtime_settings(s, std::string(100, 'm'), std::nullopt)); },
       R"({"key_set":true,"model":")" + std::string(100, 'm') + R"("})", true},
      {"realtime model of 101",
       [&] { return ordered(save_realtime_settings(s, std::string(101, 'm'), std::nullopt)); },
       "Invalid Realtime model name", false},
      {"realtime model with a space",
       [&] { return ordered(save_realtime_settings(s, "gpt x", std::nullopt)); },
       "Invalid Realtime model name", false},
      {"realtime model with a slash",
       [&] { return ordered(save_realtime_settings(s, "a/b", std::nullopt)); },
       "Invalid Realtime model name", false},
      {"realtime empty key", [&] { return ordered(save_realtime_settings(s, "gpt-x", "")); },
       R"({"key_set":false,"model":"gpt-x"})", true},
      {"summary profile", [&] { return save_live_summary_settings(s, profile_only_instructions); },
       R"({"sections":[],"instructions":"Be brief","glossary":[],"focus":[]})", true},
      {"summary profile of 11 headings", [&] { return save_live_summary_settings(s, eleven); },
       "Use up to 10 unique summary headings of at most 80 characters", false},
      {"summary view", [&] { return live_summary_settings(s); },
       R"({"sections":[],"instructions":"Be brief","glossary":[],"focus":[]})", false},
      {"auto-stop 1440", [&] { return save_auto_stop(s, std::nullopt, 1440, 0); },
       R"({"silence_minutes":1440,"max_minutes":0})", true},
      {"auto-stop 1441", [&] { return save_auto_stop(s, std::nullopt, 3, 1441); },
       "Auto-stop times must be at most 1440 minutes", false},
      {"auto-stop of a recording not running", [&] { return save_auto_stop(s, "01ghost", 1, 1); },
       "session 01ghost is not active", false},
      {"auto-stop view", [&] { return auto_stop_settings(s); },
       R"({"silence_minutes":1440,"max_minutes":0})", false},
      {"language EN",
       [&] {
         // Language codes are matched exactly, without folding case, dropping a region or
         // trimming. A command without an answer returns a default Value, whose text is "null".
         set_output_lang(s, "EN");
         return zc_core::json::Value();
       },
       "Unsupported language", false},
      {"language en-US",
       [&] {
         set_output_lang(s, "en-US");
         return zc_core::json::Value();
       },
       "Unsupported language", false},
      {"language with a blank",
       [&] {
         set_output_lang(s, " de");
         return zc_core::json::Value();
       },
       "Unsupported language", false},
      {"language already set",
       [&] {
         // "zh" is the language the application starts with, so choosing it changes nothing and
         // must not touch the config or the menus.
         set_output_lang(s, "zh");
         return zc_core::json::Value();
       },
       "null", false},
      {"language de",
       [&] {
         set_output_lang(s, "de");
         return zc_core::json::Value();
       },
       "null", true},
      {"voiceprints off",
       [&] {
         auto status = set_voiceprints(s, false);
         // The size belongs to the model in use, so it is compared with the engine's figure and
         // then removed, leaving a text that can be written out in the table.
         EXPECT_EQ(status["bytes"], state_.engine->voice_model().bytes);
         status.erase("bytes");
         return ordered(status);
       },
       R"({"error":null,"model":"campplus-zh-en-advanced","state":"off"})", true},
      {"voiceprint options unchanged",
       [&] { return ordered(set_voiceprint_options(s, std::nullopt, std::nullopt)); },
       R"({"after_only":false,"auto_create":true})", false},
      {"voiceprint options", [&] { return ordered(set_voiceprint_options(s, false, true)); },
       R"({"after_only":true,"auto_create":false})", true},
      {"voiceprint view", [&] { return ordered(voiceprint_options(s)); },
       R"({"after_only":true,"auto_create":false})", false},
      {"diagnostics view", [&] { return ordered(diagnostics_settings(s)); },
       json{{"enabled", true}, {"logs_dir", logs}, {"output_lang", "de"}}.dump(), false},
      {"mode LIVE",
       [&] {
         // The mode is checked before the recording is looked up: a bad mode is an error even for
         // an id that does not exist, while the next row shows a good mode for an unknown id
         // passing quietly.
         set_mode(s, "x", "LIVE");
         return zc_core::json::Value();
       },
       "bad mode", false},
      {"mode of an unknown recording",
       [&] {
         set_mode(s, "01unknown", "after");
         return zc_core::json::Value();
       },
       "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, since earlier rows may have changed the config already.
    const auto before = config_text();
    std::string outcome;
    try {
      outcome = c.run().dump();
    } catch (const std::exception& e) {
      // Errors land in the same string as answers, so a row that throws where an answer was
      // expected shows the message in the failure.
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    // Checked in both directions: views, refusals and unchanged values must leave the text alone,
    // and real changes must reach it.
    EXPECT_EQ(config_text() != before, c.writes);
  }
  // The realtime key never shows; the menus were rebuilt once, for "de".
  EXPECT_EQ(state_.engine->config().realtime.api_key, "");
  std::lock_guard lock(shell_->mu);
  ASSERT_EQ(shell_->menus.size(), 1u);
  EXPECT_EQ(shell_->menus[0], l10n::Lang::De);
}

TEST_F(RecordingSettingsTest, RealtimeKeyFromTheVariableUntilOneIsTyped) {
  // With no key typed, the one in the variable counts as set; saving with nullopt leaves that
  // arrangement in place.
  testing::ScopedEnvVar env("OPENAI_API_KEY", "sk-env");
  EXPECT_TRUE(realtime_settings(state_)["key_set"]);
  EXPECT_EQ(save_realtime_settings(state_, "gpt-x", std::nullopt)["key_set"], true);
  const auto view = save_realtime_settings(state_, "gpt-x", "sk-secret");
  // The prefix "sk-" is common to the variable's key and the typed one, so one search rules out
  // both in the answer.
  EXPECT_EQ(view.dump().find("sk-"), std::string::npos);
  // Typing a key also drops the name of the variable from the config, so the typed key takes over
  // from it.
  EXPECT_EQ(state_.engine->config().realtime.api_key_env, "");
}

TEST_F(RecordingSettingsTest, FailedSavesLeaveFlagsLanguageAndMenus) {
  // A settings folder that refuses writes makes every save fail.
  telemetry::set_diagnostics_enabled(true);
  // The save's temporary file cannot be made where a folder stands.
  std::filesystem::create_directories(data_dir() / "config.json.tmp" / "in-the-way");
  EXPECT_NE(zc_engine::testing::error_of([&] { set_diagnostics_settings(state_, false); }),
            "(no error)");
  // The flag in memory changes only after a successful save; otherwise the running process and the
  // stored setting would disagree until the next start.
  EXPECT_TRUE(telemetry::DIAGNOSTICS_ENABLED.load());
  EXPECT_NE(zc_engine::testing::error_of([&] { set_output_lang(state_, "fr"); }), "(no error)");
  EXPECT_EQ(state_.lang.get(), l10n::Lang::Zh);
  // Clears the way, so the saves below go through the same path and succeed.
  std::filesystem::remove_all(data_dir() / "config.json.tmp");

  // A saved change moves the switch.
  EXPECT_EQ(set_diagnostics_settings(state_, false)["enabled"], false);
  EXPECT_FALSE(telemetry::DIAGNOSTICS_ENABLED.load());
  // The flag belongs to the whole process, so the test leaves it on, as it set it at the start.
  EXPECT_EQ(set_diagnostics_settings(state_, true)["enabled"], true);
  EXPECT_TRUE(telemetry::DIAGNOSTICS_ENABLED.load());
  std::lock_guard lock(shell_->mu);
  // The refused change to "fr" must not rebuild the menus either.
  EXPECT_TRUE(shell_->menus.empty());
}

TEST_F(RecordingSettingsTest, ModeAndAutoStopReachTheirRecording) {
  const auto handle = record(spec({16000, 16}));
  const std::string id = handle->id();
  // With an id, the limits go to that running recording. 1440 itself is still accepted, and 1441
  // is refused even though the recording is active.
  EXPECT_EQ(save_auto_stop(state_, id, 7, 1440).dump(),
            R"({"silence_minutes":7,"max_minutes":1440})");
  EXPECT_EQ(zc_engine::testing::error_of([&] { save_auto_stop(state_, id, 1441, 0); }),
            "Auto-stop times must be at most 1440 minutes");
  set_mode(state_, id, "after");
  EXPECT_EQ(state_.engine->store()->session(id)->summary_mode, "after");

  // A recording the browser runs gets the control and the engine is left alone.
  {
    // The braces free the lock before set_mode runs, as that call goes on to the shell.
    std::lock_guard lock(shell_->mu);
    shell_->tabs.push_back({id, "local"});
  }
  set_mode(state_, id, "live");
  // Still the value from before the tab existed: the mode went out as a control for the browser,
  // not into the store.
  EXPECT_EQ(state_.engine->store()->session(id)->summary_mode, "after");
  {
    std::lock_guard lock(shell_->mu);
    ASSERT_EQ(shell_->controls.size(), 1u);
    EXPECT_EQ(shell_->controls[0],
              (json{{"id", id}, {"control", "mode"}, {"value", {{"mode", "live"}}}}));
    // From here on the shell's extension does not take the control, which the user sees as an
    // error and not as a silent loss.
    shell_->extension_takes = false;
  }
  EXPECT_EQ(zc_engine::testing::error_of([&] { set_mode(state_, id, "off"); }),
            "The browser is not responding. Try again from Chrome.");
  {
    std::lock_guard lock(shell_->mu);
    shell_->tab_gone = true;
  }
  set_mode(state_, id, "off");  // the tab went away meanwhile: no error
  {
    std::lock_guard lock(shell_->mu);
    // A tab whose backend is "cloud" does not divert the change, so the mode reaches the engine's
    // store again.
    shell_->tabs[0].backend = "cloud";
  }
  set_mode(state_, id, "live");
  EXPECT_EQ(state_.engine->store()->session(id)->summary_mode, "live");
  // Stopping ends the recording's claim to be active, so the same id that was accepted above is
  // now refused.
  stop(id);
  EXPECT_EQ(zc_engine::testing::error_of([&] { save_auto_stop(state_, id, 1, 1); }),
            "session " + id + " is not active");
}

}  // namespace
}  // namespace harkwell_desktop
