#pragma once
// WhisperAsr: a transcription adapter over one loaded whisper.cpp model. Shared and thread-safe:
// every handle uses the one decoding state, and transcriptions of one model run one at a time.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zc_asr/adapter.hpp"
#include "zc_asr/whisper_model.hpp"
#include "zc_core/config/service.hpp"

namespace zc_asr::whisper {

class WhisperAsr final : public AsrAdapter {
 public:
  // Loads the model file and creates its decoding state. Blocking: run it on the blocking pool.
  // Throws zc_core::Error "Could not load local transcription model" (the library's last error
  // nested as cause) or "Could not initialize local transcription".
  static std::shared_ptr<WhisperAsr> load(const ModelSpec& spec,
                                          const std::filesystem::path& model_file,
                                          const zc_core::config::WhisperConfig& config);

  // "whisper:" and the file name without "ggml-" and ".bin", e.g. whisper:base-q5_1.
  std::string id() const override { return id_; }
  double usd_per_minute() const override { return 0.0; }
  // Decodes the chunk on the blocking pool; silent chunks return no segments without touching
  // the model. Segment times are relative to the chunk and lie within it. A language is cut at
  // its first '-' or '_'; one the model does not know means automatic detection. Throws
  // zc_core::Error "Local transcription failed".
  Task<std::vector<AsrSegment>> transcribe(std::span<const float> audio,
                                           std::optional<std::string> lang) override;

  const zc_core::config::WhisperConfig& config() const { return config_; }

  struct Model;  // the whisper.cpp context and state behind their mutex (defined in the .cpp)
  WhisperAsr(std::string id, zc_core::config::WhisperConfig config, std::shared_ptr<Model> model);

 private:
  std::string id_;
  zc_core::config::WhisperConfig config_;
  std::shared_ptr<Model> state_;
};

// The adapter id for a model file name ("ggml-small-q5_1.bin" gives "whisper:small-q5_1").
std::string adapter_id_for(std::string_view file);

}  // namespace zc_asr::whisper
