/*
 * Loads a speaker model into ONNX Runtime and turns audio samples into a normalised embedding.
 * Loading checks the file's digest, builds the session from the same bytes and confirms the
 * expected input and output, so embed() can rely on their names and the float type. Each embed()
 * call computes filter-bank features, subtracts every band's mean, runs the model and checks the
 * result before scaling it. Calls share one session, whose mutex admits one inference at a time;
 * runtime exceptions are rethrown as zc_core::Error.
 */
#include "zc_speaker/onnx_embedder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "onnx_environment.hpp"
#include "sha256.hpp"
#include "zc_core/error.hpp"
#include "zc_speaker/similarity.hpp"

namespace zc_speaker::model {
namespace {

// Shorter input is refused and longer input is cut to its first 240000 samples. The lower bound
// also guarantees at least one frame, which the division by the frame count in embed() needs.
constexpr std::size_t kLeastSamples = 16000;  // 1 s
constexpr std::size_t kMostSamples = 240000;  // 15 s
constexpr const char* kInput = "x";
constexpr const char* kOutput = "embedding";

[[noreturn]] void model_error(const std::string& detail) {
  throw zc_core::Error("voice model: " + detail);
}

bool has_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Members are destroyed in reverse order, so env must stay declared before session for the session
// to be released first.
struct OnnxEmbedder::Session {
  std::shared_ptr<Ort::Env> env;  // outlives the session
  Ort::Session session;
  std::mutex mu;  // one inference at a time
};

OnnxEmbedder::OnnxEmbedder(std::string model_id, std::unique_ptr<Session> session)
    : model_id_(std::move(model_id)), session_(std::move(session)) {}

OnnxEmbedder::~OnnxEmbedder() = default;

std::shared_ptr<OnnxEmbedder> OnnxEmbedder::load_verified(std::string model_id,
                                                          std::string_view expected_sha256,
                                                          const std::filesystem::path& path) {
  // One read serves the digest and the session, so the runtime gets exactly the bytes checked.
  std::string bytes;
  Sha256 sha;
  read_pieces(path, [&](std::string_view piece) {
    sha.update(piece);
    bytes.append(piece);
  });
  // Compared before the runtime parses anything, so a file with another digest never reaches it.
  // The comparison is textual: the expected digest must be written exactly as hex_digest() writes
  // it.
  if (sha.hex_digest() != expected_sha256) {
    throw zc_core::Error("Voice model checksum did not match");
  }

  std::shared_ptr<Ort::Env> env = require_onnx_environment();
  // Optional, so that construction happens inside the try block while the object lives on after
  // it.
  std::optional<Ort::SessionOptions> options;
  try {
    options.emplace();
    options->SetIntraOpNumThreads(2);
  } catch (const Ort::Exception& e) {
    throw zc_core::Error(std::string("onnx runtime: ") + e.what());
  }
  std::optional<Ort::Session> session;
  std::vector<std::string> inputs, outputs;
  bool float_output = false;
  try {
    session.emplace(*env, bytes.data(), bytes.size(), *options);
    inputs = input_names(*session);
    outputs = output_names(*session);
    // A missing output leaves float_output false, which is why the name is checked before the type
    // below: otherwise the error would blame the type.
    const auto at = std::find(outputs.begin(), outputs.end(), kOutput);
    if (at != outputs.end()) {
      const auto info = session->GetOutputTypeInfo(static_cast<std::size_t>(at - outputs.begin()));
      float_output =
          info.GetONNXType() == ONNX_TYPE_TENSOR &&
          info.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    }
  } catch (const Ort::Exception& e) {
    model_error(e.what());
  }
  if (!has_name(inputs, kInput)) model_error("the model has no input named \"x\"");
  if (!has_name(outputs, kOutput)) model_error("the model has no output named \"embedding\"");
  if (!float_output) model_error("the output \"embedding\" is not a float tensor");

  auto state = std::unique_ptr<Session>(new Session{std::move(env), std::move(*session), {}});
  return std::shared_ptr<OnnxEmbedder>(new OnnxEmbedder(std::move(model_id), std::move(state)));
}

std::shared_ptr<OnnxEmbedder> OnnxEmbedder::load(const ModelSpec& spec,
                                                 const std::filesystem::path& path) {
  return load_verified(spec.id, spec.sha256, path);
}

// Features and their means are computed in local buffers before the lock is taken, so concurrent
// callers wait for each other just for the inference and what follows it.
std::vector<float> OnnxEmbedder::embed(std::span<const float> samples) const {
  if (samples.size() < kLeastSamples) throw zc_core::Error("too little audio for a voiceprint");
  std::vector<float> features =
      fbank_.compute(samples.first(std::min(samples.size(), kMostSamples)));
  const std::size_t frames = features.size() / fbank::kBands;

  // Per-band mean over the frames, each band summed in frame order (the bands side by side).
  std::array<float, fbank::kBands> mean{};
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = features.data() + t * fbank::kBands;
    for (std::size_t b = 0; b < fbank::kBands; ++b) mean[b] += row[b];
  }
  // A band with values -2, 0 and 5 has mean 1 and becomes -3, -1 and 4. The features are
  // logarithms, so a constant gain on a band is a constant offset and cancels here, except where
  // the energy floor or ceiling applied.
  for (float& m : mean) m /= static_cast<float>(frames);
  for (std::size_t t = 0; t < frames; ++t) {
    float* row = features.data() + t * fbank::kBands;
    for (std::size_t b = 0; b < fbank::kBands; ++b) row[b] -= mean[b];
  }

  const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(frames),
                                          static_cast<std::int64_t>(fbank::kBands)};
  std::optional<Ort::Value> input;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor refers to the memory of features without copying it, so that vector must stay
    // alive and unresized until Run returns.
    input.emplace(Ort::Value::CreateTensor<float>(memory, features.data(), features.size(),
                                                  shape.data(), shape.size()));
  } catch (const Ort::Exception& e) {
    throw zc_core::Error(e.what());
  }

  std::lock_guard lock(session_->mu);
  std::vector<float> embedding;
  try {
    const char* input_names[] = {kInput};
    const char* output_names[] = {kOutput};
    auto outputs =
        session_->session.Run(Ort::RunOptions{nullptr}, input_names, &*input, 1, output_names, 1);
    const float* data = outputs.front().GetTensorData<float>();
    // Copied out because the output tensor owns data and is released at the end of this block.
    embedding.assign(data, data + outputs.front().GetTensorTypeAndShapeInfo().GetElementCount());
  } catch (const Ort::Exception& e) {
    model_error(e.what());
  }
  if (embedding.empty()) model_error("the embedding is empty");
  // Must precede normalize(): a single NaN or infinity would enter the norm and spoil the other
  // values too.
  if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
    model_error("the embedding is not finite");
  }
  normalize(embedding);
  return embedding;
}

}  // namespace zc_speaker::model
