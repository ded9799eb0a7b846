#include <fmt/format.h>

#include <chrono>

#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/capture.hpp"

namespace zc_capture_macos::capture {

namespace {

using namespace std::chrono_literals;

struct Retired {
  TapSlot slot;
  Instant at;
};

void emit(const EventSink& events, CaptureEvent::Started e) {
  events(CaptureEvent{std::move(e)});
}
void emit(const EventSink& events, CaptureEvent::Retapped e) {
  events(CaptureEvent{std::move(e)});
}
void emit_error(const EventSink& events, std::string message) {
  events(CaptureEvent{CaptureEvent::Error{std::move(message)}});
}

// Rewrites the mute choice into a running tap's description.
void apply_mute(AudioSystem& audio, const TapSlot& slot, bool mute, const EventSink& events) {
  TapDescription description;
  try {
    description = audio.tap_description(slot.tap->tap_id());
  } catch (const PlatformError& e) {
    emit_error(events, fmt::format("could not change playback: tap description: {}", e.what()));
    return;
  }
  description.muted = mute;
  try {
    audio.set_tap_description(slot.tap->tap_id(), description);
  } catch (const PlatformError& e) {
    emit_error(events, fmt::format("could not change playback: update tap: {}", e.what()));
  }
}

}  // namespace

void supervise(const Platform& platform, const std::string& app_id, std::uint32_t target_rate,
               const std::shared_ptr<Shared>& shared, const SampleSink& sink,
               const EventSink& events, const std::shared_ptr<std::atomic<bool>>& stop) {
  Clock& clock = *platform.clock;
  AudioSystem& audio = *platform.audio;
  std::optional<TapSlot> current;
  std::vector<Retired> retired;
  // While tapped, a scan looks only at the sound server's objects and the app's own processes;
  // finding the app (first, or after an outage) lists every process.
  AppWatch watch(platform, app_id);
  const Instant started = clock.now();
  Instant last_scan = started - 10s;
  bool permission_warned = false;
  bool absent = false;  // with the instant the app went missing
  Instant absent_since{};
  std::uint64_t generation = 0;
  // The outage: from a loss of the source (lookups fail, or the current tap was cut off from the
  // service) until a new tap is made. It is reported once at each end; in between, failures are
  // expected and tried again quietly.
  bool lost = false;
  const auto lose = [&](std::string message) {
    if (lost) return;
    lost = true;
    events(CaptureEvent{CaptureEvent::SourceLost{std::move(message)}});
  };

  while (!stop->load()) {
    // 1. Mute changes reach the current tap and every retired one.
    if (shared->mute_changed.exchange(false)) {
      const bool mute = shared->mute.load();
      if (current) apply_mute(audio, *current, mute, events);
      for (const Retired& r : retired) apply_mute(audio, r.slot, mute, events);
    }

    // 2. A retired tap goes once a newer one delivers, or 2 s after it was retired.
    const Instant now = clock.now();
    std::erase_if(retired, [&](const Retired& r) {
      return r.slot.generation < shared->generation.load() || now - r.at > 2s;
    });

    // 3. A tap made before the service was lost hears nothing of it again, even once the server
    // is back (a restart can come and go between two scans): look at once.
    bool scan_now = false;
    if (current && !lost && audio.service_losses() > current->service_losses) {
      lose("connection lost: " + audio.last_service_loss());
      scan_now = true;
    }

    // 4. Pace the scans: every 2 s while tapped, every 200 ms while not. In an outage, a scan as
    // soon as the server answers: the process list alone, asked at every turn, is cheap while
    // the layer holds back (it tries to reach the server at most once a second).
    const Duration pace = current && !lost ? Duration(2s) : Duration(200ms);
    if (!scan_now && now - last_scan < pace) {
      clock.park(shared->parker, 200ms);
      continue;
    }
    if (lost && !scan_now) {
      try {
        (void)audio.process_objects();
      } catch (const std::exception&) {
        last_scan = now;
        clock.park(shared->parker, 200ms);
        continue;
      }
    }

    // 5. Scan.
    last_scan = now;
    std::optional<AppAudioInfo> app;
    try {
      app = current && !lost ? watch.look() : watch.list();
    } catch (const std::exception& e) {
      lose(e.what());
      continue;
    }
    if (!app) {
      if (!absent) {
        absent = true;
        absent_since = now;
      }
      if (now - absent_since > 30s) {
        events(CaptureEvent{CaptureEvent::AppGone{}});
        absent = false;
      }
      continue;
    }
    absent = false;
    if (app->process_objs.empty()) {
      // In an outage the lost tap stays: its silence keeps the recording's time running.
      if (!lost) current.reset();
      continue;
    }
    if (current && !lost) {
      Instant last_audio;
      {
        std::lock_guard lock(shared->mu);
        last_audio = shared->last_audio;
      }
      const bool set_changed = app->process_objs != current->process_objs;
      bool stalled = false;
      if (app->is_emitting) {
        const Duration age = now - current->tap->created_at();
        stalled = (current->tap->callback_count() == 0 && age > 2s) ||
                  (now - last_audio > 3s && age > 3s);
        if (!permission_warned && now - started > 3s && !shared->heard.load()) {
          events(CaptureEvent{CaptureEvent::PermissionSuspected{}});
          permission_warned = true;
        }
      }
      if (set_changed || stalled) {
        try {
          TapSlot next = make_tap(platform, app_id, app->process_objs, ++generation, target_rate,
                                  shared, sink);
          retired.push_back(Retired{std::move(*current), now});
          current = std::move(next);
          emit(events, CaptureEvent::Retapped{set_changed ? "process_set_changed" : "tap_stalled"});
        } catch (const std::exception& e) {
          emit_error(events, fmt::format("retap failed: {}", e.what()));
        }
      }
      continue;
    }
    // No tap yet, or the source is back after an outage: a new tap on the listed processes. A
    // lost tap is heard until the new one delivers, as in a retap.
    try {
      TapSlot next =
          make_tap(platform, app_id, app->process_objs, ++generation, target_rate, shared, sink);
      if (current) retired.push_back(Retired{std::move(*current), now});
      current = std::move(next);
      if (lost) {
        lost = false;
        events(CaptureEvent{CaptureEvent::SourceBack{}});
      } else {
        emit(events, CaptureEvent::Started{app->process_objs});
      }
    } catch (const std::exception& e) {
      if (!lost) emit_error(events, fmt::format("could not attach to app audio: {}", e.what()));
    }
  }
  retired.clear();
  current.reset();
}

}  // namespace zc_capture_macos::capture
