#include <gtest/gtest.h>

#include "harkwell_desktop/settings/ai_settings.hpp"
#include "harkwell_desktop/settings/provider_keys.hpp"
#include "settings_fixture.hpp"
#include "zc_core/config/config.hpp"

namespace harkwell_desktop {
namespace {

using nlohmann::json;
using testing::SentEvents;
using zc_core::config::AsrConfig;

constexpr char kByok[] = "com.harkwell.desktop.byok";

AiInput ai_input(const json& j) {
  return zc_core::json::from_value<AiInput>(j);
}

json custom_input(json asr_changes = json::object(), json llm_changes = json::object()) {
  json asr = {
      {"provider", "openai"}, {"protocol", "openai"}, {"base_url", "https://asr.example/v1"},
      {"model", "whisper-1"}, {"language", " en "},   {"api_key", nullptr}};
  json llm = {{"provider", "openrouter"},
              {"base_url", "https://llm.example/api/v1"},
              {"model", "m-1"},
              {"api_key", nullptr}};
  asr.update(asr_changes);
  llm.update(llm_changes);
  return {{"mode", "custom"}, {"llm_mode", nullptr}, {"asr", asr}, {"llm", llm}};
}

struct AiSettingsTest : testing::SettingsTest {
  void SetUp() override { start_default(); }
  json save(const json& input) { return save_ai_settings(state_, ai_input(input)); }
  std::string save_error(const json& input) {
    return zc_engine::testing::error_of([&] { save(input); });
  }
};

TEST_F(AiSettingsTest, FirstStartViewAndItsKeyFlags) {
  auto view = ai_settings(state_);
  const AsrConfig defaults;
  EXPECT_EQ(view, (json{{"asr",
                         {{"base_url", defaults.base_url},
                          {"key_set", false},
                          {"language", ""},
                          {"model", "moss-transcribe-diarize-pro"},
                          {"protocol", "moss"},
                          {"provider", "moss"}}},
                        {"cloud_url", std::string(zc_core::config::builtin_service_url())},
                        {"env", "cloud"},
                        {"live_model", ""},
                        {"llm",
                         {{"base_url", defaults.base_url},
                          {"key_set", false},
                          {"model", zc_core::config::default_llm_provider().model},
                          {"provider", "moss"}}},
                        {"llm_mode", "service"},
                        {"local_url", "http://127.0.0.1:8787"},
                        {"mode", "service"},
                        {"report_model", ""},
                        {"service_url", state_.engine->config().service.base_url()},
                        {"token_set", false}}));
  // The keys come out in ascending byte order.
  EXPECT_EQ(view.dump().find("{\"asr\":{\"base_url\""), 0u);

  // The variable, or a key kept for the provider's own address, sets the flag; a key kept for
  // another address does not.
  {
    testing::ScopedEnvVar env("MOSS_API_KEY", " sk-env ");
    EXPECT_TRUE(ai_settings(state_)["asr"]["key_set"]);
  }
  settings::save_provider_key(*keychain_, "asr", "sk-other", "https://elsewhere.example/v1");
  EXPECT_FALSE(ai_settings(state_)["asr"]["key_set"]);
  settings::save_provider_key(*keychain_, "asr", "sk-kept", defaults.base_url + "/");
  EXPECT_TRUE(ai_settings(state_)["asr"]["key_set"]);
  // An item from before origins were kept serves no address.
  keychain_->put(kByok, "llm:moss", "sk-plain");
  EXPECT_FALSE(ai_settings(state_)["llm"]["key_set"]);
}

TEST_F(AiSettingsTest, ChoicesReadAsTheScreenShowsThem) {
  state_.engine->update_config([](auto& c) {
    c.service.mode = "Custom";
    c.llm.use = "absent";
  });
  auto view = ai_settings(state_);
  EXPECT_EQ(view["mode"], "service");
  EXPECT_EQ(view["llm_mode"], "service");
  EXPECT_EQ(view["llm"],
            (json{{"base_url", ""}, {"key_set", false}, {"model", ""}, {"provider", "absent"}}));
  state_.engine->update_config([](auto& c) { c.service.mode = "custom"; });
  EXPECT_EQ(ai_settings(state_)["llm_mode"], "custom");
}

TEST_F(AiSettingsTest, RefusedInputChangesNothingAndSendsNothing) {
  const auto before = config_text();
  keychain_->put(kByok, "asr", "{\"key\":\"kept\",\"origin\":\"https://asr.example:443\"}");
  const std::size_t sent = SentEvents::get().all().size();
  struct Case {
    json input;
    std::string message;
  };
  auto with = [](json base, const json& patch) {
    base.merge_patch(patch);
    return base;
  };
  const std::vector<Case> cases = {
      {with(custom_input(), {{"mode", "Custom"}}), "Unknown service choice"},
      {with(custom_input(), {{"llm_mode", "Service"}}), "Unknown service choice"},
      {custom_input({{"protocol", "whisper"}}), "Unknown transcription protocol"},
      {custom_input({{"model", "   "}, {"api_key", "typed"}}),
       "Enter the transcription provider's address and model"},
      {custom_input({{"base_url", ""}}), "Enter the transcription provider's address and model"},
      {custom_input(json::object(), {{"provider", " "}}),
       "Enter the summary provider's address and model"},
      {custom_input(json::object(), {{"model", ""}}),
       "Enter the summary provider's address and model"},
      // The engine refuses a local transcription server off the loopback address: the save
      // fails, and the typed keys never reach the keychain.
      {custom_input(
           {{"protocol", "local"}, {"base_url", "http://10.1.2.3:9000"}, {"api_key", "sk-new"}},
           {{"api_key", "sk-llm"}}),
       "Local ASR requires a loopback HTTP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(save_error(c.input), c.message);
  }
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(keychain_->peek(kByok, "asr"),
            "{\"key\":\"kept\",\"origin\":\"https://asr.example:443\"}");
  EXPECT_FALSE(keychain_->peek(kByok, "llm:openrouter"));
  EXPECT_EQ(SentEvents::get().all().size(), sent);
}

// Each provider's address as the save finds it: refused with its words (nothing written, the
// keychain untouched) or saved.
TEST_F(AiSettingsTest, AddressesThatCannotWorkAreRefusedBeforeSaving) {
  struct Case {
    std::string base_url;
    std::optional<std::string> key;
    std::string refusal;  // "" when the save goes through
  };
  const std::string form =
      " address must be a full http:// or https:// address, like https://api.example.com/v1";
  const std::string plain = " address must use https:// to send a key";
  const std::vector<Case> cases = {
      {"not a url", std::nullopt, form},        {"not a url", "sk-1", form},
      {"ftp://x", std::nullopt, form},          {"http://", std::nullopt, form},
      {"example.com/v1", std::nullopt, form},   {"https://host/v1", "sk-1", ""},
      {"http://localhost:8080", "sk-1", ""},    {"http://127.0.0.1:8080/v1", "sk-1", ""},
      {"http://example.com", "sk-1", plain},    {"http://localhost@example.com", "sk-1", plain},
      {"http://example.com", std::nullopt, ""},
  };
  for (const bool summary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((summary ? "summary " : "transcription ") + c.base_url);
      // Each case starts from a provider with no key anywhere, on its own fixture's keychain.
      keychain_->remove(kByok, "asr");
      keychain_->remove(kByok, "llm:openrouter");
      state_.engine->update_config([](auto& cfg) {
        cfg.asr.api_key.clear();
        cfg.llm.providers.erase("openrouter");
      });
      const json key = c.key ? json(*c.key) : json(nullptr);
      const json input =
          summary ? custom_input(json::object(), {{"base_url", c.base_url}, {"api_key", key}})
                  : custom_input({{"base_url", c.base_url}, {"api_key", key}});
      const auto before = config_text();
      if (c.refusal.empty()) {
        save(input);
        const auto cfg = state_.engine->config();
        EXPECT_EQ(summary ? cfg.llm.providers.at("openrouter").base_url : cfg.asr.base_url,
                  c.base_url);
        continue;
      }
      const std::string who = summary ? "The summary provider's" : "The transcription provider's";
      EXPECT_EQ(save_error(input), who + c.refusal);
      EXPECT_EQ(config_text(), before);
      EXPECT_FALSE(keychain_->peek(kByok, summary ? "llm:openrouter" : "asr"));
    }
  }
}

// Moving a provider to another origin leaves its key behind: the save says so and asks, and goes
// through with a key typed for the new address or when told to go without one.
TEST_F(AiSettingsTest, AnAddressChangeThatDropsTheKeyAsksFirst) {
  save(custom_input({{"api_key", "sk-asr"}}, {{"api_key", "sk-llm"}}));
  const std::string ask =
      " saved API key belongs to its former address: type the key for the new address, or save "
      "without a key";
  const auto before = config_text();
  EXPECT_EQ(save_error(custom_input({{"base_url", "https://moved.example/v1"}})),
            "The transcription provider's" + ask);
  EXPECT_EQ(save_error(custom_input(json::object(), {{"base_url", "https://moved.example/v1"}})),
            "The summary provider's" + ask);
  EXPECT_EQ(config_text(), before);
  // Another path on the same origin keeps the key, so nothing is asked.
  save(custom_input({{"base_url", "https://asr.example/v2"}},
                    {{"base_url", "https://llm.example/api/v2"}}));
  EXPECT_EQ(state_.engine->config().asr.api_key, "sk-asr");

  // Told to go without: saved without a key, and the old origin's key waits in the keychain.
  save(custom_input({{"base_url", "https://moved.example/v1"}, {"without_key", true}},
                    {{"base_url", "https://moved.example/v1"}, {"without_key", true}}));
  auto c = state_.engine->config();
  EXPECT_EQ(c.asr.api_key, "");
  EXPECT_EQ(c.llm.providers.at("openrouter").api_key, "");
  EXPECT_FALSE(ai_settings(state_)["asr"]["key_set"]);
  // Nothing left to drop now: saving again asks nothing.
  save(custom_input({{"base_url", "https://again.example/v1"}}));

  // Back to the key's own origin it returns; a key typed for a new origin needs no asking.
  save(custom_input());
  EXPECT_EQ(state_.engine->config().asr.api_key, "sk-asr");
  save(custom_input({{"base_url", "https://typed.example/v1"}, {"api_key", "sk-new"}}));
  EXPECT_EQ(state_.engine->config().asr.api_key, "sk-new");
  // A local server takes no key, so moving to one asks nothing.
  save(custom_input({{"protocol", "local"}, {"base_url", "http://127.0.0.1:9000"}}));
}

TEST_F(AiSettingsTest, ServiceChoiceLeavesBothSectionsAsStored) {
  const auto before = state_.engine->config();
  const std::size_t sent = SentEvents::get().all().size();
  json input = custom_input({{"protocol", "nonsense"}, {"api_key", "ignored"}},
                            {{"provider", ""}, {"api_key", "ignored"}});
  input["mode"] = "service";
  input["live_model"] = "  pro-2.5  ";
  input["report_model"] = "Pro";  // refused: capitals are not lowered
  const auto view = save(input);
  const auto after = state_.engine->config();
  EXPECT_EQ(after.asr, before.asr);
  EXPECT_EQ(after.llm, before.llm);
  EXPECT_EQ(after.service.live_model, "pro-2.5");
  EXPECT_EQ(after.service.report_model, "");
  EXPECT_FALSE(keychain_->peek(kByok, "asr"));
  EXPECT_EQ(view["mode"], "service");

  ASSERT_TRUE(SentEvents::get().wait_total(sent + 1));
  const auto events = SentEvents::get().all();
  ASSERT_EQ(events.size(), sent + 1);
  EXPECT_EQ(events.back()["event"], "ai_settings_saved");
  const auto& p = events.back()["properties"];
  EXPECT_EQ(p["asr_mode"], "service");
  EXPECT_EQ(p["llm_mode"], "service");
  EXPECT_EQ(p["llm_provider"], "moss");
}

TEST_F(AiSettingsTest, ModelTiers) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {" fast ", "fast"},
      {"   ", ""},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), std::nullopt},
      {"Fast", std::nullopt},
      {"a/b", std::nullopt},
      {"v1.5_mini-x", "v1.5_mini-x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(model_tier(in), out) << in.value_or("(none)");
}

