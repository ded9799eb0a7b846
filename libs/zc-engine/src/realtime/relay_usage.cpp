// Voice events, the relay handle and the costing of a finished response into the usage ledger.
#include "zc_engine/engine.hpp"
#include "zc_engine/realtime/messages.hpp"
#include "zc_engine/realtime/relay.hpp"

namespace zc_engine::realtime {

// Audio and text events share the "delta" key, while closed breaks out of the switch to the last
// return, where the same field becomes the "reason".
nlohmann::json VoiceEvent::to_value() const {
  switch (type) {
    case Type::connected: return {{"type", "connected"}};
    case Type::audio: return {{"delta", text}, {"type", "audio"}};
    case Type::text: return {{"delta", text}, {"type", "text"}};
    case Type::done: return {{"type", "done"}};
    case Type::closed: break;
  }
  return {{"reason", text}, {"type", "closed"}};
}

Connection::Connection(std::string id, std::string primary,
                       zc_runtime::QueueSender<AudioBlock> audio_tx,
                       zc_runtime::QueueSender<std::string> questions_tx,
                       std::shared_ptr<zc_runtime::Notify> wake_,
                       std::shared_ptr<std::atomic<bool>> dropped_)
    : relay_id(std::move(id)),
      primary_id(std::move(primary)),
      audio(std::move(audio_tx)),
      questions(std::move(questions_tx)),
      wake(std::move(wake_)),
      dropped(std::move(dropped_)) {}

// The flag is raised before the task is cancelled, so whatever runs because of the cancel already
// reads it as true.
Connection::~Connection() {
  dropped->store(true);
  task.cancel();
}

// Locks the weak reference for this one call, so a relay that outlives its engine records nothing.
// A store that throws costs only this ledger entry.
void Relay::record_usage(const nlohmann::json& usage) const {
  const auto engine = engine_.lock();
  if (!engine) return;
  const auto u = Usage::read(usage);
  try {
    engine->store()->add_usage(primary_, "openai:" + model_, "tokens", u.quantity(), u.cost());
  } catch (const std::exception&) {
    // The ledger misses one entry; the relay goes on.
  }
}

}  // namespace zc_engine::realtime
