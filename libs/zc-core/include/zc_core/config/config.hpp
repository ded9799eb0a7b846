#pragma once
// The settings document config.json: the whole configuration `Config`, its small sections and
// plain settings, its check, and how it is created, loaded and saved in the data folder.
// `Config` is a plain value: copy it freely; it has no lock of its own (the owner keeps it behind
// one). Loading and saving touch only config.json and config.json.tmp in the given folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zc_core/config/bridge.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/config/llm.hpp"
#include "zc_core/config/service.hpp"
#include "zc_core/config/summary.hpp"
#include "zc_core/config/vad.hpp"
#include "zc_core/config/voiceprints.hpp"
#include "zc_core/json/codec.hpp"

namespace zc_core::config {

// "zh", the default language of the user interface and of generated texts.
std::string default_output_lang();

// The `storage` section. Written as an empty object while no recordings folder is set.
struct StorageConfig {
  std::optional<std::filesystem::path> recordings_dir;

  // The folder "audio" in the data folder, used while `recordings_dir` is not set.
  static std::filesystem::path default_recordings_dir(const std::filesystem::path& data_dir);

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    return std::tuple{json::field("recordings_dir", &StorageConfig::recordings_dir).omit_none()};
  }
  bool operator==(const StorageConfig&) const = default;
};

// The `auto_stop` section, also applied to a single recording's auto-stop values. Minutes; 0
// turns a rule off.
struct AutoStop {
  std::uint32_t silence_minutes = 5;
  std::uint32_t max_minutes = 0;

  static constexpr std::uint32_t kMaxMinutes = 1440;

  // Throws zc_core::Error "Auto-stop times must be at most 1440 minutes".
  void validate() const;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("silence_minutes", &AutoStop::silence_minutes),
                      field("max_minutes", &AutoStop::max_minutes)};
  }
  bool operator==(const AutoStop&) const = default;
};

// The `mcp` section: whether the MCP server serves recordings, and the projects it hides.
struct McpConfig {
  bool enabled = true;
  std::vector<std::string> excluded_project_ids;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("enabled", &McpConfig::enabled),
                      field("excluded_project_ids", &McpConfig::excluded_project_ids)};
  }
  bool operator==(const McpConfig&) const = default;
};

// The whole configuration. A default-constructed Config is the default configuration.
struct Config {
  ServiceConfig service;
  AsrConfig asr;
  LocalAsrConfig local_asr;
  VadConfig vad;
  LlmConfig llm;
  LiveSummary global_prompt;
  SummaryTuning summary_tuning;
  RealtimeConfig realtime;
  VoiceprintConfig voiceprints;
  StorageConfig storage;
  AutoStop auto_stop;
  std::string output_lang = default_output_lang();
  std::vector<std::string> allowed_extension_ids;
  double daily_usd_cap = 2.0;
  BridgeConfig bridge;
  bool diagnostics_enabled = true;
  McpConfig mcp;

  static Config defaults() { return Config{}; }
  Config clone() const { return *this; }

  // Creates the data folder and config.json holding `first` (the defaults unless given) when the
  // file does not exist (the folder is then set to 0700, the file written owner-only through a
  // temporary file and a rename; a config.json that is a symbolic link to a missing file has that
  // file created so, and a failure then names it), and returns `first`. Otherwise reads the file (repeated keys:
  // the last counts), checks it and returns it; when the document has no "service" key but a
  // transcription or language-model key resolves, `service.mode` becomes "custom" in the returned
  // value only. Never rewrites an existing file. Throws IoError for file system failures (any
  // failure to examine the file other than its absence included), json::ReadError for a document
  // that does not read, zc_core::Error with the check's message.
  static Config load_or_init(const std::filesystem::path& data_dir, const Config& first);
  static Config load_or_init(const std::filesystem::path& data_dir);

  // Checks the configuration, then writes config.json.tmp (owner-only, flushed to disk) in the
  // data folder, created with its parents and set to 0700, and renames it over config.json.
  // Throws zc_core::Error with the check's message (nothing written) or IoError.
  void save(const std::filesystem::path& data_dir) const;

  // Throws zc_core::Error with the message of the first failing rule: storage, vad, auto_stop,
  // bridge, summary_tuning, voiceprints, local_asr.whisper, asr.transport, global_prompt, then
  // any float that is not finite ("daily_usd_cap must be a finite number").
  void validate() const;

  // The desktop's reading of document text: a key given twice in one object counts with its last
  // value. No check, no service-mode rule. Throws json::ReadError.
  static Config parse_document(std::string_view text);

  // The strict reading of document text (the MCP server's): a key given twice fails. Throws
  // json::ReadError.
  static Config read_strict(std::string_view text);

  // Reads config.json of `data_dir` with the strict reading; never creates, checks or rewrites
  // it. Throws IoError (a missing file included) or json::ReadError.
  static Config load_strict(const std::filesystem::path& data_dir);

  // The pretty form of config.json: two-space indentation, no final line break.
  std::string to_document_text() const;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = Config;
    return std::tuple{field("service", &T::service),
                      field("asr", &T::asr),
                      field("local_asr", &T::local_asr),
                      field("vad", &T::vad),
                      field("llm", &T::llm),
                      field("global_prompt", &T::global_prompt).or_alias("live_summary"),
                      field("summary_tuning", &T::summary_tuning),
                      field("realtime", &T::realtime),
                      field("voiceprints", &T::voiceprints),
                      field("storage", &T::storage),
                      field("auto_stop", &T::auto_stop),
                      field("output_lang", &T::output_lang),
                      field("allowed_extension_ids", &T::allowed_extension_ids),
                      field("daily_usd_cap", &T::daily_usd_cap),
                      field("bridge", &T::bridge),
                      field("diagnostics_enabled", &T::diagnostics_enabled),
                      field("mcp", &T::mcp)};
  }
  bool operator==(const Config&) const = default;
};

}  // namespace zc_core::config
