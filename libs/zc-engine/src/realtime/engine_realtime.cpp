// The engine's relay slot: opening, asking, stopping, and offering audio to the relay.
#include <algorithm>

#include "relay_task.hpp"
#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/task.hpp"

namespace zc_engine {

namespace {

// Manages the engine's single voice relay slot, realtime_, under realtime_mu_. Starting checks the
// recordings, budget, key, model and address before it takes the lock, then gives the receiving
// ends of two bounded queues to a spawned relay task and keeps the sending ends in a Connection.
// Questions and audio reach the task through those queues, after a check that the relay is live
// and is the one meant. Stopping takes the Connection out of the slot.
constexpr std::size_t kMaxQuestionChars = 1000;

// The name is put into the URL's query without escaping, so only characters that have no special
// meaning there are accepted.
bool valid_model(std::string_view model) {
  if (model.empty() || model.size() > 100) return false;
  return std::all_of(model.begin(), model.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
  });
}

// Control characters other than tab are refused, because a line break inside the key would end the
// header early. Bytes from 128 up pass.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

// Counts the bytes that do not have the continuation form 10xxxxxx, which is one per character:
// the two bytes C3 A9 of an accented e count as 1. The question limit is therefore in characters,
// not bytes.
std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string Engine::start_realtime(const std::string& primary, const std::string& secondary,
                                   realtime::VoiceSink sink) {
  return start_realtime_at(options_.realtime_endpoint.value_or(ZC_REALTIME_ENDPOINT), primary,
                           secondary, std::move(sink));
}

std::string Engine::start_realtime_at(const std::string& endpoint, const std::string& primary,
                                      const std::string& secondary, realtime::VoiceSink sink) {
  if (primary == secondary) throw zc_core::Error("Choose two different live recordings");
  // The stored row tells whether the recording uses live summary, the handle whether its capture
  // is still open; both must hold for both recordings. The relay repeats this test on its ticks,
  // since either can change later.
  for (const auto* id : {&primary, &secondary}) {
    const auto row = store_->session(*id);
    if (!row || row->summary_mode != "live") {
      throw zc_core::Error("Both recordings must use live summary");
    }
    if (handle(*id)->capture_closed()) throw zc_core::Error("Both recordings must use live summary");
  }
  if (over_budget()) throw zc_core::Error("Daily model spending limit reached");
  const auto settings = config().realtime;
  auto preset = store_->live_summary(primary);
  const auto key = settings.key();
  if (key.empty()) throw zc_core::Error("Set an OpenAI Realtime API key in Settings");
  if (!valid_model(settings.model)) throw zc_core::Error("Invalid Realtime model name");
  const auto url = endpoint + "?model=" + settings.model;
  zc_net::WsConnectOptions ws;
  ws.ca_file = options_.realtime_ca_file;
  zc_net::WebSocket::check_address(url, ws);
  const auto authorization = "Bearer " + key;
  if (!valid_header_value(authorization)) throw zc_core::Error("Invalid Realtime API key");
  ws.headers = {{"Authorization", authorization}};

  // Held from the liveness check to the assignment of realtime_, so two simultaneous starts cannot
  // both find the slot free.
  std::lock_guard lock(realtime_mu_);
  if (realtime_ && realtime_->live()) throw zc_core::Error("A voice session is already active");
  auto [audio_tx, audio_rx] = zc_runtime::bounded_queue<realtime::AudioBlock>(
      realtime::kAudioQueueBlocks);
  // Room for one waiting question; while it is taken, ask_realtime refuses another instead of
  // queueing it.
  auto [question_tx, question_rx] = zc_runtime::bounded_queue<std::string>(1);
  // The Connection and the relay task share both objects: wake ends the task's sleep, and dropped
  // tells it to deliver nothing more.
  auto wake = std::make_shared<zc_runtime::Notify>();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  realtime::RelayStart start{weak_from_this(), url,          std::move(ws),
                             primary,          secondary,    settings.model,
                             std::move(preset), std::move(sink), std::move(audio_rx),
                             std::move(question_rx), subscribe(), wake,
                             dropped};
  auto connection = std::make_unique<realtime::Connection>(
      zc_core::new_id(), primary, std::move(audio_tx), std::move(question_tx), wake, dropped);
  connection->task = zc_runtime::spawn(executor_, realtime::run_relay(std::move(start)));
  auto id = connection->relay_id;
  realtime_ = std::move(connection);  // drops a finished relay
  return id;
}

void Engine::ask_realtime(const std::string& relay_id, const std::string& question) {
  if (utf8_chars(question) > kMaxQuestionChars) {
    throw zc_core::Error("Voice questions are limited to 1000 characters");
  }
  std::lock_guard lock(realtime_mu_);
  if (!realtime_ || !realtime_->live() || realtime_->relay_id != relay_id) {
    throw zc_core::Error("The voice session has closed");
  }
  if (realtime_->questions.try_send(std::string(question)) != zc_runtime::TrySendResult::sent) {
    throw zc_core::Error("Wait for the current response");
  }
  // Notified after the question is queued, so the woken relay finds it.
  realtime_->wake->notify_one();
}

void Engine::stop_realtime(const std::string& relay_id) {
  // Declared outside the locked block, so the Connection is destroyed after realtime_mu_ is
  // released. An unknown or outdated id leaves the slot as it is.
  std::unique_ptr<realtime::Connection> stopped;
  {
    std::lock_guard lock(realtime_mu_);
    if (realtime_ && realtime_->relay_id == relay_id) stopped = std::move(realtime_);
  }
}

// Called with a recording's samples; only the primary recording's audio goes to the relay, the
// secondary one contributes transcripts. The result of try_send is ignored: when the queue is full
// the block is lost and the recording does not wait.
void Engine::realtime_audio(const std::string& recording_id, std::span<const float> samples) {
  if (samples.empty()) return;
  std::lock_guard lock(realtime_mu_);
  if (!realtime_ || realtime_->primary_id != recording_id || !realtime_->live()) return;
  // No wake-up: waking the relay's task costs a recording's loop far more than the copy; the relay
  // collects audio every few milliseconds by itself.
  (void)realtime_->audio.try_send(realtime::AudioBlock(samples.begin(), samples.end()));
}

}  // namespace zc_engine
