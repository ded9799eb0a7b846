// A recording's audio for playback in the page: the whole archive, and what a paused recording
// has captured so far. Both answer the WAV file's bytes, not JSON, made while the page reads
// them: a long recording is never held whole in this process.
#include <string>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/main/wav_answer.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_engine/audio_stream.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;

// Finding the archive's segments reads the store and every segment's header; it stays off the
// runtime's workers. The samples are decoded as the page reads them.
boost::asio::awaitable<Answer> load_recording_audio(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto open = [engine = shared.state->engine, id = std::move(id)] {
    return wav_answer(zc_engine::open_audio_wav(*engine, id));
  };
  auto answer = co_await off_main(std::move(open));
  co_return answer;
}

boost::asio::awaitable<Answer> load_paused_audio(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  std::shared_ptr<zc_engine::Engine> engine = shared.state->engine;
  auto task = zc_engine::open_paused_audio_wav(*engine, std::move(id));
  auto wav = co_await std::move(task);
  co_return wav_answer(std::move(wav));
}

}  // namespace

void link_audio_commands(Bodies& bodies) {
  bodies.async("load_recording_audio", load_recording_audio);
  bodies.async("load_paused_audio", load_paused_audio);
}

}  // namespace harkwell_desktop::main
