// A capture attached to a recording: its audio into the handle's queue, its events turned into
// session messages. The callbacks run on capture threads and hold the handle only weakly, so a
// capture never keeps a finished recording alive.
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

// The message an application capture's event becomes, if any.
std::optional<SessionMsg> app_message(const CaptureEvent& event) {
  auto capturing = [](std::string detail) -> std::optional<SessionMsg> {
    return SessionMsg(msg::Status{"capturing", std::move(detail)});
  };
  return std::visit(
      Overloaded{
          [](const CaptureEvent::Started&) -> std::optional<SessionMsg> { return std::nullopt; },
          [&](const CaptureEvent::Retapped& e) { return capturing("retap: " + e.reason); },
          [&](const CaptureEvent::PermissionSuspected&) {
            return capturing("permission_suspected");
          },
          [](const CaptureEvent::AppGone&) -> std::optional<SessionMsg> {
            return SessionMsg(msg::Stop{"app_gone"});
          },
          [&](const CaptureEvent::Error& e) { return capturing("error: " + e.message); },
      },
      event.value);
}

// A microphone capture reports only its failure.
std::optional<SessionMsg> microphone_message(const CaptureEvent& event) {
  if (const auto* e = std::get_if<CaptureEvent::Error>(&event.value))
    return SessionMsg(msg::Stop{"capture_failed: " + e->message});
  return std::nullopt;
}

template <class Translate>
zc_capture_macos::capture::EventSink events_of(std::weak_ptr<SessionHandle> weak,
                                               Translate translate) {
  return [weak = std::move(weak), translate](const CaptureEvent& event) {
    auto handle = weak.lock();
    if (!handle) return;
    if (auto message = translate(event)) (void)handle->try_offer(std::move(*message));
  };
}

}  // namespace

void SessionHandle::attach_app_capture(CaptureLayer& layer, const std::string& app_id,
                                       bool mute_playback) {
  std::weak_ptr<SessionHandle> self = weak_from_this();
  attach(layer.start_app(app_id, mute_playback, rate(), sink_of(self),
                         events_of(self, app_message)));
}

void SessionHandle::attach_microphone(CaptureLayer& layer,
                                      const std::optional<std::string>& device) {
  std::weak_ptr<SessionHandle> self = weak_from_this();
  attach(layer.start_microphone(device, rate(), sink_of(self), events_of(self, microphone_message)));
}

}  // namespace zc_engine::session
