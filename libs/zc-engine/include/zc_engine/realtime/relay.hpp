#pragma once
// The voice-assistant relay: one task that keeps a secure WebSocket to the realtime speech-model
// service, streams the primary recording's audio, feeds both recordings' final transcript
// segments as context, forwards typed questions and hands answers back as VoiceEvent values.
// The engine keeps at most one relay (its Connection); the relay holds the engine only weakly.
// Connection is used under the engine's relay lock; Relay belongs to its task alone.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zc_runtime/notify.hpp"
#include "zc_runtime/queue.hpp"
#include "zc_runtime/task.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::realtime {

// What the relay tells the user interface: "connected", "audio" / "text" (with "delta"),
// "done", and "closed" (with "reason"), always last unless the relay was stopped or replaced.
struct VoiceEvent {
  enum class Type { connected, audio, text, done, closed };
  Type type = Type::connected;
  std::string text;  // the delta or the reason

  nlohmann::json to_value() const;
};

// Delivers one event; returns false when delivery failed (the relay then ends quietly).
using VoiceSink = std::function<bool(const VoiceEvent&)>;

using AudioBlock = std::vector<float>;

inline constexpr std::size_t kAudioQueueBlocks = 32;

// The engine's handle on a running or finished relay. Destroying it cancels the task at once;
// the task then sends no further event.
struct Connection {
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(std::string id, std::string primary, zc_runtime::QueueSender<AudioBlock> audio,
             zc_runtime::QueueSender<std::string> questions,
             std::shared_ptr<zc_runtime::Notify> wake, std::shared_ptr<std::atomic<bool>> dropped);
  ~Connection();

  bool live() const { return task && !task.finished(); }

  std::string relay_id;
  std::string primary_id;
  zc_runtime::QueueSender<AudioBlock> audio;
  zc_runtime::QueueSender<std::string> questions;
  std::shared_ptr<zc_runtime::Notify> wake;
  std::shared_ptr<std::atomic<bool>> dropped;
  zc_runtime::TaskHandle task;
};

// The state of one relay as its task sees it.
class Relay {
 public:
  Relay(std::weak_ptr<Engine> engine, std::string primary, std::string model)
      : engine_(std::move(engine)), primary_(std::move(primary)), model_(std::move(model)) {}

  // Adds one usage entry for the primary recording, provider "openai:{model}", unit "tokens",
  // costed from the service's usage object. Nothing when the engine is gone; a failed write is
  // ignored.
  void record_usage(const nlohmann::json& usage) const;

 private:
  std::weak_ptr<Engine> engine_;
  std::string primary_;
  std::string model_;
};

}  // namespace zc_engine::realtime
