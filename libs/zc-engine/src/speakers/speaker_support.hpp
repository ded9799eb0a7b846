#pragma once
// What the engine's speaker files share privately: their logger and the configured model files.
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

}  // namespace zc_engine::speakers
