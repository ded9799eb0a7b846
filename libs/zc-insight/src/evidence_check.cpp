// The evidence check of model-written bullets and the sum of usages.
#include "report_json.hpp"
#include "unicode_text.hpp"
#include "zc_insight/numbers.hpp"
#include "zc_insight/report_parts.hpp"

namespace zc_insight {

namespace detail {

nlohmann::json evidence_of(const zc_core::TranscriptEvent& event) {
  return nlohmann::json{
      {"end_ms", event.end_ms}, {"event_id", event.id}, {"start_ms", event.start_ms}};
}

}  // namespace detail

namespace {

// One body for both JSON types. A bullet is kept whole or dropped without an error: it needs text
// that is not blank, at least one citation, known ids throughout and no objection from
// numbers::check.
template <class J>
nlohmann::json checked(const J& bullets, const EventIndex& by_id) {
  nlohmann::json kept = nlohmann::json::array();
  if (!bullets.is_array()) return kept;
  std::vector<const zc_core::TranscriptEvent*> events;
  std::string source;
  for (const J& bullet : bullets) {
    const std::string raw = detail::string_member(bullet, "text");
    const std::string_view text = detail::trim_space(raw);
    const J& cited = detail::array_member(bullet, "evidence");
    if (text.empty() || cited.empty()) continue;
    events.clear();
    for (const J& id : cited) {
      if (!id.is_string()) break;
      const auto it = by_id.find(id.template get_ref<const std::string&>());
      if (it == by_id.end()) break;
      events.push_back(it->second);
    }
    // An unknown or non-string id ended the loop early. With three ids and the second unknown, 1
    // is compared with 3 and the bullet goes.
    if (events.size() != cited.size()) continue;
    source.clear();
    for (const auto* e : events) {
      // The space keeps neighbouring events apart: "12" and "5" must not read as "125".
      if (!source.empty()) source += ' ';
      source += e->text;
    }
    if (numbers::check(text, source)) continue;
    nlohmann::json evidence = nlohmann::json::array();
    for (const auto* e : events) evidence.push_back(detail::evidence_of(*e));
    // The evidence is rebuilt from the indexed events, so its times do not come from the bullet.
    // The text is the trimmed one.
    kept.push_back(nlohmann::json{{"evidence", std::move(evidence)}, {"text", text}});
  }
  return kept;
}

}  // namespace

nlohmann::json checked_bullets(const nlohmann::json& bullets, const EventIndex& by_id) {
  return checked(bullets, by_id);
}

nlohmann::json checked_bullets(const zc_core::json::Value& bullets, const EventIndex& by_id) {
  return checked(bullets, by_id);
}

// The total stays empty until a first usage arrives, which keeps "nothing reported" distinct from
// a usage of zero.
void combine_usage(std::optional<llm::Usage>& total, const std::optional<llm::Usage>& added) {
  if (!added) return;
  if (!total) {
    total = added;
    return;
  }
  total->input_tokens += added->input_tokens;
  total->output_tokens += added->output_tokens;
  total->usd += added->usd;
}

}  // namespace zc_insight
