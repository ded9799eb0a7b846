// The local-model records: the built-in table, the model list and the status word.
#include "zc_engine/local_asr.hpp"

namespace zc_engine::local_asr {

// Describes the local models and condenses their state for a status display. The table is built
// once and shared by reference; model_list pairs each entry with whether it is cached in the
// folder, and state_word reduces the task, error and active model to one word.
const ModelTable& builtin_models() {
  using zc_asr::whisper::model_spec;
  static const ModelTable table{model_spec(Model::kTiny), model_spec(Model::kBase),
                                model_spec(Model::kSmall)};
  return table;
}

LocalAsr::~LocalAsr() {
  if (task) task->cancel();
}

std::vector<LocalModelStatus> model_list(const ModelTable& table,
                                         const std::filesystem::path& folder) {
  std::vector<LocalModelStatus> out;
  out.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& spec = table[i];
    // The position becomes the Model value, so the table must keep the enum's order.
    out.push_back({static_cast<Model>(i), spec.label, spec.size, spec.cached(folder)});
  }
  return out;
}

std::string_view state_word(const LocalAsr& state, bool enabled, std::uint64_t total) {
  if (!enabled) return "disabled";
  if (state.task) return state.received < total ? "downloading" : "loading";
  if (!state.error) return state.active ? "ready" : "loading";
  return "failed";
}

}  // namespace zc_engine::local_asr
