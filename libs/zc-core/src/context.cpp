/*
 * Builds the context phases of a session and converts the context types to and from JSON. A phase
 * starts from a base summary prompt, optionally overlaid with a project's override, and phase_at
 * later finds the phase in force at a given time. The JSON methods all delegate to the shared json
 * helpers.
 */
#include "zc_core/context.hpp"

#include <algorithm>

namespace zc_core::context {

// Each field is replaced whole, never merged. A field that is set but empty still wins, so an
// override can clear the base glossary.
config::LiveSummary PromptOverride::apply(const config::LiveSummary& base) const {
  config::LiveSummary out;
  out.sections = sections ? *sections : base.sections;
  out.instructions = instructions ? *instructions : base.instructions;
  out.glossary = glossary ? *glossary : base.glossary;
  out.focus = focus ? *focus : base.focus;
  return out;
}

void PromptOverride::serialize(std::string& out) const { json::write_compact(out, *this); }
nlohmann::json PromptOverride::to_value() const { return json::to_value(*this); }

void ContextDocument::serialize(std::string& out) const { json::write_compact(out, *this); }
nlohmann::json ContextDocument::to_value() const { return json::to_value(*this); }

void ContextProject::serialize(std::string& out) const { json::write_compact(out, *this); }
nlohmann::json ContextProject::to_value() const { return json::to_value(*this); }
ContextProject ContextProject::deserialize(std::string_view text) {
  return json::read<ContextProject>(text);
}

ContextProjectInput ContextProjectInput::deserialize(const json::Value& value) {
  return json::from_value<ContextProjectInput>(value);
}

// Without a project the base prompt is taken as it is and the project fields keep their defaults.
ContextPhase ContextPhase::initial(config::LiveSummary base, std::optional<ContextProject> project) {
  ContextPhase phase;
  phase.start_ms = 0;
  phase.revision = 1;
  if (!project) {
    phase.prompt = std::move(base);
    return phase;
  }
  phase.project_id = std::move(project->id);
  phase.project_revision = project->revision;
  phase.project_name = std::move(project->name);
  // The override must be applied before the next statement moves it out of the project.
  phase.prompt = project->prompt.apply(base);
  phase.project_prompt = std::move(project->prompt);
  // Only documents with a hash become active. They are copied here because the full list is moved
  // away just below.
  for (const auto& doc : project->documents)
    if (doc.hash) phase.documents.push_back(doc);
  phase.available_documents = std::move(project->documents);
  return phase;
}

void ContextPhase::serialize(std::string& out) const { json::write_compact(out, *this); }
nlohmann::json ContextPhase::to_value() const { return json::to_value(*this); }
ContextPhase ContextPhase::deserialize(std::string_view text) {
  return json::read<ContextPhase>(text);
}

ContextEdit ContextEdit::deserialize(const json::Value& value) {
  return json::from_value<ContextEdit>(value);
}

// Needs phases sorted by start_ms. The pointer refers into the vector, so it is lost when the
// vector reallocates.
const ContextPhase* phase_at(const std::vector<ContextPhase>& phases, std::int64_t time_ms) {
  if (phases.empty()) return nullptr;
  // Finds the first phase starting after time_ms; the one before it applies. With starts 0, 1000
  // and 5000, time 1000 gives n = 2 and so the second phase.
  auto it = std::upper_bound(phases.begin(), phases.end(), time_ms,
                             [](std::int64_t t, const ContextPhase& p) { return t < p.start_ms; });
  const std::size_t n = static_cast<std::size_t>(it - phases.begin());
  // A time before the first start still gets the first phase.
  return &phases[n == 0 ? 0 : n - 1];
}

}  // namespace zc_core::context
