// The engine's slots for the speaker models and the model status the user sees.
#include "speaker_support.hpp"
#include "zc_engine/engine.hpp"

namespace zc_engine {

void Engine::set_embedder(std::shared_ptr<zc_speaker::Embedder> embedder) {
  const bool loaded = embedder != nullptr;
  {
    std::unique_lock lock(voices_.embedder_mu);
    voices_.voice_embedder = std::move(embedder);
  }
  // Cached profiles hold samples of the previous model.
  forget_profiles();
  if (loaded) set_voice_status("ready", std::nullopt);
}

std::shared_ptr<zc_speaker::Embedder> Engine::embedder() {
  if (!config().voiceprints.enabled) return nullptr;
  std::shared_lock lock(voices_.embedder_mu);
  return voices_.voice_embedder;
}

std::shared_ptr<zc_speaker::segment::Segmenter> Engine::voice_segmenter() {
  std::shared_lock lock(voices_.segmenter_mu);
  return voices_.voice_segmenter;
}

void Engine::set_voice_status(std::string state, std::optional<std::string> error) {
  std::lock_guard lock(voices_.status_mu);
  voices_.voice_status.emplace(std::move(state), std::move(error));
}

speakers::VoiceModelStatus Engine::voice_model() {
  speakers::VoiceModelStatus status;
  if (!config().voiceprints.enabled) {
    status.state = "off";
  } else {
    std::lock_guard lock(voices_.status_mu);
    if (voices_.voice_status) {
      status.state = voices_.voice_status->first;
      status.error = voices_.voice_status->second;
    } else {
      status.state = "missing";
    }
  }
  // The applied update describes the model only once its model is the one loaded; a stored
  // manifest that cannot be read counts as none.
  std::optional<speakers::updates::VoiceModelUpdate> applied;
  try {
    applied = active_voice_update();
  } catch (const std::exception&) {
  }
  std::string loaded_id;
  {
    std::shared_lock lock(voices_.embedder_mu);
    if (voices_.voice_embedder) loaded_id = voices_.voice_embedder->model_id();
  }
  if (applied && applied->id == loaded_id) {
    status.model = applied->id;
    status.bytes = applied->bytes;
    return status;
  }
  const auto spec = speakers::default_voice_model(*this);
  status.model = spec.id;
  status.bytes = spec.bytes;
  return status;
}

}  // namespace zc_engine
