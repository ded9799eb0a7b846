/*
 * Supplies the logger of the speaker code and the configured speaker model, falling back to
 * DEFAULT_MODEL when the options name none.
 */
#include "speaker_support.hpp"

#include "zc_runtime/log.hpp"

namespace zc_engine::speakers {

std::shared_ptr<spdlog::logger> log() { return zc_runtime::logger("zc_engine::speakers"); }

zc_speaker::model::ModelSpec default_voice_model(const Engine& engine) {
  return engine.options().speaker_model.value_or(zc_speaker::model::DEFAULT_MODEL);
}

}  // namespace zc_engine::speakers
