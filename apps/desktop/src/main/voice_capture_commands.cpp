// Recording a voice sample from a microphone for enrolment, with its progress and cancel.
#include <cstdint>
#include <optional>
#include <string>

#include "harkwell_desktop/main/bodies.hpp"
#include "zc_engine/engine.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

// Waits on the command's task, not the pool: the capture only awaits the microphone.
boost::asio::awaitable<Answer> capture_voice_sample(Shared shared, Args args) {
  auto device = args.take<std::string>("deviceId");
  const auto seconds = args.get<std::uint32_t>("seconds");
  std::shared_ptr<zc_engine::Engine> engine = shared.state->engine;
  auto capture = engine->capture_voice_sample(std::optional<std::string>(std::move(device)), seconds);
  auto wav = co_await std::move(capture);
  co_return Answer::bytes(std::move(wav));
}

Answer voice_capture_status(const Shared& shared, Args&) {
  const auto progress = shared.state->engine->voice_capture_status();
  return progress ? record_answer(*progress) : null_answer();
}

Answer cancel_voice_capture(const Shared& shared, Args&) {
  const bool told = shared.state->engine->cancel_voice_capture();
  return Answer{200, false, told ? "true" : "false"};
}

}  // namespace

void link_voice_capture_commands(Bodies& bodies) {
  bodies.async("capture_voice_sample", capture_voice_sample);
  bodies.sync("voice_capture_status", voice_capture_status);
  bodies.sync("cancel_voice_capture", cancel_voice_capture);
}

}  // namespace harkwell_desktop::main
