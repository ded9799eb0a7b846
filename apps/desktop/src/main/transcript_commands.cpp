// A recording's transcript, insights and report as the page reads them, what the user missed, and
// the transcript and summary made on request for a finished recording.
// Arguments are moved into named locals before a body is awaited: GCC 12 mishandles temporaries
// that share a full expression with co_await.
#include <string>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;
using EnginePtr = std::shared_ptr<zc_engine::Engine>;

// The store reads wait on its one connection: never on the UI thread nor a runtime worker.
boost::asio::awaitable<Answer> transcript(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto read = [engine = shared.state->engine, id = std::move(id)] {
    return record_answer(engine->transcript(id));
  };
  auto answer = co_await off_main(std::move(read));
  co_return answer;
}

boost::asio::awaitable<Answer> insights(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto read = [engine = shared.state->engine, id = std::move(id)] {
    return record_answer(engine->insights(id));
  };
  auto answer = co_await off_main(std::move(read));
  co_return answer;
}

boost::asio::awaitable<Answer> report(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto read = [engine = shared.state->engine, id = std::move(id)] {
    auto stored = engine->store()->report(id);
    return stored ? record_answer(*stored) : null_answer();
  };
  auto answer = co_await off_main(std::move(read));
  co_return answer;
}

// "minutes" goes on as the page sent it: the summary itself decides what zero or less means.
boost::asio::awaitable<Answer> missed(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  const auto minutes = args.get<std::int64_t>("minutes");
  EnginePtr engine = shared.state->engine;
  auto task = engine->missed(std::move(id), minutes);
  auto result = co_await std::move(task);
  co_return record_answer(result);
}

boost::asio::awaitable<Answer> generate_recording_summary(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  EnginePtr engine = shared.state->engine;
  auto task = engine->generate_summary(std::move(id));
  co_await std::move(task);
  co_return null_answer();
}

// A first transcription is the retry pass over the whole archive; without a transcription back
// end it would only queue ranges that can never succeed.
boost::asio::awaitable<Answer> generate_recording_transcript(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  EnginePtr engine = shared.state->engine;
  if (!engine->status().asr_ready)
    throw zc_core::Error("Configure a transcription API key in Settings first");
  // The retry may read and cut a whole archive.
  auto retry = [engine, id = std::move(id)] { return engine->retry_asr(id); };
  const std::size_t queued = co_await off_main(std::move(retry));
  co_return Answer::json(nlohmann::json{{"queued", queued}});
}

}  // namespace

void link_transcript_commands(Bodies& bodies) {
  bodies.async("transcript", transcript);
  bodies.async("insights", insights);
  bodies.async("report", report);
  bodies.async("missed", missed);
  bodies.async("generate_recording_summary", generate_recording_summary);
  bodies.async("generate_recording_transcript", generate_recording_transcript);
}

}  // namespace harkwell_desktop::main
