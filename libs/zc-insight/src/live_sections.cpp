/*
 * Writes report sections in two forms at once, Markdown text and a JSON array, from the same
 * bullets so that the two cannot drift apart. `append_alerts` selects the alerts that still match
 * the transcript, puts a localized state label before each text and passes the result to
 * `append_section`. The labels come from a constant table searched by language code.
 */
#include "zc_insight/live/sections.hpp"

#include <algorithm>
#include <array>

#include "localized.hpp"
#include "report_json.hpp"
#include "report_markdown.hpp"
#include "zc_insight/prompt_text.hpp"

namespace zc_insight::live {

namespace {

struct LocalizedAlertLabels {
  std::string_view code;
  AlertLabels labels;
};

// en first: the fallback.
constexpr std::array<LocalizedAlertLabels, 8> kAlertLabels{{
    {"en", {"Possible", "Confirmed", "Focus alerts"}},
    {"es", {"Posible", "Confirmada", "Alertas de enfoque"}},
    {"de", {"Möglicherweise", "Bestätigt", "Fokus-Hinweise"}},
    {"fr", {"Possible", "Confirmée", "Alertes"}},
    {"ja", {"可能性あり", "確認済み", "注目アラート"}},
    {"ru", {"Возможно", "Подтверждено", "Оповещения"}},
    {"zh", {"疑似", "已确认", "关注点告警"}},
    {"pt", {"Possível", "Confirmado", "Alertas"}},
}};

}  // namespace

AlertLabels alert_labels(std::string_view output_lang) {
  return detail::localized(kAlertLabels, output_lang).labels;
}

// Also accepts an empty bullet list, and still adds the section to the JSON.
void append_section(std::string& markdown, nlohmann::json& sections, std::string_view heading,
                    const nlohmann::json& bullets) {
  detail::append_section_text(markdown, "##", heading, bullets);
  sections.push_back(nlohmann::json{{"bullets", bullets}, {"heading", heading}});
}

void append_alerts(std::string& markdown, nlohmann::json& sections,
                   const std::vector<zc_core::Insight>& insights, const EventIndex& transcript,
                   std::string_view output_lang) {
  const AlertLabels labels = alert_labels(output_lang);
  nlohmann::json bullets = nlohmann::json::array();
  for (const auto& insight : insights) {
    if (insight.kind != "alert") continue;
    // The same test that key points go through: one cited event missing from the transcript hides
    // the alert.
    const bool current = std::all_of(insight.evidence.begin(), insight.evidence.end(),
                                     [&](const auto& e) { return transcript.count(e.event_id); });
    if (!current) continue;
    // Any state but "confirmed" gets the tentative label. The insight's text already joins
    // description and quote, so a full line reads like "Confirmed · Budget · we are over the
    // limit".
    const std::string_view label =
        insight.state == "confirmed" ? labels.confirmed : labels.tentative;
    std::string text(label);
    text += " · ";
    text += insight.text;
    nlohmann::json evidence = nlohmann::json::array();
    for (const auto& e : insight.evidence) evidence.push_back(e.to_value());
    bullets.push_back(nlohmann::json{{"evidence", std::move(evidence)}, {"text", std::move(text)}});
  }
  // With no alert left the section is omitted, heading included.
  if (!bullets.empty()) append_section(markdown, sections, labels.heading, bullets);
}

}  // namespace zc_insight::live
