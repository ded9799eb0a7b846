// Focus alerts: recording one under the cooldown, keyword alerts and the alerts of a model round.
#include "zc_insight/live/alerts.hpp"

#include <algorithm>
#include <unordered_set>

#include "report_json.hpp"
#include "request_parts.hpp"
#include "unicode_text.hpp"
#include "zc_core/ids.hpp"
#include "zc_insight/report_parts.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_store/store.hpp"

// GCC 12 reports a false mismatch on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_insight::live {

namespace {

using zc_core::Insight;
using zc_core::TranscriptEvent;
using zc_core::json::Value;

// Counts entries looked at, not entries accepted: malformed ones among the first 12 use up places,
// and later ones are ignored.
constexpr std::size_t kMaxModelAlerts = 12;
// Both quote limits are inclusive and apply to the character count after trimming, not to bytes.
constexpr std::size_t kMinQuoteChars = 4;
constexpr std::size_t kMaxQuoteChars = 400;

// Symmetric, so the order of the two times does not matter: -5 and 10 give 15 either way. A signed
// subtraction could overflow for values far apart.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // Unsigned wrap-around gives the exact distance for any two 64-bit values.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// The focus index of a model alert entry: a non-negative JSON integer below `count`.
std::optional<std::size_t> focus_index(const Value& entry, std::size_t count) {
  const Value* focus = detail::member(entry, "focus");
  if (!focus || !focus->is_number_integer()) return std::nullopt;
  // A negative number is refused before the conversion to unsigned, which would wrap it to a huge
  // value. A number written as 1.0 is already out, since it is not stored as an integer.
  if (!focus->is_number_unsigned() && focus->get<std::int64_t>() < 0) return std::nullopt;
  const auto index = focus->get<std::uint64_t>();
  if (index >= count) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace

// Revision 0 with focus 2 gives "alert:2:", and revision 7 gives "alert:context:7:2:". The closing
// colon matters because `record` matches by prefix: without it focus 1 would also match the alerts
// of focus 12.
std::string alert_prefix(std::int64_t phase_revision, std::size_t focus_index) {
  const std::string focus = std::to_string(focus_index) + ":";
  if (phase_revision == 0) return "alert:" + focus;
  return "alert:context:" + std::to_string(phase_revision) + ":" + focus;
}

// Raises an alert, confirms an earlier one, or returns nothing when the cooldown swallows the
// event. A quote makes the alert confirmed; without one it is tentative. `alerts` is the caller's
// working list and is updated in place, so later calls in the same round see what earlier ones
// did. Nothing is stored here.
std::optional<Insight> record(std::vector<Insight>& alerts, std::int64_t phase_revision,
                              std::size_t focus_index, std::string_view description,
                              const TranscriptEvent& event, std::optional<std::string_view> quote,
                              std::uint64_t cooldown_ms) {
  const std::string prefix = alert_prefix(phase_revision, focus_index);
  std::string text(description);
  text += " · ";
  text += quote ? *quote : detail::trim_space(event.text);

  Insight* nearest = nullptr;
  for (auto& alert : alerts) {
    if (!alert.key.starts_with(prefix) || alert.evidence.empty()) continue;
    const std::int64_t start = alert.evidence.front().start_ms;
    // The limit itself lies outside the window. With a cooldown of 60000 and an alert at 10000, an
    // event at 69999 is still covered while one at 70000 raises a new alert. Alerts later than the
    // event count as well, and a cooldown of 0 switches the check off.
    if (distance(start, event.start_ms) >= cooldown_ms) continue;
    // Among the alerts inside the window the one with the latest start wins, not the one with the
    // smallest distance; on equal starts the later list entry wins.
    if (!nearest || start >= nearest->evidence.front().start_ms) nearest = &alert;
  }
  if (nearest) {
    // Only a quote meeting a tentative alert changes anything. A keyword hit adds nothing to an
    // existing alert, and a confirmed alert absorbs further quotes until the cooldown is over.
    if (!quote || nearest->state != "tentative") return std::nullopt;
    Insight confirmed = detail::next_revision(*nearest, "confirmed");
    confirmed.text = std::move(text);
    // The quoted event replaces the old evidence, so later cooldown checks measure from its start.
    confirmed.evidence = {{event.id, event.start_ms, event.end_ms}};
    *nearest = confirmed;
    return confirmed;
  }

  Insight alert;
  alert.id = zc_core::new_id();
  alert.session_id = event.session_id;
  alert.key = prefix + event.id;
  alert.revision = 1;
  alert.kind = "alert";
  alert.state = quote ? "confirmed" : "tentative";
  alert.text = std::move(text);
  alert.evidence = {{event.id, event.start_ms, event.end_ms}};
  alert.created_at = zc_core::now_iso();
  alerts.push_back(alert);
  return alert;
}

std::vector<Insight> current_alerts(zc_store::Store& store, const std::string& recording_id,
                                    const zc_core::context::ContextPhase& phase) {
  std::vector<Insight> alerts;
  // Alerts without evidence are dropped, since the cooldown is measured from the first evidence
  // item.
  for (auto& insight : store.effective_insights(recording_id, phase))
    if (insight.kind == "alert" && !insight.evidence.empty()) alerts.push_back(std::move(insight));
  return alerts;
}

boost::asio::awaitable<std::vector<Insight>> keyword_alerts_with_cooldown(
    std::shared_ptr<zc_store::Store> store, std::string recording_id,
    zc_core::config::LiveSummary fallback, std::vector<TranscriptEvent> events,
    std::uint64_t cooldown_ms) {
  auto raise = [&] {
    // Read before the phases, so an edit between the two reads leaves an older revision in hand,
    // never a newer one paired with outdated phases.
    const std::int64_t context_revision = store->context_revision(recording_id);
    const auto phases = store->recording_context(recording_id);
    std::vector<Insight> published;
    for (const auto& phase : phases) {
      std::vector<const TranscriptEvent*> mine;
      // Each event belongs to the phase in force at its start, even if it runs on into the next
      // one.
      for (const auto& e : events)
        if (zc_core::context::phase_at(phases, e.start_ms)->revision == phase.revision)
          mine.push_back(&e);
      if (mine.empty()) continue;

      auto alerts = current_alerts(*store, recording_id, phase);
      const auto& focus = phase.revision != 0 ? phase.prompt.focus : fallback.focus;
      // Runs parallel to `focus`, so an index fits both. Keywords are lowered once per phase, and
      // empty ones are left out because an empty string is found in every text.
      std::vector<std::vector<std::string>> keywords(focus.size());
      for (std::size_t f = 0; f < focus.size(); ++f)
        for (const auto& k : focus[f].keywords)
          if (!k.empty()) keywords[f].push_back(detail::lower(k));

      std::vector<Insight> raised;
      for (const auto* event : mine) {
        if (focus.empty()) break;
        const std::string text = detail::lower(event->text);
        for (std::size_t f = 0; f < focus.size(); ++f) {
          const auto& words = keywords[f];
          // A plain substring test: the keyword "art" also hits "start".
          const bool named = std::any_of(words.begin(), words.end(), [&](const auto& k) {
            return text.find(k) != std::string::npos;
          });
          if (!named) continue;
          if (auto alert = record(alerts, phase.revision, f, focus[f].description, *event,
                                  std::nullopt, cooldown_ms))
            raised.push_back(std::move(*alert));
        }
      }
      if (raised.empty()) continue;
      // Alerts count as published only if the store accepts them. A refusal drops this phase's
      // alerts, and the loop goes on with the next phase.
      if (store->publish_context_insights(
              recording_id, detail::publish_revision(phase, context_revision), mine, raised))
        std::move(raised.begin(), raised.end(), std::back_inserter(published));
    }
    return published;
  };
  // `raise` captures by reference, which holds because this coroutine keeps its parameters alive
  // until the blocking call is done.
  co_return co_await zc_runtime::blocking(std::move(raise));
}

// Turns the model's answer into changed alerts for the caller to publish. Confirmations run first
// and alter `alerts`, so the closing pass retracts only what is still tentative. Focus numbers in
// the answer index `phase.prompt.focus`, so the phase must carry the list they refer to.
std::vector<Insight> model_alerts(zc_store::Store& store, const std::string& recording_id,
                                  const zc_core::context::ContextPhase& phase,
                                  const std::vector<TranscriptEvent>& new_events,
                                  const Value& answer, std::uint64_t cooldown_ms) {
  const Value* entries = detail::member(answer, "alerts");
  // A missing or malformed list ends the round with no change. An empty array goes on, and can
  // still retract tentative alerts.
  if (!entries || !entries->is_array()) return {};
  auto alerts = current_alerts(store, recording_id, phase);
  const EventIndex fresh = index_events(new_events);
  const auto& focus = phase.prompt.focus;

  std::vector<Insight> out;
  const std::size_t n = std::min(entries->size(), kMaxModelAlerts);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& entry = (*entries)[i];
    const auto index = focus_index(entry, focus.size());
    const Value* event_id = detail::member(entry, "event_id");
    const Value* quote = detail::member(entry, "quote");
    if (!index || !event_id || !event_id->is_string() || !quote || !quote->is_string()) continue;
    const auto event = fresh.find(event_id->get_ref<const std::string&>());
    if (event == fresh.end()) continue;
    const std::string_view said = detail::trim_space(quote->get_ref<const std::string&>());
    const std::size_t chars = detail::char_count(said);
    // The quote must occur in the cited event exactly, including case, so a paraphrase by the
    // model cannot confirm an alert.
    if (chars < kMinQuoteChars || chars > kMaxQuoteChars ||
        event->second->text.find(said) == std::string::npos)
      continue;
    if (auto alert = record(alerts, phase.revision, *index, focus[*index].description,
                            *event->second, said, cooldown_ms))
      out.push_back(std::move(*alert));
  }

  for (const auto& alert : alerts) {
    if (alert.state != "tentative") continue;
    // A tentative alert is withdrawn once one of its evidence events was in this round and no
    // accepted quote confirmed it. One that rests only on older events stays as it is.
    const bool reviewed = std::any_of(alert.evidence.begin(), alert.evidence.end(),
                                      [&](const auto& e) { return fresh.count(e.event_id) != 0; });
    if (reviewed) out.push_back(detail::next_revision(alert, "retracted"));
  }
  return out;
}

}  // namespace zc_insight::live
