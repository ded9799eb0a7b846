// The voice-activity, voiceprint, language-model and realtime sections.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "config_test_support.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/json.hpp"

namespace {

using namespace config_test;
using namespace zc_core::config;
using zc_core::json::from_value;
using zc_core::json::parse;
using zc_core::json::RepeatedKeys;
using zc_core::json::to_compact;
using zc_core::json::to_pretty;


// NaN compares false with every number, so a range check written as "below the low end or above
// the high end" would let it pass. The cases using it require each such check to refuse it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each case changes a default config and names the one message expected, with an empty string for
// a config that passes. The values sit on both sides of each limit, so moving a limit by one
// breaks a case.
TEST(VadSection, Rules) {
  const std::string kWindow = "vad.window_ms must be 1–100 ms";
  // Two windows is the lower limit: a 100 ms window needs at least 200 ms, so 199 is refused with
  // this message.
  const std::string kLiveSpan =
      "vad.live_local_max_ms must span at least two windows and be at most 30000 ms";
  const std::string kSpan =
      "vad.max_chunk_ms must span at least two windows and be at most 30000 ms";
  // Both ends are allowed. With the default limit of 1000 ms, 1001 is too long, and 29 is shorter
  // than the default window.
  const std::string kLiveSilence =
      "vad silence duration must be between window_ms and live_local_max_ms";
  const std::string kSilence = "vad silence duration must be between window_ms and max_chunk_ms";
  // The two lengths are added: 600 + 400 fills the default 1000 ms exactly and passes, while 401
  // of padding does not. A speech length of 0 and a negative padding are refused with the same
  // message. Padding at the largest 64-bit value must be refused too, though a plain sum would
  // overflow there.
  const std::string kLiveFit = "vad.live_local_max_ms must fit min_speech_ms and padding_ms";
  // Both ends are excluded: 0 and 1 are themselves refused.
  const std::string kRms = "vad.rms_floor must be between 0 and 1";
  // Exactly 1 passes. Infinity is also at least 1 but must still be refused, so the check needs
  // more than a lower bound.
  const std::string kMult = "vad.noise_multiplier must be at least 1";
  // Here 1 is allowed and 0 is not, unlike the floor above, where neither end is.
  const std::string kWeights = "vad noise weights and floor ratio must be in (0, 1]";
  const struct {
    std::function<void(VadConfig&)> change;
    std::string message;
  } cases[] = {
      {[](VadConfig&) {}, ""},
      {[](VadConfig& v) {
         // Every live limit is met exactly: the window is at its 100 ms maximum, the span is two
         // windows, the silence is one window, and speech plus padding is 100 + 100 = 200.
         v.window_ms = 100, v.live_local_max_ms = 200, v.live_local_silence_ms = 100;
         v.min_speech_ms = v.padding_ms = 100;
       },
       ""},
      {[](VadConfig& v) { v.window_ms = 0; }, kWindow},
      {[](VadConfig& v) { v.window_ms = 101; }, kWindow},
      {[](VadConfig& v) { v.window_ms = 100, v.live_local_max_ms = 199; }, kLiveSpan},
      {[](VadConfig& v) { v.live_local_max_ms = -5; }, kLiveSpan},
      {[](VadConfig& v) { v.max_chunk_ms = 30000; }, ""},
      {[](VadConfig& v) { v.max_chunk_ms = 30001; }, kSpan},
      {[](VadConfig& v) { v.live_local_silence_ms = 29; }, kLiveSilence},
      {[](VadConfig& v) { v.live_local_silence_ms = 1001; }, kLiveSilence},
      {[](VadConfig& v) { v.silence_ms = 15001; }, kSilence},
      {[](VadConfig& v) { v.min_speech_ms = 0, v.max_chunk_ms = 30000; }, kLiveFit},
      {[](VadConfig& v) { v.padding_ms = -1; }, kLiveFit},
      {[](VadConfig& v) { v.min_speech_ms = 600, v.padding_ms = 400; }, ""},
      {[](VadConfig& v) { v.min_speech_ms = 600, v.padding_ms = 401; }, kLiveFit},
      {[](VadConfig& v) { v.padding_ms = std::numeric_limits<std::int64_t>::max(); }, kLiveFit},
      {[](VadConfig& v) { v.rms_floor = 0; }, kRms},
      {[](VadConfig& v) { v.rms_floor = 1; }, kRms},
      {[](VadConfig& v) { v.rms_floor = kNaN; }, kRms},
      {[](VadConfig& v) { v.noise_multiplier = 1; }, ""},
      {[](VadConfig& v) { v.noise_multiplier = 0.99f; }, kMult},
      {[](VadConfig& v) { v.noise_multiplier = std::numeric_limits<float>::infinity(); }, kMult},
      {[](VadConfig& v) { v.noise_rise = 1; }, ""},
      {[](VadConfig& v) { v.noise_rise = 0; }, kWeights},
      {[](VadConfig& v) { v.noise_fall = 1.01f; }, kWeights},
      {[](VadConfig& v) { v.noise_floor_ratio = kNaN; }, kWeights},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh config for each case keeps one change from leaking into the next.
    VadConfig v;
    cases[i].change(v);
    EXPECT_EQ(check_message(v), cases[i].message) << "case " << i;
  }
}

// Reading and checking are separate steps: reading enforces names, types and number ranges, while
// the limits between fields are left to the check.
TEST(VadSection, Reading) {
  VadConfig only_window;
  only_window.window_ms = 20;
  // A key that is left out takes its default, so this equals a default config with just the window
  // changed.
  EXPECT_EQ(section<VadConfig>(R"({"window_ms":20})"), only_window);
  // A whole number is accepted for a float field, but a fraction is refused for an integer field,
  // as 30.5 shows below.
  EXPECT_EQ(section<VadConfig>(R"({"noise_multiplier":3})").noise_multiplier, 3.0f);
  // A negative span breaks the rules above, yet it is read as it stands.
  EXPECT_EQ(section<VadConfig>(R"({"live_local_max_ms":-1})").live_local_max_ms, -1);
  // The array form fills fields by position. The first four values equal the defaults, the fifth
  // is the window, and the fields after it keep their defaults.
  EXPECT_EQ(section<VadConfig>("[1000,360,15000,500,20]"), only_window);
  EXPECT_EQ(section_failure<VadConfig>(R"({"window_ms":30.5})"),
            "window_ms: invalid type: float, expected a signed 64-bit integer");
  EXPECT_EQ(section_failure<VadConfig>(R"({"rms_floor":"0.1"})"),
            "rms_floor: invalid type: string, expected a 32-bit float");
  // An unknown key fails the whole section. Only the start of the list of allowed names is
  // matched, so the rest of the list is not fixed here.
  EXPECT_NE(section_failure<VadConfig>(R"({"window_ms":30,"extra":1})")
                .find("unknown field `extra`, expected one of `live_local_max_ms`"),
            std::string::npos);
  // The section has twelve fields and all have defaults, which is why zero elements is a valid
  // length and thirteen is not.
  EXPECT_EQ(section_failure<VadConfig>("[1,2,3,4,5,6,7,0.1,1,0.1,0.1,0.1,9]"),
            "invalid length 13, expected 0 to 12 elements");
  // A number beyond a 32-bit float is refused with the field's message, never kept as infinity.
  EXPECT_EQ(section_failure<VadConfig>(R"({"rms_floor":1e39})"),
            "rms_floor: invalid value: number out of range, expected a 32-bit float");
  EXPECT_EQ(section_failure<VadConfig>(R"({"noise_rise":-1e39})"),
            "noise_rise: invalid value: number out of range, expected a 32-bit float");
  // 1e400 is too large even for a 64-bit double, so the test asks only for a failure and does not
  // fix its text.
  EXPECT_NE(section_failure<VadConfig>(R"({"rms_floor":1e400})"), "(ok)");
  // Written in the shortest form of the 32-bit value.
  const auto text = to_compact(VadConfig{});
  // Widening the float 0.1 to a double before printing would give 0.10000000149011612 in the
  // settings file. The closing brace also fixes the ratio as the last field.
  EXPECT_NE(text.find(R"("rms_floor":0.003,"noise_multiplier":2.5,"noise_rise":0.005,)"
                      R"("noise_fall":0.1,"noise_floor_ratio":0.5})"),
            std::string::npos);
}

TEST(VoiceprintSection, RulesAndReading) {
  // A continue time of 0 is allowed, but the turn count and the speech length must each be at
  // least 1.
  const std::string kCounts = "Invalid voiceprints duration or turn count";
  // Both ends pass here. The counts are checked first, so a margin of 2 together with a negative
  // continue time gives the counts message. The four speaker thresholds have no range rule: 2 and
  // -1 pass.
  const std::string kUnit = "voiceprints sample_similarity and match_margin must be in [0, 1]";
  const struct {
    std::function<void(VoiceprintConfig&)> change;
    std::string message;
  } cases[] = {
      {[](VoiceprintConfig&) {}, ""},
      {[](VoiceprintConfig& v) { v.continue_ms = 0; }, ""},
      {[](VoiceprintConfig& v) { v.continue_ms = -1; }, kCounts},
      {[](VoiceprintConfig& v) { v.auto_min_turns = 0; }, kCounts},
      {[](VoiceprintConfig& v) { v.auto_min_speech_ms = 0; }, kCounts},
      {[](VoiceprintConfig& v) { v.auto_min_turns = v.auto_min_speech_ms = 1; }, ""},
      {[](VoiceprintConfig& v) { v.sample_similarity = 0, v.match_margin = 1; }, ""},
      {[](VoiceprintConfig& v) { v.sample_similarity = 1, v.match_margin = 0; }, ""},
      {[](VoiceprintConfig& v) { v.sample_similarity = 1.5f; }, kUnit},
      {[](VoiceprintConfig& v) { v.match_margin = -0.1f; }, kUnit},
      {[](VoiceprintConfig& v) { v.match_margin = kNaN; }, kUnit},
      {[](VoiceprintConfig& v) { v.match_margin = 2, v.continue_ms = -1; }, kCounts},
      {[](VoiceprintConfig& v) { v.same_speaker = v.merge = 2, v.named = v.suggest = -1; }, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    VoiceprintConfig v;
    cases[i].change(v);
    EXPECT_EQ(check_message(v), cases[i].message) << "case " << i;
  }

  // Unknown keys are ignored in this section, while the voice-activity section refuses them.
  EXPECT_EQ(section<VoiceprintConfig>(R"({"unknown":[1]})"), VoiceprintConfig{});
  EXPECT_EQ(to_compact(VoiceprintConfig{}),
            R"({"enabled":true,"auto_create":true,"after_only":false,"same_speaker":0.5,)"
            R"("merge":0.62,"named":0.6,"suggest":0.45,"continue_ms":1500,"auto_min_turns":3,)"
            R"("auto_min_speech_ms":8000,"sample_similarity":0.7,"match_margin":0.1})");
  // A float written as the integer 1 comes back out as 1.0, so the field keeps its float form in
  // the file.
  const auto one = section<VoiceprintConfig>(R"({"same_speaker":1})");
  EXPECT_EQ(one.same_speaker, 1.0f);
  EXPECT_NE(to_pretty(one).find("\"same_speaker\": 1.0,"), std::string::npos);
  // Types are strict: 1500.0 is no integer although it is whole, 1 is no boolean, and null does
  // not count as a missing key.
  for (const char* bad : {R"({"continue_ms":1500.0})", R"({"enabled":1})", R"({"enabled":"true"})",
                          R"({"merge":null})", R"({"auto_min_turns":null})"})
    EXPECT_NE(section_failure<VoiceprintConfig>(bad), "(ok)") << bad;
}

TEST(LlmSection, DefaultsAndMissingKeys) {
  const LlmConfig builtin;
  EXPECT_EQ(builtin.use, "moss");
  ASSERT_EQ(builtin.providers.size(), 1u);
  const LlmProvider& moss = builtin.providers.at("moss");
  EXPECT_EQ(moss.base_url, builtin_asr_base_url());
  EXPECT_EQ(moss.api_key_env, "MOSS_API_KEY");
  EXPECT_EQ(moss.model, "nex-n2.6");
  EXPECT_EQ(moss.prices, (std::array<double, 3>{4.0, 4.0, 20.0}));
  EXPECT_TRUE(moss.json_mode);
  EXPECT_FALSE(moss.extra);

  // The built-in provider belongs to the default object only. A section that leaves out its
  // providers gets an empty map, and reading does not require the name in use to be among them.
  const auto only_use = section<LlmConfig>(R"({"use":"x"})");
  EXPECT_TRUE(only_use.fallback.empty());
  EXPECT_TRUE(only_use.providers.empty());
  EXPECT_EQ(to_compact(only_use), R"({"use":"x","fallback":[],"providers":{}})");

  const auto p = section<LlmProvider>(R"({"model":"m","base_url":"http://127.0.0.1:1","z":0})");
  EXPECT_EQ(to_compact(p), R"({"base_url":"http://127.0.0.1:1","api_key_env":"","api_key":"",)"
                           R"("model":"m","extra":null,"prices":[0.0,0.0,0.0],"json_mode":true})");

  // Each error begins with the path to the bad value, down to the index inside an array. An array
  // provider needs at least four elements because the required model is the fourth.
  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {"{}", "missing field `use`"},
      {"null", "invalid type: null, expected an object"},
      {R"({"use":"a","providers":{"a":{}}})", "providers.a: missing field `base_url`"},
      {R"({"use":"a","providers":{"a":{"base_url":"u"}}})", "providers.a: missing field `model`"},
      {R"({"use":"a","providers":{"a":{"base_url":"u","model":"m","prices":[1,2]}}})",
       "providers.a.prices: invalid length 2, expected 3 elements"},
      {R"({"use":"a","providers":{"a":{"base_url":"u","model":"m","prices":[1,2,3,4]}}})",
       "providers.a.prices: invalid length 4, expected 3 elements"},
      {R"({"use":"a","providers":{"a":{"base_url":"u","model":"m","prices":[1,"2",3]}}})",
       "providers.a.prices[1]: invalid type: string, expected a number"},
      {R"({"use":"a","providers":{"a":["u"]}})",
       "providers.a: invalid length 1, expected 4 to 7 elements"},
      {R"({"use":"a","fallback":[1]})", "fallback[0]: invalid type: integer, expected a string"},
  };
  for (const auto& f : failures) EXPECT_EQ(section_failure<LlmConfig>(f.text), f.error) << f.text;

  // Array form: required values first, trailing ones left out.
  const auto arr = section<LlmConfig>(R"(["a",["b"],{"a":["u","","","m"]}])");
  EXPECT_EQ(arr.providers.at("a").model, "m");
  EXPECT_EQ(arr.fallback, std::vector<std::string>{"b"});
}

TEST(LlmSection, ExtraPricesOrderAndEquality) {
  const auto c = section<LlmConfig>(R"({"use":"zeta","providers":{
      "zeta":{"base_url":"u","model":"m","extra":{"temperature":0.2,"b":[1,{"y":null}]},"prices":[1,2,3]},
      "Alpha":{"base_url":"u","model":"m","extra":null},
      "beta":{"base_url":"u","model":"m","extra":"text"}}})");
  // Providers are written in byte order of their names, not in the order read, so the capital puts
  // Alpha ahead of beta and zeta.
  EXPECT_EQ(to_compact(c).substr(0, 60),
            R"({"use":"zeta","fallback":[],"providers":{"Alpha":{"base_url")");
  const auto pretty = to_pretty(c);
  EXPECT_LT(pretty.find("\"Alpha\": {"), pretty.find("\"beta\": {"));
  EXPECT_LT(pretty.find("\"beta\": {"), pretty.find("\"zeta\": {"));
  // Members inside the extra value keep the order they were read in, unlike the providers. The
  // integer prices are written as floats.
  EXPECT_NE(to_compact(c).find(
                R"("extra":{"temperature":0.2,"b":[1,{"y":null}]},"prices":[1.0,2.0,3.0])"),
            std::string::npos);
  // An explicit null reads the same as a missing value, which lets the null written for an empty
  // extra survive the round trip below.
  EXPECT_FALSE(c.providers.at("Alpha").extra);
  EXPECT_EQ(*c.providers.at("beta").extra, "text");

