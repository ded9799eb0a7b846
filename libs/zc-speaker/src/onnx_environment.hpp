#pragma once
// The process's one ONNX Runtime environment, shared by the embedder and the segmenter, and the
// small helpers both use around sessions.
#include <onnxruntime_cxx_api.h>

#include <memory>
#include <string>
#include <vector>

namespace zc_speaker::model {

// The environment "harkwell-voices", created on first use under a once-only initialiser; when
// creating it failed, `env` is null and `error` holds the runtime's message. Never retried.
// Sessions hold a reference to the environment, so it outlives every session whatever the order
// in which static objects are destroyed at exit.
struct OnnxEnvironment {
  std::shared_ptr<Ort::Env> env;
  std::string error;
};
const OnnxEnvironment& onnx_environment();

// The environment, or zc_core::Error "ONNX Runtime: <message>".
std::shared_ptr<Ort::Env> require_onnx_environment();

// The names of a session's inputs and outputs, in order. Throw Ort::Exception.
std::vector<std::string> input_names(const Ort::Session& session);
std::vector<std::string> output_names(const Ort::Session& session);

}  // namespace zc_speaker::model
