// The speaker model as the page sees it: its status, a fresh preparation after one that failed,
// the update that waits, the check that may download one, and the switch to it.
#include <string>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

// Only what the page shows of an update: the mirrors, digest and minimum version stay inside.
Answer pending_answer(zc_engine::Engine& engine) {
  const auto update = engine.pending_voice_model_update();
  if (!update) return null_answer();
  return Answer::json(
      nlohmann::json{{"bytes", update->bytes}, {"id", update->id}, {"version", update->version}});
}

Answer voice_model_status(const Shared& shared, Args&) {
  return record_answer(shared.state->engine->voice_model());
}

// Starts fetching and loading the model again (nothing starts while voiceprints are off, a model
// is loaded or a preparation runs) and answers the status as it stands then.
Answer prepare_voice_model(const Shared& shared, Args&) {
  shared.state->engine->prepare_voice_model();
  return record_answer(shared.state->engine->voice_model());
}

Answer pending_voice_model_update(const Shared& shared, Args&) {
  return pending_answer(*shared.state->engine);
}

// The check's own result is dropped: another check may have filled the slot meanwhile, and the
// page shows what waits now.
boost::asio::awaitable<Answer> check_voice_model_update(Shared shared, Args) {
  std::shared_ptr<zc_engine::Engine> engine = shared.state->engine;
  auto task = engine->check_voice_model_update();
  co_await std::move(task);
  co_return pending_answer(*engine);
}

// The switch computes every voice sample again; it stays off the runtime's workers.
boost::asio::awaitable<Answer> apply_voice_model_update(Shared shared, Args) {
  auto apply = [engine = shared.state->engine] {
    return record_answer(engine->apply_voice_model_update());
  };
  auto answer = co_await off_main(std::move(apply));
  co_return answer;
}

}  // namespace

void link_voice_model_commands(Bodies& bodies) {
  bodies.sync("voice_model_status", voice_model_status);
  bodies.sync("prepare_voice_model", prepare_voice_model);
  bodies.sync("pending_voice_model_update", pending_voice_model_update);
  bodies.async("check_voice_model_update", check_voice_model_update);
  bodies.async("apply_voice_model_update", apply_voice_model_update);
}

}  // namespace harkwell_desktop::main
