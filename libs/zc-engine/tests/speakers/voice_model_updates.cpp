/*
 * Builds the model updates, files and voices that the switch tests work on. An update is described
 * from the real model file, then written as a manifest beside a model, where an engine can find
 * and stage it. Voices are generated as 16 kHz samples that depend only on their arguments, and
 * are enrolled with both a vector and a clip, so that a test can embed the clip again and compare.
 */
#include "voice_model_updates.hpp"

#include <cmath>
#include <fstream>

#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"

namespace zc_engine::testing {

namespace fs = std::filesystem;
using speakers::updates::VoiceModelUpdate;

// Size and hash are read from the file on each call, so separate calls with one version compare
// equal and tests can use the result as the expected value.
VoiceModelUpdate mini_update(std::uint64_t version) {
  const fs::path file = model_file("voice-mini.onnx");
  return {"campplus-mini",
          version,
          static_cast<std::uint64_t>(fs::file_size(file)),
          {},
          zc_speaker::model::sha256_file(file),
          "0.1.0"};
}

// Passing `model` changes only the model file; the manifest keeps the size and hash of `update`,
// so the two can be made to disagree.
void ship_update(const fs::path& folder, const VoiceModelUpdate& update, const std::string* model) {
  write_bytes(folder / "mini.json", speakers::updates::write_manifest(update));
  write_bytes(folder / "campplus-mini.onnx",
              model ? *model : file_bytes(model_file("voice-mini.onnx")));
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<float> synthetic_voice(int k, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(n);
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(k);
  const double pitch = 110.0 + 37.0 * k;
  const double beat = 2.0 + 1.3 * k;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    noise = noise * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 lie in [0, 1), so the hiss stays within 0.01 of zero. With
    // the voice at most 0.3 * 1.5 = 0.45, samples never leave [-1, 1].
    const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * beat * t);
    const double voice =
        std::sin(2 * M_PI * pitch * t) + 0.5 * std::sin(2 * M_PI * 2.7 * pitch * t);
    out[i] = static_cast<float>(0.3 * envelope * voice + hiss);
  }
  return out;
}

std::string enrol_clip(Engine& engine, const std::string& name, const std::vector<float>& samples) {
  const auto model = engine.embedder();
  if (!model) throw zc_core::Error("no embedding model");
  const std::string clip_id = zc_core::new_id();
  const auto existing = engine.store()->voice_profile_by_name(name);
  // 16 samples make a millisecond: 48000 samples give 3000.
  const std::int64_t length_ms = static_cast<std::int64_t>(samples.size()) / 16;
  // Exactly one of name and profile id is set: the name creates a voice, the id adds to an
  // existing one.
  engine.store()->add_enrollment(
      existing ? std::nullopt : std::optional(name), existing, model->model_id(),
      model->embed(samples),
      zc_store::voices::VoiceClip{clip_id, "", std::nullopt, 0, length_ms, true}, false);
  engine.save_voice_clip(clip_id, samples);
  return clip_id;
}

}  // namespace zc_engine::testing