TEST_F(AiSettingsTest, TranscriptionChanges) {
  // A key typed for the provider: inline with no variable, and in the keychain for its origin.
  save(custom_input({{"api_key", "  sk-asr  "}}));
  auto c = state_.engine->config();
  EXPECT_EQ(c.asr.provider, "openai");
  EXPECT_EQ(c.asr.language, "en");
  EXPECT_EQ(c.asr.api_key, "sk-asr");
  EXPECT_EQ(c.asr.api_key_env, "");
  EXPECT_EQ(c.asr.usd_per_minute, 0);
  EXPECT_EQ(settings::load_provider_key(*keychain_, "asr", "https://asr.example/v1/other"),
            "sk-asr");

  // The model alone: timestamps back to "segment", key and price kept.
  state_.engine->update_config([](auto& cfg) {
    cfg.asr.timestamps = "word";
    cfg.asr.usd_per_minute = 0.25;
  });
  save(custom_input({{"model", " whisper-2 "}}));
  c = state_.engine->config();
  EXPECT_EQ(c.asr.model, "whisper-2");
  EXPECT_EQ(c.asr.timestamps, "segment");
  EXPECT_EQ(c.asr.api_key, "sk-asr");
  EXPECT_EQ(c.asr.usd_per_minute, 0.25);

  // Another provider at the same address: the inline key goes, the keychain's comes back.
  save(custom_input({{"provider", "groq"}, {"model", "whisper-2"}}));
  c = state_.engine->config();
  EXPECT_EQ(c.asr.provider, "groq");
  EXPECT_EQ(c.asr.api_key, "sk-asr");
  // ... at another address: no key reaches it.
  save(custom_input(
      {{"provider", "deepgram"}, {"base_url", "https://dg.example/v1"}, {"without_key", true}}));
  c = state_.engine->config();
  EXPECT_EQ(c.asr.api_key, "");
  EXPECT_FALSE(ai_settings(state_)["asr"]["key_set"]);

  // The default provider at its own address (with a trailing "/") gets its variable and price.
  const AsrConfig defaults;
  save(custom_input({{"provider", "moss"},
                     {"protocol", "moss"},
                     {"base_url", defaults.base_url + "/"},
                     {"model", defaults.model}}));
  c = state_.engine->config();
  EXPECT_EQ(c.asr.api_key_env, "MOSS_API_KEY");
  EXPECT_EQ(c.asr.usd_per_minute, defaults.usd_per_minute);
  EXPECT_EQ(c.asr.base_url, defaults.base_url + "/");
  // ... at another address it gets neither.
  save(custom_input({{"provider", "openai"}}));
  save(custom_input({{"provider", "moss"},
                     {"protocol", "moss"},
                     {"base_url", "https://mirror.example/v1"},
                     {"without_key", true}}));
  c = state_.engine->config();
  EXPECT_EQ(c.asr.api_key_env, "");
  EXPECT_EQ(c.asr.usd_per_minute, 0);

  // A blank key deletes the keychain item and the inline key, and no variable applies.
  save(custom_input({{"api_key", "sk-typed"}}));
  testing::ScopedEnvVar env("MOSS_API_KEY", "sk-env");
  save(custom_input({{"api_key", "   "}}));
  c = state_.engine->config();
  EXPECT_EQ(c.asr.api_key, "");
  EXPECT_EQ(c.asr.api_key_env, "");
  EXPECT_FALSE(keychain_->peek(kByok, "asr"));
  EXPECT_FALSE(ai_settings(state_)["asr"]["key_set"]);
}

