#pragma once
// What the speaker-model update tests share: the newer stand-in model ("voice-mini.onnx" as
// "campplus-mini") shipped in an application folder, and voices enrolled with clips of their own.
#include <filesystem>
#include <string>
#include <vector>

#include "speaker_harness.hpp"
#include "zc_engine/speakers/updates.hpp"

namespace zc_engine::testing {

// The update describing voice-mini.onnx, without mirrors.
speakers::updates::VoiceModelUpdate mini_update(std::uint64_t version = 2);

// Writes "mini.json" for `update` and "campplus-mini.onnx" (`model`, voice-mini.onnx's bytes by
// default) into `folder`.
void ship_update(const std::filesystem::path& folder,
                 const speakers::updates::VoiceModelUpdate& update,
                 const std::string* model = nullptr);

std::string file_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// `seconds` of a made-up voice `k`: tones of its own, beating at its own rate, over quiet noise.
std::vector<float> synthetic_voice(int k, double seconds);

// Adds a sample computed by the engine's current model from `samples`, with the audio kept as the
// sample's clip file, to the voice `name` (created when new). Returns the sample's id.
std::string enrol_clip(Engine& engine, const std::string& name, const std::vector<float>& samples);

}  // namespace zc_engine::testing
