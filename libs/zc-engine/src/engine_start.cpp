// Starting a recording: the checks, the source's identity, the rows, the session and its capture;
// the recording gate around updates; the source pickers marked with what is being recorded.
#include <fmt/format.h>

#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_engine/video_key.hpp"
#include "zc_recorder/archive_files.hpp"

namespace zc_engine {

namespace {

using session::CaptureKind;
using session::SessionHandle;

// What a source is: how a start names, stores and tells it apart.
struct SourceIdentity {
  CaptureKind kind = CaptureKind::tab;
  std::string kind_text;
  std::string title;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> capture_key;
  std::optional<std::string> url;
  std::optional<std::string> browser;  // a tab's browser
};

// A recording can stay in the map after its capture has closed. Such an entry no longer blocks its
// source from being recorded again, though it still counts towards the session limit.
bool is_live(const SessionHandle& h) { return !h.capture_closed(); }

}  // namespace

// Never waits: if the gate is taken, the start is refused at once. The caller has to keep the
// guard for as long as its start lasts.
Engine::RecordingGuard Engine::begin_recording() {
  RecordingGuard guard(recording_gate_, std::try_to_lock);
  if (!guard.owns_lock()) throw zc_core::Error("Harkwell is installing an update");
  return guard;
}

std::optional<Engine::UpdateGuard> Engine::reserve_idle_recordings() {
  // The gate is taken before the recordings are counted. A start holds it from its first line to
  // its return, so none can slip in between the count and the update. The returned guard keeps the
  // gate until the caller drops it.
  UpdateGuard guard(recording_gate_, std::try_to_lock);
  if (!guard.owns_lock() || active_count() > 0) return std::nullopt;
  // A voice sample being recorded counts as a recording.
  if (voice_capture_status()) return std::nullopt;
  return guard;
}

// The handle's browser_client_id is filled from the tab's browser when the recording starts, which
// is why it can be compared with an application id here. A tab recorded without a browser never
// matches.
std::vector<std::string> Engine::tab_sessions_in_browser(const std::string& browser) const {
  std::vector<std::string> ids;
  std::lock_guard lock(sessions_mu_);
  for (const auto& [id, h] : sessions_) {
    if (h->capture_kind() == CaptureKind::tab && is_live(*h) && h->browser_client_id() == browser)
      ids.push_back(id);
  }
  return ids;
}

// Runs in three stages: checks that can refuse without leaving a row, then the rows and the
// session under the sessions lock, then the capture outside it. A failure in the second stage
// marks the row failed once it exists; a failure in the third asks the session to stop.
StartResult Engine::start_session_opts(StartOptions options) {
  const RecordingGuard gate = begin_recording();
  std::vector<Warning> warnings;

  const auto* tab = std::get_if<zc_core::ChromiumTab>(&options.source);
  const auto* app = std::get_if<zc_core::MacApp>(&options.source);
  const auto* mic = std::get_if<zc_core::Mic>(&options.source);

  // Recording a tab of a browser that is already recorded as an application only warns. The
  // opposite order, checked next, is refused unless the start is forced.
  if (tab && tab->browser) {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [id, h] : sessions_) {
      if (h->capture_kind() == CaptureKind::app && is_live(*h) && h->source_key() == tab->browser)
        warnings.push_back({"browser_recorded_by_app", id});
    }
  }
  if (app && !options.force) {
    const auto tabs = tab_sessions_in_browser(app->app_id);
    if (!tabs.empty()) {
      throw zc_core::Error(fmt::format(
          "duplicate_browser_tabs: {} has tabs being recorded by the extension ({}); recording "
          "the whole browser would record them twice",
          app->app_id, fmt::join(tabs, ", ")));
    }
  }
  // When the free space cannot be told, the start goes on.
  if (const auto free = free_space_(data_dir_); free && *free < zc_recorder::kDiskReserveBytes)
    throw zc_core::Error("less than 256 MB of free disk space");

  // One copy serves the whole start, so a settings change made meanwhile cannot mix old and new
  // values.
  const zc_core::config::Config settings = config();
  const auto& configured = settings.storage.recordings_dir;
  const std::filesystem::path root = configured ? *configured : default_recordings_dir();
  if (!configured) {
    if (auto problem = make_default_recordings_dir()) throw zc_core::Error(*problem);
  }
  if (auto refused = check_recording_folder(root)) throw zc_core::Error(*refused);
  // Stays empty for the default folder, so the row records a root only when the user configured
  // one.
  const std::optional<std::string> archive_root =
      configured ? std::optional(configured->string()) : std::nullopt;