TEST_F(AiSettingsTest, SummaryProviderChanges) {
  // A new id: an entry with JSON mode and no prices; the typed key kept for its origin.
  auto view =
      save(custom_input(json::object(), {{"provider", " openrouter "}, {"api_key", "sk-or"}}));
  auto c = state_.engine->config();
  const auto& entry = c.llm.providers.at("openrouter");
  EXPECT_EQ(c.llm.use, "openrouter");
  EXPECT_TRUE(entry.json_mode);
  EXPECT_EQ(entry.prices, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(entry.api_key, "sk-or");
  EXPECT_TRUE(view["llm"]["key_set"]);
  EXPECT_EQ(settings::load_provider_key(*keychain_, "llm:openrouter", "https://llm.example"),
            "sk-or");

  // An existing id keeps extra, prices, json_mode and its variable unless a key is typed.
  state_.engine->update_config([](auto& cfg) {
    auto& e = cfg.llm.providers.at("openrouter");
    e.extra = zc_core::json::Value{{"temperature", 0.1}};
    e.prices = {1, 0.5, 2};
    e.json_mode = false;
    e.api_key_env = "OR_KEY";
    cfg.llm.fallback = {"moss"};
  });
  save(custom_input(json::object(), {{"model", "m-2"}}));
  c = state_.engine->config();
  EXPECT_EQ(c.llm.providers.at("openrouter").model, "m-2");
  EXPECT_EQ(c.llm.providers.at("openrouter").api_key_env, "OR_KEY");
  EXPECT_FALSE(c.llm.providers.at("openrouter").json_mode);
  EXPECT_EQ(c.llm.providers.at("openrouter").prices, (std::array<double, 3>{1, 0.5, 2}));
  EXPECT_EQ(c.llm.fallback, std::vector<std::string>{"moss"});

  // The view never shows a key, whatever was typed.
  EXPECT_EQ(ai_settings(state_).dump().find("sk-"), std::string::npos);

  // The same id moved to another server: the key typed for the first one stays behind.
  save(custom_input(json::object(),
                    {{"base_url", "https://other.example/v1"}, {"without_key", true}}));
  c = state_.engine->config();
  EXPECT_EQ(c.llm.providers.at("openrouter").api_key, "");
  EXPECT_FALSE(ai_settings(state_)["llm"]["key_set"]);
  // ... and back: the keychain gives it again.
  save(custom_input());
  EXPECT_EQ(state_.engine->config().llm.providers.at("openrouter").api_key, "sk-or");

  // The summary follows the service while the transcription is custom.
  json split = custom_input(json::object(), {{"provider", ""}});
  split["llm_mode"] = "service";
  view = save(split);
  EXPECT_EQ(view["mode"], "custom");
  EXPECT_EQ(view["llm_mode"], "service");
  EXPECT_EQ(state_.engine->config().llm.use, "openrouter");
}

TEST_F(AiSettingsTest, DecodesTheArrayFormAndRefusesMissingKeys) {
  const json array_form = json::array(
      {"custom", nullptr,
       json::array({"openai", "openai", "https://asr.example/v1", "whisper-1", "", nullptr}),
       json::array({"openrouter", "https://llm.example/api/v1", "m-1", "sk-a"}), nullptr, nullptr});
  const auto input = ai_input(array_form);
  EXPECT_EQ(input.asr.model, "whisper-1");
  EXPECT_EQ(input.llm.api_key, "sk-a");
  json missing = custom_input();
  missing["asr"].erase("model");
  EXPECT_THROW(ai_input(missing), std::exception);
  json wrong = custom_input();
  wrong["llm"]["api_key"] = 5;
  EXPECT_THROW(ai_input(wrong), std::exception);
}

}  // namespace
}  // namespace harkwell_desktop
