#pragma once
// Embedder: the one interface through which the system turns speech into a speaker embedding.
// Embedders are shared by reference count and safe to call from several threads at once.
#include <span>
#include <string>
#include <vector>

namespace zc_speaker {

class Embedder {
 public:
  virtual ~Embedder() = default;

  // Id of the model; embeddings are stored and compared only under the same id.
  virtual const std::string& model_id() const = 0;

  // The embedding of mono 16 kHz speech, of unit length unless it is all zero; its length is the
  // model's. Throws zc_core::Error; a failure leaves the embedder usable.
  virtual std::vector<float> embed(std::span<const float> samples) const = 0;
};

}  // namespace zc_speaker
