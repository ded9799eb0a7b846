/*
 * Checks how the service, speech recognition and local recognition settings are read from JSON,
 * written compactly, compared and range-checked. The section tests go through `section`, which
 * parses the text to a generic value and converts that, or through `section_failure`, which
 * returns the message of whatever exception this raises. The last test leaves JSON aside: it
 * changes a default `Config` in memory and compares what its check reports. Messages are mostly
 * compared in full, so the field path, the wording and the order of the accepted names are all
 * fixed here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "config_test_support.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/json.hpp"

namespace {

using namespace config_test;
using namespace zc_core::config;
using zc_core::json::from_value;
using zc_core::json::parse;
using zc_core::json::ReadError;
using zc_core::json::RepeatedKeys;
using zc_core::json::to_compact;


TEST(ServiceSection, DefaultsAndLeftOutKeys) {
  const auto s = section<ServiceConfig>("{}");
  // For this section an empty object and a default-constructed struct must agree. `AsrConfig`
  // below deliberately does not follow that rule.
  EXPECT_EQ(s, ServiceConfig{});
  // The unset `llm_mode` and the empty model names are left out of the output, while `token` is
  // written even when empty.
  EXPECT_EQ(to_compact(s),
            R"({"mode":"service","env":"cloud","local_url":"http://127.0.0.1:8787","token":""})");
  // Null is accepted for the optional `llm_mode` and reads as unset, the empty `live_model` is
  // dropped again on writing, and the unknown key `x` is ignored.
  const auto t = section<ServiceConfig>(
      R"({"llm_mode":null,"live_model":"","report_model":"pro","x":1,"token":""})");
  EXPECT_FALSE(t.llm_mode);
  EXPECT_EQ(to_compact(t), R"({"mode":"service","env":"cloud","local_url":"http://127.0.0.1:8787",)"
                           R"("token":"","report_model":"pro"})");
  const auto u = section<ServiceConfig>(R"({"llm_mode":"custom"})");
  EXPECT_EQ(u.llm_mode, "custom");
  // Once set, `llm_mode` has a fixed place between `mode` and `env`, so the search text spans all
  // three keys.
  EXPECT_NE(to_compact(u).find(R"("mode":"service","llm_mode":"custom","env")"), std::string::npos);
  // `token` is a plain string, so null is refused here although a missing key is fine.
  EXPECT_EQ(section_failure<ServiceConfig>(R"({"token":null})"),
            "token: invalid type: null, expected a string");
  EXPECT_EQ(section_failure<ServiceConfig>("null"), "invalid type: null, expected an object");
}

TEST(ServiceSection, BaseUrl) {
  const std::string builtin(builtin_service_url());
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_FALSE(builtin.ends_with("/"));
  // Only the exact text `local` selects `local_url`; other case, a leading space or an empty `env`
  // give the built-in address. The local address is cleaned in this order: trim white space (the
  // ideographic space included), drop all trailing slashes, then drop one `/v1`. So an ending
  // `/v1/` disappears whole, `/v1/v1` keeps its first `/v1`, and `//v1` leaves one slash because
  // slashes are not stripped a second time. An address made of blanks, `/` or `/v1` ends up empty.
  const struct {
    std::string env;
    std::string local_url;
    std::string expected;
  } cases[] = {
      {"cloud", "http://127.0.0.1:9", builtin},
      {"", "http://127.0.0.1:9", builtin},
      {"Local", "http://127.0.0.1:9", builtin},
      {" local", "http://127.0.0.1:9", builtin},
      {"local", "   ", ""},
      {"local", "/", ""},
      {"local", "/v1", ""},
      {"local", " http://127.0.0.1:8787/v1/ \u3000", "http://127.0.0.1:8787"},
      {"local", "http://127.0.0.1:8787//v1", "http://127.0.0.1:8787/"},
      {"local", "http://127.0.0.1:8787/v1/v1", "http://127.0.0.1:8787/v1"},
      {"local", "http://127.0.0.1:8787///", "http://127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    ServiceConfig s;
    s.env = c.env;
    s.local_url = c.local_url;
    EXPECT_EQ(s.base_url(), c.expected) << "env=" << c.env << " url=" << c.local_url;
  }
}

TEST(AsrSection, MissingKeysDifferFromTheBuiltInSection) {
  // Two sets of defaults exist: this constructed one, and the one used for keys missing from a
  // section that is present. They differ in `api_key_env` and `usd_per_minute`, so replacing one
  // by the other changes the key lookup and the price.
  const AsrConfig builtin;
  EXPECT_EQ(builtin.api_key_env, "MOSS_API_KEY");
  EXPECT_EQ(builtin.usd_per_minute, 0.005);
  EXPECT_EQ(builtin.base_url, builtin_asr_base_url());
  EXPECT_TRUE(std::string_view(builtin.base_url).ends_with("/v1"));

  // The section is present but names neither the key variable nor the price, so these become ""
  // and 0.0 instead of the built-in "MOSS_API_KEY" and 0.005. The other fields checked here, apart
  // from the given `language`, still get usable values.
  const auto a = section<AsrConfig>(R"({"language":"de","unknown":{"x":1}})");
  EXPECT_EQ(a.provider, "moss");
  EXPECT_EQ(a.protocol, "moss");
  EXPECT_EQ(a.base_url, builtin.base_url);
  EXPECT_EQ(a.model, "moss-transcribe-diarize-pro");
  EXPECT_EQ(a.api_key_env, "");
  EXPECT_EQ(a.usd_per_minute, 0.0);
  EXPECT_EQ(a.timestamps, default_timestamps());
  EXPECT_EQ(a.timestamps, "segment");
  EXPECT_EQ(a.concurrency, 3u);
  EXPECT_EQ(a.transport, AsrTransport{});
  EXPECT_EQ(a.language, "de");

  // Without the section the document has the built-in one.
  const auto c = Config::parse_document("{}");
  EXPECT_EQ(c.asr.api_key_env, "MOSS_API_KEY");
  EXPECT_EQ(c.asr.usd_per_minute, 0.005);
}

TEST(AsrSection, ReadingRules) {
  EXPECT_EQ(section<AsrConfig>(R"({"usd_per_minute":2})").usd_per_minute, 2.0);
  EXPECT_EQ(section<AsrConfig>(R"({"concurrency":0})").concurrency, 0u);
  // The value is 2^64 - 1, the largest an unsigned 64-bit field can hold. It must arrive exactly,
  // which a detour through a double would not allow.
  EXPECT_EQ(section<AsrConfig>(R"({"concurrency":18446744073709551615})").concurrency,
            18446744073709551615u);
  // A negative integer is an invalid value (right type, out of range), while 2.5 is already an
  // invalid type. Unknown keys are refused inside `transport`, although the section around it
  // ignores them. Paths join names with dots and give list positions from zero, so the -2 in
  // [1,-2] is reported at `[1]`.
  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {R"({"concurrency":-1})",
       "concurrency: invalid value: number out of range, expected an unsigned 64-bit integer"},
      {R"({"concurrency":2.5})",
       "concurrency: invalid type: float, expected an unsigned 64-bit integer"},
      {R"({"concurrency":null})",
       "concurrency: invalid type: null, expected an unsigned 64-bit integer"},
      {R"({"transport":{"connect_secs":5,"retry":1}})",
       "transport: unknown field `retry`, expected one of `connect_secs`, `timeout_secs`, "
       "`request_retries_secs`, `fallback_retries_secs`, `probe_secs`, `quota_probe_secs`, "
       "`archive_retry_secs`"},
      {R"({"transport":{"request_retries_secs":[1,-2]}})",
       "transport.request_retries_secs[1]: invalid value: number out of range, expected an "
       "unsigned 64-bit integer"},
      {R"({"api_key":null})", "api_key: invalid type: null, expected a string"},
      {R"([1])", "[0]: invalid type: integer, expected a string"},
  };
  for (const auto& f : failures) EXPECT_EQ(section_failure<AsrConfig>(f.text), f.error) << f.text;
  // Array form: trailing fields left out take the missing-key values; one more element fails.
  const auto arr = section<AsrConfig>(R"(["p","openai"])");
  EXPECT_EQ(arr.provider, "p");
  EXPECT_EQ(arr.protocol, "openai");
  EXPECT_EQ(arr.api_key_env, "");
  EXPECT_EQ(section<AsrConfig>("[]"), section<AsrConfig>("{}"));
  // Twelve elements against eleven fields. The length is what gets reported.
  EXPECT_EQ(section_failure<AsrConfig>(R"(["a","b","c","d","e","f","g",0,"i",3,{},1])"),
            "invalid length 12, expected 0 to 11 elements");
}

TEST(AsrSection, EqualityAndKey) {
  AsrConfig a, b;
  EXPECT_EQ(a, b);
  // Prices compare as doubles: 0.0 equals -0.0, and a section holding NaN is unequal even to
  // itself.
  a.usd_per_minute = 0.0;
  b.usd_per_minute = -0.0;
  EXPECT_EQ(a, b);
  a.usd_per_minute = b.usd_per_minute = std::nan("");
  EXPECT_NE(a, a);
  // Both are reset first, because a leftover NaN would make the next inequality hold whatever the
  // retry list contained.
  a = b = AsrConfig{};
  a.transport.request_retries_secs = {4, 2};
  EXPECT_NE(a, b);

  // The variable lasts until the end of the test, when its old state returns. Its value wins over
  // the inline key and is trimmed, so " env-key " gives "env-key".
  ScopedEnv key("ZC_TEST_ASR_KEY", " env-key ");
  a.api_key_env = "ZC_TEST_ASR_KEY";
  a.api_key = "inline";
  EXPECT_EQ(a.key(), "env-key");
  // No variable is named here, since a missing `api_key_env` reads as "", so the inline key is
  // used, trimmed as well.
  EXPECT_EQ(section<AsrConfig>(R"({"api_key":" inline "})").key(), "inline");
}

TEST(LocalAsrSection, ModelSizesAndWhisper) {
  const auto l = section<LocalAsrConfig>(R"({"installed_model":null,"other":1})");
  EXPECT_EQ(l, LocalAsrConfig{});
  EXPECT_EQ(to_compact(l),
            R"({"online":true,"enabled":false,"model":"base","installed_model":null,"whisper":{)"
            R"("threads":4,"greedy_best_of":1,"use_gpu":true,"suppress_non_speech":true,)"
            R"("download_connect_secs":10,"download_read_secs":30,"download_timeout_secs":900}})");
  // A model may also be written as an object with the name as its one key and null as the value.
  // `installed_model` is separate and does not influence `model`.
  EXPECT_EQ(section<LocalAsrConfig>(R"({"model":{"small":null},"installed_model":"tiny"})").model,
            LocalAsrModel::kSmall);
  EXPECT_EQ(section<LocalAsrConfig>(R"({"installed_model":"tiny"})").installed_model,
            LocalAsrModel::kTiny);
  EXPECT_EQ(to_string(LocalAsrModel::kSmall), "small");
  // Null is refused for `model` but accepted above for `installed_model`. The thread count
  // 2147483648 is one more than a signed 32-bit integer holds, so reading fails before any check
  // of the 1–64 range. `whisper` refuses unknown keys, unlike the section that contains it.
  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {R"({"model":"Base"})",
       "model: unknown variant `Base`, expected one of `tiny`, `base`, `small`"},
      {R"({"model":null})", "model: invalid type: null, expected a string"},
      {R"({"online":1})", "online: invalid type: integer, expected a boolean"},
      {R"({"whisper":{"threads":2147483648}})",
       "whisper.threads: invalid value: number out of range, expected a signed 32-bit integer"},
      {R"({"whisper":{"beam":2}})",
       "whisper: unknown field `beam`, expected one of `threads`, `greedy_best_of`, `use_gpu`, "
       "`suppress_non_speech`, `download_connect_secs`, `download_read_secs`, "
       "`download_timeout_secs`"},
  };
  for (const auto& f : failures)
    EXPECT_EQ(section_failure<LocalAsrConfig>(f.text), f.error) << f.text;
}

TEST(TranscriptionChecks, WhisperThenTransportInDocumentOrder) {
  const std::string kThreads = "local_asr.whisper.threads must be 1–64";
  const std::string kBestOf = "local_asr.whisper.greedy_best_of must be 1–8";
  const std::string kDownload = "local_asr.whisper download timeouts must be 1–86400 seconds";
  const std::string kTimeouts = "asr.transport timeouts and intervals must be 1–86400 seconds";
  const std::string kSchedule =
      "asr.transport retry schedules accept up to 16 delays of 1–86400 seconds";
  // Both ends of each range are tried where a rule could be off by one: 64 threads pass, 65 and 0
  // fail. A retry schedule can fail by length (17 delays of 1) or by value ({1, 0}), and an empty
  // one is valid.
  const struct {
    std::function<void(Config&)> change;
    std::string message;
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.local_asr.whisper.threads = 64; }, ""},
      {[](Config& c) { c.local_asr.whisper.threads = 65; }, kThreads},
      {[](Config& c) { c.local_asr.whisper.threads = 0; }, kThreads},
      {[](Config& c) { c.local_asr.whisper.greedy_best_of = 8; }, ""},
      {[](Config& c) { c.local_asr.whisper.greedy_best_of = 9; }, kBestOf},
      {[](Config& c) { c.local_asr.whisper.download_read_secs = 86400; }, ""},
      {[](Config& c) { c.local_asr.whisper.download_timeout_secs = 86401; }, kDownload},
      {[](Config& c) { c.local_asr.whisper.download_connect_secs = 0; }, kDownload},
      {[](Config& c) { c.asr.transport.timeout_secs = 0; }, kTimeouts},
      {[](Config& c) { c.asr.transport.archive_retry_secs = 86401; }, kTimeouts},
      {[](Config& c) { c.asr.transport.request_retries_secs.assign(16, 86400); }, ""},
      {[](Config& c) { c.asr.transport.request_retries_secs.assign(17, 1); }, kSchedule},
      {[](Config& c) {
         c.asr.transport.fallback_retries_secs = {1, 0};
       },
       kSchedule},
      {[](Config& c) { c.asr.transport.fallback_retries_secs.clear(); }, ""},
      {[](Config& c) { c.asr.concurrency = 0, c.asr.usd_per_minute = -1, c.asr.model = ""; }, ""},
      {[](Config& c) {
         // With both parts wrong only the whisper message appears, so its check has to run before
         // the transport check.
         c.local_asr.whisper.threads = 0;
         c.asr.transport.connect_secs = 0;
       },
       kThreads},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case starts from a fresh default, so a change cannot leak into the next one.
    Config c;
    cases[i].change(c);
    EXPECT_EQ(check_message(c), cases[i].message) << "case " << i;
  }
}

}  // namespace
