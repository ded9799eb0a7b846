// A capture attached to a recording: its audio into the handle's queue, its events turned into
// session messages. The callbacks run on capture threads and hold the handle only weakly, so a
// capture never keeps a finished recording alive.
#include <mutex>

#include "overloaded.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_engine/session/handle.hpp"

namespace zc_engine::session {

namespace {

using zc_capture_macos::capture::CaptureEvent;

zc_capture_macos::capture::SampleSink sink_of(std::weak_ptr<SessionHandle> weak) {
  return [weak = std::move(weak)](std::span<const float> samples) {
    if (auto handle = weak.lock()) handle->push_samples(samples);
  };
}

std::int64_t position_ms(const SessionHandle& handle) {
  return static_cast<std::int64_t>(handle.queued_samples() * 1000 / handle.rate());
}

// Turns one capture's events into session messages. An outage of the sound server is one
// "reconnecting" status when the source is lost, one "source_lost" gap over the time it was away
// (filled with the capture's silence) and one "capturing" status when it is back.
class EventTranslator {
 public:
  explicit EventTranslator(bool microphone) : microphone_(microphone) {}

  std::vector<SessionMsg> operator()(const CaptureEvent& event, const SessionHandle& handle) {
    std::vector<SessionMsg> out;
    const auto capturing = [&](std::string detail) {
      out.emplace_back(msg::Status{"capturing", std::move(detail)});
    };
    std::visit(
        Overloaded{
            [](const CaptureEvent::Started&) {},
            [&](const CaptureEvent::Retapped& e) {
              if (!microphone_) capturing("retap: " + e.reason);
            },
            [&](const CaptureEvent::PermissionSuspected&) {
              if (!microphone_) capturing("permission_suspected");
            },
            [&](const CaptureEvent::AppGone&) {
              if (!microphone_) out.emplace_back(msg::Stop{"app_gone"});
            },
            // A microphone capture ends on its error; an application capture goes on by itself.
            [&](const CaptureEvent::Error& e) {
              if (microphone_) {
                out.emplace_back(msg::Stop{"capture_failed: " + e.message});
              } else {
                capturing("error: " + e.message);
              }
            },
            [&](const CaptureEvent::SourceLost& e) {
              lost_at_ms_ = position_ms(handle);
              out.emplace_back(msg::Status{"reconnecting", "error: " + e.message});
            },
            [&](const CaptureEvent::SourceBack&) {
              if (lost_at_ms_) {
                const std::int64_t end = position_ms(handle);
                if (end > *lost_at_ms_)
                  out.emplace_back(msg::Gap{"source_lost", *lost_at_ms_, end});
                lost_at_ms_.reset();
              }
              out.emplace_back(msg::Status{"capturing", std::nullopt});
            },
        },
        event.value);
    return out;
  }

 private:
  const bool microphone_;
  std::optional<std::int64_t> lost_at_ms_;  // where the recording stood when the source was lost
};

zc_capture_macos::capture::EventSink events_of(std::weak_ptr<SessionHandle> weak, bool microphone) {
  // Shared by the sink's copies; the capture calls its event sink from one thread at a time.
  auto translator = std::make_shared<EventTranslator>(microphone);
  auto mu = std::make_shared<std::mutex>();
  return [weak = std::move(weak), translator, mu](const CaptureEvent& event) {
    auto handle = weak.lock();
    if (!handle) return;
    std::vector<SessionMsg> messages;
    {
      std::lock_guard lock(*mu);
      messages = (*translator)(event, *handle);
    }
    for (auto& message : messages) (void)handle->try_offer(std::move(message));
  };
}

}  // namespace

void SessionHandle::attach_app_capture(CaptureLayer& layer, const std::string& app_id,
                                       bool mute_playback) {
  std::weak_ptr<SessionHandle> self = weak_from_this();
  attach(layer.start_app(app_id, mute_playback, rate(), sink_of(self), events_of(self, false)));
}

void SessionHandle::attach_microphone(CaptureLayer& layer,
                                      const std::optional<std::string>& device) {
  std::weak_ptr<SessionHandle> self = weak_from_this();
  attach(layer.start_microphone(device, rate(), sink_of(self), events_of(self, true)));
}

}  // namespace zc_engine::session
