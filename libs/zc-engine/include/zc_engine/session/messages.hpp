#pragma once
// SessionMsg: what producers (captures, the tab ingest, commands) send a running recording
// through its queue. Plain values, moved through the queue; reply slots answer once. Audio
// blocks are by far the most frequent messages: the rare large ones are boxed so that every
// entry of the queue stays small.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zc_core/context.hpp"
#include "zc_core/sources.hpp"
#include "zc_engine/session/paused_audio.hpp"
#include "zc_runtime/oneshot.hpp"

namespace zc_engine::session {

using PausedAudioReply = zc_runtime::OneshotSender<Result<PausedAudio>>;

namespace msg {

// One block of mono samples at the recording's rate.
struct Audio {
  std::vector<float> samples;
};
struct SetMode {
  zc_core::SummaryMode mode = zc_core::SummaryMode::kOff;
};
struct SetPaused {
  bool paused = false;
};
// The audio so far, for playback of a paused recording.
struct PausedAudio {
  PausedAudioReply reply;
};
// The audio so far, for a voice sample taken from a recording that still runs.
struct RecordedAudio {
  PausedAudioReply reply;
};
// A context edit of the running recording, placed no earlier than the audio received.
struct ContextEdit {
  zc_core::context::ContextPhase phase;
  zc_core::context::ContextPhase base;
  std::uint64_t expected_revision = 0;
};
struct CommitContext {
  std::unique_ptr<ContextEdit> edit;  // boxed: audio blocks keep the queue's entries small
  zc_runtime::OneshotSender<Result<zc_core::context::ContextPhase>> reply;
};
struct Gap {
  std::string cause;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
// A status to announce; stored too (without a detail) when `store` is set.
struct Status {
  std::string status;
  std::optional<std::string> detail;
  bool store = false;
};
struct Stop {
  std::string reason;
};
struct CaptionLine {
  std::string text;
  zc_core::CaptionSource source;
  std::int64_t at_ms = 0;
  std::int64_t duration_ms = 0;
};
struct Caption {
  std::unique_ptr<CaptionLine> line;
};
struct CaptionChange {
  std::optional<zc_core::CaptionSource> source;
  std::int64_t at_ms = 0;
  bool active = false;
  bool captions_mode = false;
};
struct CaptionState {
  std::unique_ptr<CaptionChange> change;
};

}  // namespace msg

using SessionMsg = std::variant<msg::Audio, msg::SetMode, msg::SetPaused, msg::PausedAudio,
                                msg::RecordedAudio, msg::CommitContext, msg::Gap, msg::Status,
                                msg::Stop, msg::Caption, msg::CaptionState>;

// Messages a recording's queue holds at most.
inline constexpr std::size_t kSessionQueueCapacity = 4096;

}  // namespace zc_engine::session
