// A recording that never finishes, for the tests of what a start makes of a killed run: an engine
// on the given data folder records an application playing the given WAV file (20 times faster
// than real time, live transcription by the fake adapter), and the process waits to be killed.
//
//   zc_crash_recorder <data folder> <WAV file>
//
// Prints "recording <id>"; once the whole file has reached the archive writer, "audio_ms <ms>"
// (what the writer holds), one "row <id> <start_ms> <end_ms>" per stored transcript row, and
// "ready".
//
//   zc_crash_recorder --recover <data folder>
//
// A start that is killed while it recovers: the engine starts on the folder, and once the first
// interrupted recording's audio is rebuilt it prints "recovered <id>" and waits there to be killed.
// Prints "started" should the start get past the recovery (nothing was left to recover).
//
//   zc_crash_recorder --machine <data folder>
//
// A recording as the desktop makes one: an engine with the settings of the folder's config.json
// and the machine's capture records the sound server's default microphone "realmic" in live mode,
// prints "recording <id>" and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_audio/wav.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/offline_config.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The start of an engine on `data_dir` that stops for good at its first recovered recording.
int recover(const char* data_dir) {
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  rt.start();
  zc_engine::EngineOptions options;
  options.capture = zc_test::InProcessCapture::create(1.0);
  options.archive_recovered = [](const std::string& id) {
    say("recovered " + id);
    for (;;) ::pause();
  };
  auto engine = zc_engine::Engine::start_configured(rt.executor(), data_dir,
                                                    zc_test::offline_config(), nullptr, nullptr,
                                                    std::nullopt, options);
  say("started");
  for (;;) ::pause();
}

// Records the machine's microphone with the folder's own settings until killed.
int record_machine(const char* data_dir) {
  using namespace std::chrono_literals;
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  rt.start();
  auto engine = zc_engine::Engine::start_configured(
      rt.executor(), data_dir, zc_core::config::Config::load_or_init(data_dir), nullptr, nullptr,
      std::nullopt, {});
  zc_engine::StartOptions start;
  start.source = zc_core::Mic{"realmic"};
  start.summary_mode = zc_core::SummaryMode::kLive;
  start.format = {48000, 16};
  start.auto_stop = zc_core::config::AutoStop{0, 0};
  const std::string id = engine->start_session_opts(start).row.id;
  // Sound played before the microphone's stream is open would be lost, as a real one's is.
  for (int i = 0; i < 3000; ++i) {
    const auto row = engine->store()->session(id);
    if (row && row->status == "capturing") break;
    std::this_thread::sleep_for(10ms);
  }
  say("recording " + id);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc == 3 && std::string(argv[1]) == "--recover") return recover(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--machine") return record_machine(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: zc_crash_recorder <data folder> <WAV file>\n"
                 "       zc_crash_recorder --recover <data folder>\n"
                 "       zc_crash_recorder --machine <data folder>\n");
    return 2;
  }
  zc_runtime::Runtime rt(zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  rt.start();
  auto capture = zc_test::InProcessCapture::create(20.0);
  capture->add_app({"player.app", std::nullopt, "Player", std::nullopt, {}, {}, true, false});
  auto config = zc_test::offline_config();
  config.local_asr.online = true;
  zc_engine::EngineOptions options;
  options.capture = capture;
  auto engine = zc_engine::Engine::start_configured(rt.executor(), argv[1], config,
                                                    std::make_shared<zc_asr::FakeAsr>(), nullptr,
                                                    std::nullopt, options);
  zc_engine::StartOptions start;
  start.source = zc_core::MacApp{"player.app"};
  start.summary_mode = zc_core::SummaryMode::kLive;
  start.format = {48000, 24};
  start.auto_stop = zc_core::config::AutoStop{0, 0};
  const std::string id = engine->start_session_opts(start).row.id;
  say("recording " + id);

  capture->play_wav("player.app", argv[2]);
  if (!capture->wait_played("player.app", 600s)) return 3;
  // The writer answers the review of a paused recording after every block queued before it: the
  // answer shows that all the audio is in.
  engine->set_paused(id, true);
  const std::vector<std::uint8_t> wav = rt.block_on(
      [&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
        co_return co_await engine->paused_audio_wav(id);
      });
  say("audio_ms " + std::to_string(zc_audio::decode_wav_to_16k(wav).size() / 16));
  for (const auto& row : engine->transcript(id))
    say("row " + row.id + " " + std::to_string(row.start_ms) + " " + std::to_string(row.end_ms));
  say("ready");
  for (;;) ::pause();
}
