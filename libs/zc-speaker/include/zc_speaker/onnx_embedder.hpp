#pragma once
// OnnxEmbedder: the speaker-embedding model run by ONNX Runtime, loaded only from a file whose
// SHA-256 matches. Shared by reference count; embed() may be called from several threads at
// once (features are computed in parallel, inferences run one at a time).
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zc_speaker/embedder.hpp"
#include "zc_speaker/fbank.hpp"
#include "zc_speaker/model.hpp"

namespace zc_speaker::model {

// Model contract: input "x", float [1, T, 80] (features after per-band mean removal); output
// "embedding", float, of any length, flattened in order.
class OnnxEmbedder final : public Embedder {
 public:
  // Reads the file once, checks its SHA-256 against `expected_sha256` (exact text, so an
  // upper-case digest never matches) and builds the session from the bytes it hashed, with 2
  // intra-operation threads. Throws zc_core::Error:
  //   the I/O error's text; "Voice model checksum did not match" (the runtime never sees the
  //   file); "ONNX Runtime: ..." (no environment); "onnx runtime: ..." (session options);
  //   "voice model: ..." (not a loadable model, or no input "x" or float output "embedding").
  static std::shared_ptr<OnnxEmbedder> load_verified(std::string model_id,
                                                     std::string_view expected_sha256,
                                                     const std::filesystem::path& path);
  // load_verified with the ModelSpec's id and digest.
  static std::shared_ptr<OnnxEmbedder> load(const ModelSpec& spec,
                                            const std::filesystem::path& path);

  ~OnnxEmbedder() override;
  OnnxEmbedder(const OnnxEmbedder&) = delete;
  OnnxEmbedder& operator=(const OnnxEmbedder&) = delete;

  const std::string& model_id() const override { return model_id_; }

  // The embedding of the first 15 s (240000 samples) at most; later samples are ignored. Throws
  // zc_core::Error "too little audio for a voiceprint" below 16000 samples, "voice model: ..." when
  // inference fails or the embedding is empty or not finite.
  std::vector<float> embed(std::span<const float> samples) const override;

  struct Session;

 private:
  OnnxEmbedder(std::string model_id, std::unique_ptr<Session> session);

  std::string model_id_;
  fbank::Fbank fbank_;
  std::unique_ptr<Session> session_;
};

}  // namespace zc_speaker::model