  options.format.validate();
  // Limits given with the start replace the configured ones as a whole, and whichever set is used
  // gets validated.
  const zc_core::config::AutoStop auto_stop = options.auto_stop.value_or(settings.auto_stop);
  auto_stop.validate();
  if (tab && !(options.format == zc_core::RecordingFormat{16000, 16}))
    throw zc_core::Error("Chrome capture uses 16 kHz, 16-bit PCM");

  SourceIdentity source;
  if (tab) {
    source.kind = CaptureKind::tab;
    source.kind_text = "chromium_tab";
    source.title = tab->title.value_or("Browser tab");
    source.app_bundle_id = tab->browser;
    // A tab without an id gets no capture key, so the duplicate check further down cannot apply to
    // it.
    if (tab->tab_id)
      source.capture_key =
          zc_core::chromium_source_id(tab->browser, *tab->tab_id, options.browser_client_id);
    source.url = tab->url;
    source.browser = tab->browser;
  } else if (app) {
    source.kind = CaptureKind::app;
    source.kind_text = "mac_app";
    source.title = app->app_id;
    // If the application is not in the list, its id remains the title.
    for (const auto& listed : capture_->list_apps()) {
      if (listed.app_id == app->app_id) {
        source.title = listed.name;
        break;
      }
    }
    // An id starting with "pid:" is stored as the capture key only, not as a bundle id.
    if (!app->app_id.starts_with("pid:")) source.app_bundle_id = app->app_id;
    source.capture_key = app->app_id;
  } else {
    // The key is the id that the capture layer resolved, not the device that was asked for, so two
    // requests that lead to the same microphone are recognised as duplicates.
    const auto microphone = capture_->microphone(mic->device);
    source.kind = CaptureKind::mic;
    source.kind_text = "mic";
    source.title = microphone.name;
    source.capture_key = microphone.id;
  }
  if (options.title) source.title = *options.title;

  // A microphone starts as waiting even if the caller did not ask for it.
  const bool waiting = options.wait_for_audio || source.kind == CaptureKind::mic;
  const std::string first_status = waiting ? "waiting" : "capturing";
  std::shared_ptr<SessionHandle> handle;
  std::string id;
  {
    // Held from the limit check to the insertion into the map. Otherwise two starts at once could
    // both see one free place, or both find the same source unused, and both go ahead.
    std::lock_guard lock(sessions_mu_);
    if (sessions_.size() >= kMaxActiveSessions)
      throw zc_core::Error(fmt::format("too many active sessions (limit {})", kMaxActiveSessions));
    // The kind is compared along with the key, so equal keys of different kinds do not collide. A
    // recording whose capture has closed does not count.
    if (source.capture_key) {
      for (const auto& [other, h] : sessions_) {
        if (h->capture_kind() == source.kind && is_live(*h) && h->source_key() == source.capture_key)
          throw zc_core::Error(fmt::format("{} is already being recorded", source.title));
      }
    }

    // A tab playing a video remembers which one, so that links into it can be made later.
    const std::optional<std::string> video_key =
        source.url ? video_key_of(*source.url) : std::nullopt;
    std::optional<zc_core::context::ContextProject> project;
    if (options.context_project_id) project = store_->context_project(*options.context_project_id);
    const auto phase = zc_core::context::ContextPhase::initial(settings.global_prompt, project);
    const std::string source_id = store_->create_source({source.kind_text, source.title,
                                                         source.app_bundle_id, source.capture_key,
                                                         source.url, video_key});
    // Outside the try below: if this throws, there is no id yet whose status could be set to
    // failed.
    id = store_->begin_context_session(
        source_id, std::string(zc_core::to_string(options.summary_mode)),
        options.format.sample_rate, options.format.bits_per_sample, settings.global_prompt, phase,
        archive_root);
    try {
      store_->set_status(id, first_status, std::nullopt);
      session::SessionSpec spec;
      spec.id = id;
      // Both branches give the same folder, the root plus the id, because the archive root is the
      // configured root in text form.
      spec.folder = (archive_root ? std::filesystem::path(*archive_root) : root) / id;
      spec.capture_kind = source.kind;
      spec.title = source.title;
      spec.mode = options.summary_mode;
      spec.source_key = source.capture_key;
      spec.browser_client_id = source.browser;
      spec.format = options.format;
      spec.wait_for_audio = waiting;
      spec.auto_stop = auto_stop;
      // The engine must already be owned by a shared pointer here; if not, shared_from_this throws
      // and the recording ends as failed.
      handle = session::spawn(shared_from_this(), spec);
    } catch (const std::exception& e) {
      // No recording may be left "starting": it failed, and says why.
      try {
        store_->set_status(id, "failed", std::string(e.what()));
      } catch (const std::exception&) {
      }
      throw;
    }
    // Entered only after the spawn succeeded, so the map never holds an empty handle from a failed
    // start.
    sessions_[id] = handle;
  }
  // Sent once the lock is released and before any capture is attached, so listeners hear of the
  // recording before a capture failure can stop it.
  emit(zc_core::events::Status{id, first_status, std::nullopt});

