// The speakers of one recording: the list, and naming or reassigning them by hand.
// Arguments are moved into named locals before a body is awaited: GCC 12 mishandles temporaries
// that share a full expression with co_await.
#include <optional>
#include <string>
#include <vector>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;
using Speakers = std::vector<zc_core::SpeakerView>;

// The list is serialised where it was made: inside the blocking task for the edits.
Answer speakers_answer(const Speakers& speakers) {
  return record_answer(speakers);
}

// Only reads: an unknown recording, or one whose speakers cannot be read, is an empty list.
Answer session_speakers(const Shared& shared, Args& args) {
  return speakers_answer(shared.state->engine->speakers(args.get<Text>("id")));
}

// Each edit writes several tables and matches every recording's speakers again: the pool's work.
boost::asio::awaitable<Answer> name_speaker(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  const auto idx = args.get<std::int64_t>("idx");
  auto name = args.opt<Text>("name");
  auto edit = [engine = shared.state->engine, id = std::move(id), idx, name = std::move(name)] {
    return speakers_answer(engine->name_speaker(id, idx, name));
  };
  auto answer = co_await off_main(std::move(edit));
  co_return answer;
}

boost::asio::awaitable<Answer> edit_live_speaker(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  const auto idx = args.get<std::int64_t>("idx");
  auto name = args.take<Text>("name");
  auto edit = [engine = shared.state->engine, id = std::move(id), idx, name = std::move(name)] {
    return speakers_answer(engine->edit_live_speaker(id, idx, name));
  };
  auto answer = co_await off_main(std::move(edit));
  co_return answer;
}

boost::asio::awaitable<Answer> set_speaker_override(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  const auto start_ms = args.get<std::int64_t>("startMs");
  const auto end_ms = args.get<std::int64_t>("endMs");
  auto voice = args.opt<Text>("voiceId");
  auto edit = [engine = shared.state->engine, id = std::move(id), start_ms, end_ms,
               voice = std::move(voice)] {
    return speakers_answer(engine->set_speaker_override(id, start_ms, end_ms, voice));
  };
  auto answer = co_await off_main(std::move(edit));
  co_return answer;
}

}  // namespace

void link_speaker_commands(Bodies& bodies) {
  bodies.sync("session_speakers", session_speakers);
  bodies.async("name_speaker", name_speaker);
  bodies.async("edit_live_speaker", edit_live_speaker);
  bodies.async("set_speaker_override", set_speaker_override);
}

}  // namespace harkwell_desktop::main
