#pragma once
// What the engine's speaker files share privately: their logger, the configured model files and
// the removal of clip files that the store let go.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "zc_engine/engine.hpp"
#include "zc_speaker/model.hpp"

namespace zc_engine::speakers {

// The logger of the engine's speaker attribution.
std::shared_ptr<spdlog::logger> log();

// The default speaker-embedding model the engine was given.
zc_speaker::model::ModelSpec default_voice_model(const Engine& engine);

// Removes the files of the clips that live as local files; a missing file is not an error and
// other failures are logged.
void remove_local_clips(const Engine& engine, const std::vector<zc_store::voices::VoiceClip>& clips);

}  // namespace zc_engine::speakers
