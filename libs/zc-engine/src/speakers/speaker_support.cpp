#include "speaker_support.hpp"

#include <filesystem>
#include <system_error>

#include "zc_core/ids.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine::speakers {

std::shared_ptr<spdlog::logger> log() { return zc_runtime::logger("zc_engine::speakers"); }

zc_speaker::model::ModelSpec default_voice_model(const Engine& engine) {
  return engine.options().speaker_model.value_or(zc_speaker::model::DEFAULT_MODEL);
}

void remove_local_clips(const Engine& engine,
                        const std::vector<zc_store::voices::VoiceClip>& clips) {
  for (const auto& clip : clips) {
    // Clip ids come from the store; a malformed one must never name a path outside the folder.
    if (!clip.local_file || !zc_core::is_valid_id(clip.id)) continue;
    const auto path = engine.data_dir() / "voices" / "clips" / (clip.id + ".flac");
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) log()->warn("could not remove voice clip {} error={}", path.string(), ec.message());
  }
}

}  // namespace zc_engine::speakers
