// Switching the engine to another speaker model: every stored voice sample is computed again
// from its clip before the store is touched, then all of them change in one transaction.
#include <string>
#include <utility>
#include <vector>

#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_speaker/onnx_embedder.hpp"

namespace zc_engine {
namespace {

using speakers::updates::VoiceModelUpdate;
using SampleVectors = std::vector<std::pair<std::string, std::vector<float>>>;

constexpr const char* kFinishRecordings = "Finish active recordings before switching voice models";

// Each stored sample's id with its vector computed by `model` from the sample's clip, voice by
// voice in name order. The first failure is thrown; nothing is written but the clips that
// voice_samples cuts anew from recordings.
SampleVectors sample_vectors(Engine& engine, const zc_speaker::Embedder& model) {
  SampleVectors out;
  for (const auto& profile : engine.store()->voice_profiles()) {
    const auto clips = engine.voice_samples(profile.id);
    if (static_cast<std::int64_t>(clips.size()) != profile.samples) {
      throw zc_core::Error("Voice \u201c" + profile.name + "\u201d needs to be recorded again");
    }
    for (const auto& clip : clips) {
      out.emplace_back(clip.id, model.embed(engine.read_voice_clip(clip)));
    }
  }
  return out;
}

std::optional<std::string> manifest_text(const std::optional<VoiceModelUpdate>& manifest) {
  if (!manifest) return std::nullopt;
  return speakers::updates::write_manifest(*manifest);
}

}  // namespace

void Engine::rebuild_voice_samples(const zc_speaker::Embedder& model,
                                   const std::optional<VoiceModelUpdate>& manifest) {
  const SampleVectors vectors = sample_vectors(*this, model);
  store_->switch_voice_model(manifest_text(manifest), model.model_id(), vectors);
}

speakers::VoiceModelStatus Engine::apply_voice_model_update() {
  std::lock_guard voice(voices_.voice_lock);
  if (active_count() > 0) throw zc_core::Error(kFinishRecordings);
  const auto update = pending_voice_model_update();
  if (!update) throw zc_core::Error("No prepared voice model update");
  std::shared_ptr<zc_speaker::Embedder> model = zc_speaker::model::OnnxEmbedder::load_verified(
      update->id, update->sha256, update->cache_path(data_dir_));

  // Computing every sample may take minutes: recordings may be listed meanwhile. One that starts
  // meanwhile fails the switch below, before anything is written.
  const SampleVectors vectors = sample_vectors(*this, *model);
  {
    std::lock_guard map(sessions_mu_);
    if (!sessions_.empty()) throw zc_core::Error(kFinishRecordings);
    store_->switch_voice_model(manifest_text(update), model->model_id(), vectors);
    set_embedder(std::move(model));
  }
  voices_.pending_voice_update.set(std::nullopt);
  return voice_model();
}

}  // namespace zc_engine