  // A tab has nothing attached here; only applications and microphones are captured through the
  // capture layer.
  try {
    if (app)
      handle->attach_app_capture(*capture_, app->app_id, options.mute_playback);
    else if (mic)
      handle->attach_microphone(*capture_, source.capture_key);
  } catch (const std::exception& e) {
    // The recording finishes through its own stop, as any other.
    (void)handle->try_offer(session::msg::Stop{fmt::format("capture_failed: {}", e.what())});
    throw zc_core::Error(fmt::format("could not start capture: {}", e.what()));
  }

  auto row = store_->session(id);
  if (!row) throw zc_core::Error("session vanished");
  return {std::move(*row), std::move(warnings)};
}

std::vector<nlohmann::json> Engine::list_apps() {
  std::map<std::string, bool> recorded;  // app id -> still waiting for its first audio
  std::vector<std::string> tab_browsers;
  {
    // The facts are copied out first, so the lock is not held while the capture layer lists the
    // applications.
    std::lock_guard lock(sessions_mu_);
    for (const auto& [id, h] : sessions_) {
      if (!is_live(*h)) continue;
      // Turns false with the first queued sample. A recording started without waiting for audio
      // reports false even before that.
      if (h->capture_kind() == CaptureKind::app && h->source_key())
        recorded[*h->source_key()] = h->wait_for_audio() && h->queued_samples() == 0;
      if (h->capture_kind() == CaptureKind::tab && h->browser_client_id())
        tab_browsers.push_back(*h->browser_client_id());
    }
  }
  std::vector<nlohmann::json> out;
  for (const auto& listed : capture_->list_apps()) {
    nlohmann::json entry = listed.to_value();
    const auto it = recorded.find(listed.app_id);
    entry["capturing"] = it != recorded.end();
    entry["waiting_for_audio"] = it != recorded.end() && it->second;
    // Separate from "capturing": a browser whose tab is recorded shows true here and false there,
    // unless it is also recorded as an application.
    entry["tab_recording"] =
        std::find(tab_browsers.begin(), tab_browsers.end(), listed.app_id) != tab_browsers.end();
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<nlohmann::json> Engine::list_microphones() {
  std::map<std::string, bool> recorded;
  {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [id, h] : sessions_) {
      // Only live microphone recordings with a key are marked; one whose capture has closed leaves
      // its microphone shown as free.
      if (is_live(*h) && h->capture_kind() == CaptureKind::mic && h->source_key())
        recorded[*h->source_key()] = h->wait_for_audio() && h->queued_samples() == 0;
    }
  }
  std::vector<nlohmann::json> out;
  for (const auto& m : capture_->list_microphones()) {
    const auto it = recorded.find(m.id);
    out.push_back(nlohmann::json{{"id", m.id},
                                 {"name", m.name},
                                 {"is_default", m.is_default},
                                 {"channel", m.channel ? nlohmann::json(*m.channel) : nullptr},
                                 {"capturing", it != recorded.end()},
                                 {"waiting_for_audio", it != recorded.end() && it->second}});
  }
  return out;
}

}  // namespace zc_engine
