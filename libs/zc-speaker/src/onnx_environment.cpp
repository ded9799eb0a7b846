#include "onnx_environment.hpp"

#include <exception>

#include "zc_core/error.hpp"

namespace zc_speaker::model {

const OnnxEnvironment& onnx_environment() {
  static const OnnxEnvironment environment = [] {
    OnnxEnvironment e;
    try {
      e.env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "harkwell-voices");
    } catch (const std::exception& error) {
      e.error = error.what();
    }
    return e;
  }();
  return environment;
}

std::shared_ptr<Ort::Env> require_onnx_environment() {
  const OnnxEnvironment& e = onnx_environment();
  if (e.env == nullptr) throw zc_core::Error("ONNX Runtime: " + e.error);
  return e.env;
}

std::vector<std::string> input_names(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
    names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  }
  return names;
}

std::vector<std::string> output_names(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  return names;
}

}  // namespace zc_speaker::model
