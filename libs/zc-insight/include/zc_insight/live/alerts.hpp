#pragma once
// Focus alerts of a live recording: a transcript event that names a focus point's keyword raises
// a tentative alert, a model round raises confirmed alerts (or confirms a tentative one nearby)
// and retracts the tentative alerts it reviewed without confirming; an alert of the same focus
// point within the cooldown suppresses a new one. Free functions; `record` is pure, the others
// read and write the store under its own lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_core/config/summary.hpp"
#include "zc_core/context.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_core/transcript.hpp"

namespace zc_store {
class Store;
}

namespace zc_insight::live {

// The key prefix of a focus point's alerts: "alert:context:<revision>:<focus>:" for a phase whose
// revision is not 0, else "alert:<focus>:". The alert's key adds its first event's id.
std::string alert_prefix(std::int64_t phase_revision, std::size_t focus_index);

// Records an alert of focus point `focus_index` on `event` into `alerts` (the phase's current
// alerts, updated in place) and returns the new revision, or none when an alert of this focus
// point starts within `cooldown_ms` of the event and is not a tentative one that `quote` (a model
// alert) confirms. Text: description + " · " + the quote (the event's trimmed text when none).
std::optional<zc_core::Insight> record(std::vector<zc_core::Insight>& alerts,
                                       std::int64_t phase_revision, std::size_t focus_index,
                                       std::string_view description,
                                       const zc_core::TranscriptEvent& event,
                                       std::optional<std::string_view> quote,
                                       std::uint64_t cooldown_ms);

// The phase's current alerts: its effective insights of kind "alert" with evidence. Blocking;
// throws the store's errors.
std::vector<zc_core::Insight> current_alerts(zc_store::Store& store,
                                             const std::string& recording_id,
                                             const zc_core::context::ContextPhase& phase);

// Raises keyword alerts for `events` (lower-cased in ICU's root locale, each keyword matched as a
// plain substring, the first matching keyword of a focus point deciding) and publishes each
// phase's alerts guarded by its events; phases of revision 0 use the focus points of `fallback`.
// Returns the published alerts in order. Throws the store's errors; alerts published for earlier
// phases stay. Runs on the blocking pool.
boost::asio::awaitable<std::vector<zc_core::Insight>> keyword_alerts_with_cooldown(
    std::shared_ptr<zc_store::Store> store, std::string recording_id,
    zc_core::config::LiveSummary fallback, std::vector<zc_core::TranscriptEvent> events,
    std::uint64_t cooldown_ms);

// The alerts a round's `answer` raises in `phase`: its first 12 "alerts" entries that name a focus
// point of the phase's preset, one of `new_events` and a quote of 4 to 400 characters found in
// that event's text, then the retraction of every tentative alert on a new event that no entry
// confirmed. Nothing (and no retraction) when "alerts" is not an array. Not published. Blocking;
// throws the store's errors.
std::vector<zc_core::Insight> model_alerts(zc_store::Store& store, const std::string& recording_id,
                                           const zc_core::context::ContextPhase& phase,
                                           const std::vector<zc_core::TranscriptEvent>& new_events,
                                           const zc_core::json::Value& answer,
                                           std::uint64_t cooldown_ms);

}  // namespace zc_insight::live
