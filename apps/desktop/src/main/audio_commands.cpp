// A recording's audio for playback in the page: the whole archive, and what a paused recording
// has captured so far. Both answer the WAV file's bytes, not JSON.
#include <string>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;

// Decoding a long archive takes a while; it stays off the runtime's workers.
boost::asio::awaitable<Answer> load_recording_audio(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto read = [engine = shared.state->engine, id = std::move(id)] {
    return Answer::bytes(engine->audio_wav(id));
  };
  auto answer = co_await off_main(std::move(read));
  co_return answer;
}

boost::asio::awaitable<Answer> load_paused_audio(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  std::shared_ptr<zc_engine::Engine> engine = shared.state->engine;
  auto task = engine->paused_audio_wav(id);
  auto wav = co_await std::move(task);
  co_return Answer::bytes(std::move(wav));
}

}  // namespace

void link_audio_commands(Bodies& bodies) {
  bodies.async("load_recording_audio", load_recording_audio);
  bodies.async("load_paused_audio", load_paused_audio);
}

}  // namespace harkwell_desktop::main