  auto d = section<LlmConfig>(to_pretty(c));
  EXPECT_EQ(c, d);
  // Extra objects are equal as values, whatever the order of their members.
  d.providers.at("zeta").extra = parse(R"({"b":[1,{"y":null}],"temperature":0.2})");
  EXPECT_EQ(c, d);
  // Order still counts inside arrays: swapping the two elements makes the configs differ.
  d.providers.at("zeta").extra = parse(R"({"b":[{"y":null},1],"temperature":0.2})");
  EXPECT_NE(c, d);
  // Starting again from an equal copy leaves the price as the only difference, so the comparison
  // must look at it.
  d = c;
  d.providers.at("zeta").prices[2] = 3.5;
  EXPECT_NE(c, d);
  d = c;
  d.fallback = {"beta"};
  EXPECT_NE(c, d);

  // A copy is deep.
  LlmConfig copy = c;
  copy.providers.at("zeta").extra->at("b")[0] = 7;
  EXPECT_EQ((*c.providers.at("zeta").extra)["b"][0], 1);
}

TEST(LlmSection, KeysAndRealtime) {
  ScopedEnv env("ZC_TEST_LLM_KEY", "  from-env ");
  LlmProvider p = default_llm_provider();
  p.api_key_env = "ZC_TEST_LLM_KEY";
  p.api_key = "inline";
  // The environment variable wins over the inline key, and the spaces around its value are
  // trimmed.
  EXPECT_EQ(p.key(), "from-env");
  // With no variable named, the inline key is used, trimmed in the same way.
  p.api_key_env = "";
  p.api_key = "  inline ";
  EXPECT_EQ(p.key(), "inline");

  EXPECT_EQ(section<RealtimeConfig>("{}"), RealtimeConfig{});
  const auto r = section<RealtimeConfig>(R"({"model":"m2"})");
  EXPECT_EQ(r.api_key_env, "OPENAI_API_KEY");
  EXPECT_EQ(r.api_key, "");
  EXPECT_EQ(to_compact(RealtimeConfig{}),
            R"({"model":"gpt-realtime-mini","api_key_env":"OPENAI_API_KEY","api_key":""})");
  EXPECT_EQ(section_failure<RealtimeConfig>("null"), "invalid type: null, expected an object");
  // The default config names this variable, so a key set on the machine running the test would win
  // over the inline one. Unsetting it makes the result depend on the inline key alone.
  ScopedEnv openai("OPENAI_API_KEY", std::nullopt);
  RealtimeConfig k;
  k.api_key = " sk ";
  EXPECT_EQ(k.key(), "sk");
}

}  // namespace
