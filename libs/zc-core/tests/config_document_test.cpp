/*
 * Checks the life of config.json as a whole: the default text, first start, loading, saving, and
 * the rules that refuse a document. Each test works in a temporary folder and compares the bytes
 * and permissions on disk as well as the settings in memory. Two ways of reading are compared
 * throughout: load_or_init and parse_document accept repeated keys, while load_strict and
 * read_strict refuse those that a record reads. Refused loads and saves must leave the existing
 * file as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "config_test_support.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/json.hpp"

namespace {

using namespace config_test;
using namespace zc_core::config;
using zc_core::json::ReadError;

// The default config.json; @ASR@ is the build's transcription address.
constexpr std::string_view kDefaultDocument = R"({
  "service": {
    "mode": "service",
    "env": "cloud",
    "local_url": "http://127.0.0.1:8787",
    "token": ""
  },
  "asr": {
    "provider": "moss",
    "protocol": "moss",
    "base_url": "@ASR@",
    "model": "moss-transcribe-diarize-pro",
    "api_key_env": "MOSS_API_KEY",
    "api_key": "",
    "timestamps": "segment",
    "usd_per_minute": 0.005,
    "language": "",
    "concurrency": 3,
    "transport": {
      "connect_secs": 5,
      "timeout_secs": 120,
      "request_retries_secs": [
        2,
        4
      ],
      "fallback_retries_secs": [
        1,
        2,
        4
      ],
      "probe_secs": 16,
      "quota_probe_secs": 60,
      "archive_retry_secs": 30
    }
  },
  "local_asr": {
    "online": true,
    "enabled": false,
    "model": "base",
    "installed_model": null,
    "whisper": {
      "threads": 4,
      "greedy_best_of": 1,
      "use_gpu": true,
      "suppress_non_speech": true,
      "download_connect_secs": 10,
      "download_read_secs": 30,
      "download_timeout_secs": 900
    }
  },
  "vad": {
    "live_local_max_ms": 1000,
    "live_local_silence_ms": 360,
    "max_chunk_ms": 15000,
    "silence_ms": 500,
    "window_ms": 30,
    "min_speech_ms": 200,
    "padding_ms": 200,
    "rms_floor": 0.003,
    "noise_multiplier": 2.5,
    "noise_rise": 0.005,
    "noise_fall": 0.1,
    "noise_floor_ratio": 0.5
  },
  "llm": {
    "use": "moss",
    "fallback": [],
    "providers": {
      "moss": {
        "base_url": "@ASR@",
        "api_key_env": "MOSS_API_KEY",
        "api_key": "",
        "model": "nex-n2.6",
        "extra": null,
        "prices": [
          4.0,
          4.0,
          20.0
        ],
        "json_mode": true
      }
    }
  },
  "global_prompt": {
    "sections": [],
    "instructions": "",
    "glossary": [],
    "focus": []
  },
  "summary_tuning": {
    "interval_secs": 45,
    "configured_interval_secs": 15,
    "focus_interval_secs": 6,
    "trigger_words": 400,
    "batch_segments": 40,
    "configured_timeout_secs": 25,
    "alert_cooldown_ms": 60000,
    "context_segments": 12,
    "context_points": 40,
    "response_tokens": 2000
  },
  "realtime": {
    "model": "gpt-realtime-mini",
    "api_key_env": "OPENAI_API_KEY",
    "api_key": ""
  },
  "voiceprints": {
    "enabled": true,
    "auto_create": true,
    "after_only": false,
    "same_speaker": 0.5,
    "merge": 0.62,
    "named": 0.6,
    "suggest": 0.45,
    "continue_ms": 1500,
    "auto_min_turns": 3,
    "auto_min_speech_ms": 8000,
    "sample_similarity": 0.7,
    "match_margin": 0.1
  },
  "storage": {},
  "auto_stop": {
    "silence_minutes": 5,
    "max_minutes": 0
  },
  "output_lang": "zh",
  "allowed_extension_ids": [],
  "daily_usd_cap": 2.0,
  "bridge": {
    "routes": [],
    "saved_default_input_uid": null
  },
  "diagnostics_enabled": true,
  "mcp": {
    "enabled": true,
    "excluded_project_ids": []
  }
})";

std::string default_document() {
  std::string text(kDefaultDocument);
  const std::string asr(builtin_asr_base_url());
  // The placeholder stands twice, in the asr section and in the moss provider. The search starts
  // from the beginning each time, so the address itself must not contain the placeholder, or the
  // loop would not end.
  for (auto at = text.find("@ASR@"); at != std::string::npos; at = text.find("@ASR@"))
    text.replace(at, 5, asr);
  return text;
}

// Every test runs without the provider variables that the service-mode rule consults.
class ConfigDocument : public ::testing::Test {
 protected:
  // Members are built in the order written: dir_ and file_ are derived from tmp_ and must stay
  // below it. The variables are restored when the fixture goes away.
  ScopedEnv moss_{"MOSS_API_KEY", std::nullopt};
  ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
  TempDir tmp_;
  // This folder is not created by the fixture, so a test can tell whether the code under test made
  // it.
  fs::path dir_ = tmp_.path() / "data";
  fs::path file_ = dir_ / "config.json";

  // Puts a document in place directly, without the checks and permissions of a save.
  void put(const std::string& text) {
    fs::create_directories(dir_);
    write_file(file_, text);
  }
};

TEST_F(ConfigDocument, DefaultDocumentByteForByte) {
  // Any change to a default, to the field order or to the number format shows up here as a
  // difference in the text.
  EXPECT_EQ(Config{}.to_document_text(), default_document());
  EXPECT_EQ(Config::defaults(), Config::parse_document(default_document()));
  // An empty document is the same as the defaults, so every section may be left out.
  EXPECT_EQ(Config::parse_document("{}"), Config{});
  EXPECT_EQ(default_output_lang(), "zh");
}

TEST_F(ConfigDocument, FirstStartWritesTheDefaultsOwnerOnly) {
  fs::create_directories(dir_);
  // Opened up on purpose: the first start must narrow an existing folder to 0700 and not only
  // create new ones that way.
  fs::permissions(dir_, fs::perms(0755));
  const Config c = Config::load_or_init(dir_);
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(read_file(file_), default_document());
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));

  // Missing parents are created too.
  const fs::path deep = tmp_.path() / "a" / "b";
  EXPECT_EQ(Config::load_or_init(deep), Config{});
  EXPECT_EQ(read_file(deep / "config.json"), default_document());
}

TEST_F(ConfigDocument, LoadingNeverRewritesAnExistingFile) {
  // `{}` means the same as the defaults but differs from their text, so a rewrite would be noticed
  // below.
  put("{}");
  fs::permissions(dir_, fs::perms(0755));
  EXPECT_EQ(Config::load_or_init(dir_), Config{});
  EXPECT_EQ(read_file(file_), "{}");
  EXPECT_EQ(mode_of(dir_), 0755u);  // changed only when the file was missing
}

TEST_F(ConfigDocument, OnlyAMissingFileIsAFirstStart) {
  // A config.json that cannot be examined is an error, never replaced by the defaults.
  fs::create_directories(dir_);
  // The link points to its own name. Code that asked only whether the file exists could take this
  // for a missing file and write over the link.
  fs::create_symlink("config.json", file_);  // a loop: examining it fails, but not as missing
  EXPECT_EQ(failure_of([&] { Config::load_or_init(dir_); }), "Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  fs::remove(file_);

  // A data folder path that runs through a file.
  write_file(tmp_.path() / "plain", "x");
  // Here the data folder itself is a plain file, which must be reported and keep its content.
  EXPECT_EQ(failure_of([&] { Config::load_or_init(tmp_.path() / "plain"); }), "Not a directory");
  EXPECT_EQ(read_file(tmp_.path() / "plain"), "x");

  // Unreadable for this user (skipped where permissions do not bind, as for root).
  put(R"({"output_lang":"de"})");
  fs::permissions(file_, fs::perms(0000));
  // access tells whether the mode really blocks this user; root can still read the file, and then
  // the expected errors would not occur.
  if (::access(file_.c_str(), R_OK) != 0) {
    EXPECT_EQ(failure_of([&] { Config::load_or_init(dir_); }), "Permission denied");
    fs::permissions(dir_, fs::perms(0000));
    EXPECT_EQ(failure_of([&] { Config::load_or_init(dir_); }), "Permission denied");
    // The folder has to be opened again first, because the file inside it cannot be reached while
    // the folder has no permissions.
    fs::permissions(dir_, fs::perms(0700));
  }
  fs::permissions(file_, fs::perms(0600));
  EXPECT_EQ(Config::load_or_init(dir_).output_lang, "de");
}

TEST_F(ConfigDocument, DanglingLinkIsWrittenThroughAsAFirstStart) {
  // A link, or a chain of links, to a file that does not exist yet: the target is created.
  fs::create_directories(dir_ / "settings");
  // config.json links to settings/first.json, which links to real.json. Each relative target
  // counts from the folder that holds the link, so the file ends up in settings.
  fs::create_symlink("settings/first.json", file_);
  fs::create_symlink("real.json", dir_ / "settings" / "first.json");
  const fs::path target = dir_ / "settings" / "real.json";
  EXPECT_EQ(Config::load_or_init(dir_), Config{});
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(read_file(target), default_document());
  EXPECT_EQ(mode_of(target), 0600u);
  // No temporary file may remain in either folder, neither beside the link nor beside the real
  // file.
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "settings" / "real.json.tmp"));
  // The second load finds the target and reads through the links, so it is no longer a first
  // start.
  write_file(target, R"({"output_lang":"de"})");
  EXPECT_EQ(Config::load_or_init(dir_).output_lang, "de");

  // A target that cannot be created fails, naming the file; nothing is made.
  fs::remove(file_);
  // Only the target's parent is missing. Missing parents of the data folder are created, but those
  // of a link's target are not.
  const fs::path missing = tmp_.path() / "missing" / "real.json";
  fs::create_symlink(missing, file_);
  EXPECT_EQ(failure_of([&] { Config::load_or_init(dir_); }),
            "Cannot create " + missing.string() +
                " (config.json links to it): No such file or directory");
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));
}

TEST_F(ConfigDocument, NonFiniteNumbersAreRefusedByName) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fields without a range rule need this check of their own, because JSON has no text for NaN or
  // infinity. Indexing the providers with `x` creates that provider, and the message then gives
  // the full path down to the array element.
  const struct {
    std::function<void(Config&)> change;
    std::string message;
  } cases[] = {
      {[&](Config& c) { c.voiceprints.same_speaker = static_cast<float>(nan); },
       "voiceprints.same_speaker must be a finite number"},
      {[&](Config& c) { c.voiceprints.suggest = static_cast<float>(-inf); },
       "voiceprints.suggest must be a finite number"},
      {[&](Config& c) { c.daily_usd_cap = inf; }, "daily_usd_cap must be a finite number"},
      {[&](Config& c) { c.asr.usd_per_minute = nan; },
       "asr.usd_per_minute must be a finite number"},
      {[&](Config& c) { c.llm.providers["x"].prices[2] = -inf; },
       "llm.providers.x.prices[2] must be a finite number"},
      // A field with a range rule keeps its own message.
      {[&](Config& c) { c.vad.rms_floor = static_cast<float>(nan); },
       "vad.rms_floor must be between 0 and 1"},
  };
  for (const auto& c : cases) {
    Config config;
    c.change(config);
    EXPECT_EQ(check_message(config), c.message);
    // The save must refuse before it touches the disk, which the missing folder confirms.
    EXPECT_EQ(failure_of([&] { config.save(dir_); }), c.message);
    EXPECT_FALSE(fs::exists(dir_)) << c.message;
  }
}

TEST_F(ConfigDocument, NestingBeyondTheLimitIsASyntaxError) {
  // Deep enough to exhaust the stack of a reader that copies the value recursively.
  constexpr std::size_t kDepth = 100000;
  // The prefix opens four objects and stops right where the value of `extra` begins.
  const std::string prefix =
      R"({"llm":{"use":"p","providers":{"p":{"base_url":"u","model":"m","extra":)";
  // The four closing braces match the four objects of the prefix, so the nesting depth is the only
  // thing wrong with the text.
  const std::string text = prefix + std::string(kDepth, '[') + std::string(kDepth, ']') + "}}}}";
  // The object levels above `extra` count: the 513th level is its 509th bracket.
  const std::string error = "syntax error at line 1, column " +
                            std::to_string(prefix.size() + 509) +
                            ": nesting deeper than 512 levels";
  put(text);
  // All three entry points must give the same error, whether they read from a file or from text.
  EXPECT_EQ(failure_of([&] { Config::load_or_init(dir_); }), error);
  EXPECT_EQ(failure_of([&] { Config::load_strict(dir_); }), error);
  EXPECT_EQ(failure_of([&] { Config::parse_document(text); }), error);
}

TEST_F(ConfigDocument, LoadFailuresLeaveTheFile) {
  // An empty error means that the load must fail but the wording is left open. live_summary is
  // another name for global_prompt, so the two together count as a repeated field. summary_tuning
  // refuses an unknown key, although the top level ignores one. 1e39 fits a double but exceeds the
  // largest 32-bit float, about 3.4e38.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"vad":{"window_ms":0}})", "vad.window_ms must be 1–100 ms"},
      {R"({"storage":{"recordings_dir":"rel/audio"}})",
       "The recording folder must be an absolute path"},
      {R"({"global_prompt":{},"live_summary":{}})", "duplicate field `global_prompt`"},
      {R"({"vad":null})", "vad: invalid type: null, expected an object"},
      {R"({"output_lang":null})", "output_lang: invalid type: null, expected a string"},
      {R"({"auto_stop":{"max_minutes":-1}})",
       "auto_stop.max_minutes: invalid value: number out of range, expected an unsigned 32-bit "
       "integer"},
      {R"({"auto_stop":{"max_minutes":2.5}})",
       "auto_stop.max_minutes: invalid type: float, expected an unsigned 32-bit integer"},
      {R"({"summary_tuning":{"extra":1}})", ""},
      {R"({"voiceprints":{"merge":1e39}})",
       "voiceprints.merge: invalid value: number out of range, expected a 32-bit float"},
      {"{\"output_lang\": \"de\"} x", ""},
  };
  for (const auto& c : cases) {
    put(c.text);
    const std::string message = failure_of([&] { Config::load_or_init(dir_); });
    if (c.error.empty())
      EXPECT_NE(message, "(ok)") << c.text;
    else
      EXPECT_EQ(message, c.error) << c.text;
    // A document that cannot be used stays byte for byte, so the user's settings are not lost to
    // the defaults.
    EXPECT_EQ(read_file(file_), c.text);
  }
}

TEST_F(ConfigDocument, RepeatedKeysLenientForTheDesktopStrictForTheMcpServer) {
  const std::string text =
      R"({"output_lang":"en","output_lang":"de","mcp":{"enabled":true,"enabled":false}})";
  put(text);
  const Config desktop = Config::load_or_init(dir_);
  // The last occurrence wins, at the top level and inside a section alike.
  EXPECT_EQ(desktop.output_lang, "de");
  EXPECT_FALSE(desktop.mcp.enabled);
  // Two keys are repeated in this text, and the strict reading stops at the first one.
  EXPECT_EQ(failure_of([&] { Config::load_strict(dir_); }), "duplicate field `output_lang`");
  EXPECT_THROW(Config::read_strict(text), ReadError);
  EXPECT_EQ(Config::parse_document(text), desktop);
  // Both readers agree on a document without repeated keys.
  put(R"({"mcp":{"enabled":false,"excluded_project_ids":["p1"]},"unknown":{"a":1}})");
  EXPECT_EQ(Config::load_strict(dir_), Config::load_or_init(dir_));
  EXPECT_EQ(Config::load_strict(dir_).mcp.excluded_project_ids, std::vector<std::string>{"p1"});
  // The strict loader does not create a missing file; it fails where load_or_init would write the
  // defaults.
  EXPECT_EQ(failure_of([&] { Config::load_strict(tmp_.path() / "none"); }),
            "No such file or directory");
}

TEST_F(ConfigDocument, StrictReadingRefusesOnlyRepeatedKeysThatARecordReads) {
  // Keys that nothing reads may stand twice, as unknown keys may stand at all.
  const Config c =
      Config::read_strict(R"({"x":{"a":1,"a":2},"x":0,"mcp":{"enabled":false,"z":0,"z":[1]}})");
  EXPECT_FALSE(c.mcp.enabled);
  // Inside a free-form value the last occurrence counts, as in the desktop's reading.
  const std::string extra =
      R"({"llm":{"use":"p","providers":{"p":{"base_url":"u","model":"m","extra":{"t":1,"u":0,"t":2}}}}})";
  // `t` stands twice and keeps 2. The value sorts its keys, so `t` comes before `u` in the dump.
  EXPECT_EQ(Config::read_strict(extra).llm.providers.at("p").extra->dump(), R"({"t":2,"u":0})");
  EXPECT_EQ(Config::read_strict(extra), Config::parse_document(extra));

  const std::string p = R"({"base_url":"u","model":"m"})";
  // Provider names are map keys and not fixed fields, yet repeating one is refused as well, with
  // the path of the map.
  EXPECT_EQ(
      failure_of([&] {
        Config::read_strict(R"({"llm":{"use":"p","providers":{"p":)" + p + R"(,"p":)" + p + "}}}");
      }),
      "llm.providers: duplicate field `p`");
  // Names taken from the input are cut to 64 bytes, in the message and in the path.
  const std::string name(5000, 'k');
  // A name of 5000 letters keeps its first 64 bytes, followed by an ellipsis, so an error stays
  // short whatever the document holds.
  const std::string cut = std::string(64, 'k') + "…";
  EXPECT_EQ(failure_of([&] {
              Config::read_strict(R"({"llm":{"use":"p","providers":{")" + name + R"(":)" + p +
                                  R"(,")" + name + R"(":)" + p + "}}}");
            }),
            "llm.providers: duplicate field `" + cut + "`");
  // Here the name stands only once and the fault is in its model, so the cut name appears in the
  // path instead of as the repeated field.
  EXPECT_EQ(
      failure_of([&] {
        Config::read_strict(R"({"llm":{"use":"p","providers":{")" + name + R"(":{"model":1}}}})");
      }),
      "llm.providers." + cut + ".model: invalid type: integer, expected a string");
}

TEST_F(ConfigDocument, ServiceModeRule) {
  // With no service section, a transcription key in the document turns the mode to custom.
  put(R"({"asr":{"api_key":"sk-inline"}})");
  EXPECT_EQ(Config::load_or_init(dir_).service.mode, "custom");
  // The mode is worked out in memory only; the file does not gain a service section from being
  // loaded.
  EXPECT_EQ(read_file(file_), R"({"asr":{"api_key":"sk-inline"}})");

  put("{}");
  EXPECT_EQ(Config::load_or_init(dir_).service.mode, "service");
  {
    // The asr section names MOSS_API_KEY by default, so setting that variable is enough even for
    // an empty document.
    ScopedEnv key("MOSS_API_KEY", " sk-env ");
    EXPECT_EQ(Config::load_or_init(dir_).service.mode, "custom");
    // A document with a service section keeps its mode.
    put(R"({"service":{"mode":"service"}})");
    EXPECT_EQ(Config::load_or_init(dir_).service.mode, "service");
    // An empty service section counts as present. Its mode then comes from the default, and the
    // key in the environment has no say.
    put(R"({"service":{}})");
    EXPECT_EQ(Config::load_or_init(dir_).service.mode, "service");
  }
  // A language-model provider's key counts, through its variable too.
  ScopedEnv key("ZC_TEST_PROVIDER_KEY", "k");
  put(R"({"asr":{},"llm":{"use":"a","providers":{"a":{"base_url":"u","model":"m","api_key_env":"ZC_TEST_PROVIDER_KEY"}}}})");
  EXPECT_EQ(Config::load_or_init(dir_).service.mode, "custom");
  // The key is only spaces and the provider names no variable, so no key is found and the mode
  // stays as it was.
  put(R"({"asr":{},"llm":{"use":"a","providers":{"a":{"base_url":"u","model":"m","api_key":"  "}}}})");
  EXPECT_EQ(Config::load_or_init(dir_).service.mode, "service");
}

TEST_F(ConfigDocument, FormerPromptKeyIsReadAndReplacedOnSave) {
  // The old name of the section is accepted on reading, and its content lands in global_prompt.
  put(R"({"live_summary":{"sections":["Risks"]}})");
  Config c = Config::load_or_init(dir_);
  EXPECT_EQ(c.global_prompt.sections, std::vector<std::string>{"Risks"});
  c.save(dir_);
  const std::string saved = read_file(file_);
  // The saved text must contain the content under the new name. With the old name left in place as
  // well, the next load would fail as a repeated field.
  EXPECT_NE(saved.find("\"global_prompt\": {\n    \"sections\": [\n      \"Risks\"\n    ],"),
            std::string::npos);
  EXPECT_EQ(saved.find("live_summary"), std::string::npos);
}

TEST_F(ConfigDocument, SaveWritesThroughATemporaryFile) {
  Config c;
  c.output_lang = "en";
  // A whole number in a floating-point field is written as 3.0, as checked below.
  c.daily_usd_cap = 3;
  c.storage.recordings_dir = "/srv/audio";
  // The data folder does not exist yet, so the save has to create it, with owner-only access.
  c.save(dir_);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  const std::string text = read_file(file_);
  EXPECT_NE(text.find("\"daily_usd_cap\": 3.0,"), std::string::npos);
  EXPECT_NE(text.find("\"storage\": {\n    \"recordings_dir\": \"/srv/audio\"\n  },"),
            std::string::npos);
  EXPECT_EQ(Config::load_or_init(dir_), c);

  // A stale temporary file from an interrupted save is overwritten; the document replaced whole.
  write_file(dir_ / "config.json.tmp", "garbage");
  // The leftover file is readable by others. Had its mode been kept, the document that replaces
  // config.json would have it too, which the 0600 check below rules out.
  fs::permissions(dir_ / "config.json.tmp", fs::perms(0644));
  c.output_lang = "fr";
  c.save(dir_);
  EXPECT_EQ(Config::load_or_init(dir_).output_lang, "fr");
  EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(ConfigDocument, RefusedSaveWritesNothing) {
  Config c;
  // Two settings are wrong, and only the first in checking order is reported: vad comes before
  // auto_stop.
  c.vad.window_ms = 0;
  c.auto_stop.max_minutes = 1441;
  EXPECT_EQ(failure_of([&] { c.save(dir_); }), "vad.window_ms must be 1–100 ms");
  EXPECT_FALSE(fs::exists(dir_));

  put("{}");
  // Starts again from valid defaults, so that the recording folder is the only fault in the second
  // half.
  c = Config{};
  c.storage.recordings_dir = "relative";
  EXPECT_EQ(failure_of([&] { c.save(dir_); }), "The recording folder must be an absolute path");
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  // This time a document already exists, and the refused save must leave it as it was.
  EXPECT_EQ(read_file(file_), "{}");
}

TEST_F(ConfigDocument, CheckOrderAndSmallSections) {
  const std::string kAutoStop = "Auto-stop times must be at most 1440 minutes";
  // An empty message means that the settings are valid. The ordering cases break two sections at
  // once and expect the message of the earlier one, so moving a check changes what the user sees.
  const struct {
    std::function<void(Config&)> change;
    std::string message;
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.storage.recordings_dir = "/"; }, ""},
      {[](Config& c) { c.storage.recordings_dir = "~/audio"; },
       "The recording folder must be an absolute path"},
      {[](Config& c) {
         // 1440 minutes, a full day, is the highest value allowed for both times; 1441 is refused
         // for either one.
         c.auto_stop = {1440, 1440};
       },
       ""},
      {[](Config& c) { c.auto_stop.silence_minutes = 1441; }, kAutoStop},
      {[](Config& c) { c.auto_stop.max_minutes = 1441; }, kAutoStop},
      // Each step before the next: storage, vad, auto_stop, bridge, summary_tuning, voiceprints,
      // local_asr.whisper, asr.transport, global_prompt.
      {[](Config& c) {
         c.storage.recordings_dir = "x";
         c.vad.window_ms = 0;
       },
       "The recording folder must be an absolute path"},
      {[](Config& c) {
         c.vad.window_ms = 0;
         c.auto_stop.max_minutes = 2000;
       },
       "vad.window_ms must be 1–100 ms"},
      {[](Config& c) {
         c.auto_stop.max_minutes = 2000;
         c.bridge.routes.resize(9);
       },
       kAutoStop},
      {[](Config& c) {
         // Nine default routes break the count rule, which is reported before any rule about a
         // single route.
         c.bridge.routes.resize(9);
         c.summary_tuning.interval_secs = 0;
       },
       "At most 8 audio bridge routes"},
      {[](Config& c) {
         c.summary_tuning.interval_secs = 0;
         c.voiceprints.continue_ms = -1;
       },
       "summary_tuning intervals and timeout must be 1–86400 seconds"},
      {[](Config& c) {
         c.voiceprints.continue_ms = -1;
         c.local_asr.whisper.threads = 0;
       },
       "Invalid voiceprints duration or turn count"},
      {[](Config& c) {
         c.asr.transport.connect_secs = 0;
         c.global_prompt.sections = {"alert"};
       },
       "asr.transport timeouts and intervals must be 1–86400 seconds"},
      {[](Config& c) { c.global_prompt.sections = {"alert"}; },
       "Use up to 10 unique summary headings of at most 80 characters"},
      {[](Config& c) {
         // None of these settings is checked: an unknown provider, empty names and a negative cap
         // all pass. A check added for one of them would refuse documents that load today.
         c.llm.use = "nobody";
         c.llm.providers.clear();
         c.realtime.model.clear();
         c.output_lang = "";
         c.daily_usd_cap = -5;
         c.service.mode = "anything";
       },
       ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Config c;
    cases[i].change(c);
    EXPECT_EQ(check_message(c), cases[i].message) << "case " << i;
  }
}

TEST_F(ConfigDocument, PlainSettingsAndUnknownKeys) {
  // A null recordings_dir is the same as leaving it out, and the integer 3 is accepted for a
  // floating-point setting.
  const Config c = Config::parse_document(
      R"({"storage":{"recordings_dir":null},"daily_usd_cap":3,"allowed_extension_ids":["abc"],)"
      R"("diagnostics_enabled":false,"legacy":{"x":[1]}})");
  EXPECT_FALSE(c.storage.recordings_dir);
  EXPECT_EQ(c.daily_usd_cap, 3.0);
  EXPECT_FALSE(c.diagnostics_enabled);
  const std::string text = c.to_document_text();
  // An unset recording folder is left out of the text, unlike other optional values, which are
  // written as null.
  EXPECT_NE(text.find("\"storage\": {},"), std::string::npos);
  EXPECT_NE(text.find("\"daily_usd_cap\": 3.0,"), std::string::npos);
  EXPECT_NE(text.find("\"allowed_extension_ids\": [\n    \"abc\"\n  ],"), std::string::npos);
  // Unknown keys are dropped on reading, so they do not survive a load followed by a save.
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  EXPECT_EQ(StorageConfig::default_recordings_dir("/data/Harkwell"),
            fs::path("/data/Harkwell/audio"));
  // No value is converted to another type: a number is not a flag and a text is not a number or a
  // list. 1e999 is too large even for a double, and null is not a document.
  for (const char* bad : {R"({"diagnostics_enabled":1})", R"({"allowed_extension_ids":"abc"})",
                          R"({"daily_usd_cap":"2"})", R"({"storage":{"recordings_dir":1}})",
                          R"({"daily_usd_cap":1e999})", R"([{"mode":1}])", "null"})
    EXPECT_NE(failure_of([&] { Config::parse_document(bad); }), "(ok)") << bad;
}

TEST_F(ConfigDocument, CloneIsIndependent) {
  Config a;
  // The free-form value and the route list are the parts that own nested data, so a copy that
  // shared them would show up here.
  a.llm.providers.at("moss").extra = zc_core::json::parse(R"({"t":1})");
  Config b = a.clone();
  b.llm.providers.at("moss").extra->at("t") = 2;
  b.bridge.routes.push_back(BridgeRoute{"r", "R", true, {}, {}, false});
  // The change made through the copy must not reach the original, which still holds 1 and has no
  // routes.
  EXPECT_EQ(a.llm.providers.at("moss").extra->at("t"), 1);
  EXPECT_TRUE(a.bridge.routes.empty());
}

}  // namespace
