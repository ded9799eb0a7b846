#pragma once
// The seams of an engine that neither the settings nor any outside caller reach: what the desktop
// program sets once when it starts the engine, and what tests replace (the capture layer, the
// free-space reading, model specs). A plain value; copy it freely.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zc_asr/whisper_model.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_speaker/model.hpp"

namespace zc_engine {

class BridgeLayer;
class CaptureLayer;

// Bytes free on the volume holding a path; none when that cannot be read.
using FreeSpaceProbe =
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& path)>;

struct EngineOptions {
  // Applications and microphones: their lists and their captures. None: the machine's own.
  std::shared_ptr<CaptureLayer> capture;
  // Free space of a volume. None: the file system's (zc_recorder::free_bytes).
  FreeSpaceProbe free_space;
  // The local transcription models, by zc_core::config::LocalAsrModel. None: the built-in table.
  std::optional<std::array<zc_asr::whisper::ModelSpec, 3>> whisper_models;
  // The repository the local transcription models are downloaded from. None: the built-in one.
  std::optional<std::string> whisper_repository;
  // The speaker-embedding model. None: zc_speaker::model::DEFAULT_MODEL.
  std::optional<zc_speaker::model::ModelSpec> speaker_model;
  // The segmentation model files with their digests, in the order they are tried. None:
  // zc_speaker::model::SEGMENTATION_FILES.
  std::optional<std::array<zc_speaker::model::SegmentationFile, 2>> segmentation_files;
  // Certificate authorities trusted by the voice-assistant relay. None: the system's.
  std::optional<std::filesystem::path> realtime_ca_file;
  // The voice-assistant service's wss:// address. None: the built-in one.
  std::optional<std::string> realtime_endpoint;
  // The audio bridge. None: no bridge (start_bridge does nothing).
  std::shared_ptr<BridgeLayer> bridge;
  // How long a tab recording may go without a frame before it warns "no_tab_audio".
  std::chrono::milliseconds tab_audio_timeout{10000};
  // Timing of the language-model clients made from the settings (not of an override). Its
  // request time-out is also the one limit of a finishing recording's model calls together.
  zc_insight::llm::LlmOptions llm;
  // Called by the start with an interrupted recording's id once it is done with the audio a
  // previous run left unfinished in its folder (rebuilt and indexed, or given up on with a
  // warning), before any recording's row changes; a test stops the start there. None: nothing is
  // called.
  std::function<void(const std::string& id)> archive_recovered;
  // Whether the start takes up, in the background, what the stop of each interrupted recording
  // would still have done (Engine::resume_interrupted). The desktop leaves it to its own call once
  // its event forwarder listens, so that the window hears those recordings' statuses.
  bool resume_on_start = true;
};

}  // namespace zc_engine
