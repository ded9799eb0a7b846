#pragma once
// Context projects (reference documents and prompt changes that steer summaries) and the time line
// of context phases of a recording. Plain values; copy and share freely.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_core/config/summary.hpp"
#include "zc_core/json/codec.hpp"

namespace zc_core::context {

// Optional replacements for the four fields of a summary prompt. A present field, even an empty
// text or list, replaces the base field whole.
struct PromptOverride {
  std::optional<std::string> instructions;
  std::optional<std::vector<std::string>> sections;
  std::optional<std::vector<std::string>> glossary;
  std::optional<std::vector<config::FocusPoint>> focus;

  // The base with every present field replaced; validates nothing, changes neither argument.
  config::LiveSummary apply(const config::LiveSummary& base) const;

  void serialize(std::string& out) const;
  nlohmann::json to_value() const;
  PromptOverride clone() const { return *this; }

  static constexpr auto json_fields() {
    using json::field;
    using T = PromptOverride;
    return std::tuple{field("instructions", &T::instructions).dflt(),
                      field("sections", &T::sections).dflt(),
                      field("glossary", &T::glossary).dflt(), field("focus", &T::focus).dflt()};
  }
  bool operator==(const PromptOverride&) const = default;
};

// One reference document found in a project's sources. Only documents with a `hash` (their text
// was extracted and cached) take part in summaries.
struct ContextDocument {
  std::string id;
  std::string name;
  std::string path;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> hash;

  void serialize(std::string& out) const;
  nlohmann::json to_value() const;
  ContextDocument clone() const { return *this; }

  static constexpr auto json_fields() {
    using json::field;
    using T = ContextDocument;
    return std::tuple{field("id", &T::id),         field("name", &T::name),
                      field("path", &T::path),     field("status", &T::status),
                      field("error", &T::error),   field("hash", &T::hash)};
  }
  bool operator==(const ContextDocument&) const = default;
};

// A saved context project; every key is required when it is read back.
struct ContextProject {
  std::string id;
  std::string name;
  std::int64_t revision = 0;
  PromptOverride prompt;
  std::vector<std::string> sources;
  std::vector<ContextDocument> documents;

  void serialize(std::string& out) const;
  nlohmann::json to_value() const;
  // Throws json::ReadError for anything but one project (object or six-element array).
  static ContextProject deserialize(std::string_view text);

  static constexpr auto json_fields() {
    using json::field;
    using T = ContextProject;
    return std::tuple{field("id", &T::id),           field("name", &T::name),
                      field("revision", &T::revision), field("prompt", &T::prompt),
                      field("sources", &T::sources), field("documents", &T::documents)};
  }
  bool operator==(const ContextProject&) const = default;
};

// A request to create (no id) or change a project, from a command argument. Only ever read.
struct ContextProjectInput {
  std::optional<std::string> id;
  std::string name;
  PromptOverride prompt;
  std::vector<std::string> sources;
  std::optional<std::int64_t> expected_revision;

  // Throws json::ReadError.
  static ContextProjectInput deserialize(const json::Value& value);

  static constexpr auto json_fields() {
    using json::field;
    using T = ContextProjectInput;
    return std::tuple{field("id", &T::id), field("name", &T::name),
                      field("prompt", &T::prompt).dflt(), field("sources", &T::sources).dflt(),
                      field("expected_revision", &T::expected_revision)};
  }
};

// Which project, prompt and documents are in force from `start_ms` until the next phase starts.
struct ContextPhase {
  std::int64_t start_ms = 0;
  std::int64_t revision = 0;
  std::optional<std::string> project_id;
  std::optional<std::int64_t> project_revision;
  std::optional<std::string> project_name;
  config::LiveSummary prompt;
  PromptOverride project_prompt;
  PromptOverride overrides;
  std::vector<ContextDocument> documents;
  std::vector<ContextDocument> available_documents;

  // The first phase of a recording: start 0, revision 1, the project's prompt applied over `base`,
  // its documents offered and those with a hash in use.
  static ContextPhase initial(config::LiveSummary base, std::optional<ContextProject> project);

  void serialize(std::string& out) const;
  nlohmann::json to_value() const;
  ContextPhase clone() const { return *this; }
  // Throws json::ReadError for anything but one phase (object or ten-element array).
  static ContextPhase deserialize(std::string_view text);

  static constexpr auto json_fields() {
    using json::field;
    using T = ContextPhase;
    return std::tuple{field("start_ms", &T::start_ms),
                      field("revision", &T::revision),
                      field("project_id", &T::project_id),
                      field("project_revision", &T::project_revision),
                      field("project_name", &T::project_name),
                      field("prompt", &T::prompt),
                      field("project_prompt", &T::project_prompt),
                      field("overrides", &T::overrides),
                      field("documents", &T::documents),
                      field("available_documents", &T::available_documents)};
  }
  bool operator==(const ContextPhase&) const = default;
};

// A request to change one phase of a recording, from a command argument. Only ever read.
struct ContextEdit {
  std::int64_t expected_revision = 0;
  std::optional<std::int64_t> start_ms;
  std::optional<std::string> project_id;
  std::optional<PromptOverride> overrides;
  std::optional<std::vector<std::string>> document_ids;
  std::optional<std::vector<std::string>> sources;
  bool use_latest = false;

  // Throws json::ReadError.
  static ContextEdit deserialize(const json::Value& value);

  static constexpr auto json_fields() {
    using json::field;
    using T = ContextEdit;
    return std::tuple{field("expected_revision", &T::expected_revision),
                      field("start_ms", &T::start_ms),
                      field("project_id", &T::project_id),
                      field("overrides", &T::overrides),
                      field("document_ids", &T::document_ids),
                      field("sources", &T::sources),
                      field("use_latest", &T::use_latest).dflt()};
  }
};

// The phase in force at `time_ms` in a list ordered by start: the last one that started at or
// before it, the first one for an earlier time, nullptr for an empty list.
const ContextPhase* phase_at(const std::vector<ContextPhase>& phases, std::int64_t time_ms);

}  // namespace zc_core::context
