/*
 * Holds the one ONNX Runtime environment that sessions in the process share, and lists a session's
 * input and output names. The environment is made on first use; a failure is stored as text and
 * becomes an exception in require_onnx_environment().
 */
#include "onnx_environment.hpp"

#include <exception>

#include "zc_core/error.hpp"

namespace zc_speaker::model {

const OnnxEnvironment& onnx_environment() {
  // Initialised once, even with concurrent first calls. As the lambda catches the exception, a
  // failure is kept and not retried; letting it escape would make the next call try again.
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

namespace {

template <class Name>
std::vector<std::string> names(std::size_t count, Name name) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> out;
  // The runtime's string is owned by a temporary that frees it at the end of this statement, after
  // emplace_back has copied it.
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(name(i, allocator).get());
  return out;
}

}  // namespace

std::vector<std::string> input_names(const Ort::Session& session) {
  return names(session.GetInputCount(), [&session](std::size_t i, OrtAllocator* a) {
    return session.GetInputNameAllocated(i, a);
  });
}

std::vector<std::string> output_names(const Ort::Session& session) {
  return names(session.GetOutputCount(), [&session](std::size_t i, OrtAllocator* a) {
    return session.GetOutputNameAllocated(i, a);
  });
}

}  // namespace zc_speaker::model
