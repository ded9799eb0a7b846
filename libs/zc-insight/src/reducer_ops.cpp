// Applying the edit operations of a live round's answer to the current key points.
#include <algorithm>
#include <array>

#include "report_json.hpp"
#include "request_parts.hpp"
#include "unicode_text.hpp"
#include "zc_core/ids.hpp"
#include "zc_insight/numbers.hpp"
#include "zc_insight/reducer.hpp"

namespace zc_insight {

namespace {

using zc_core::Insight;
using zc_core::json::Value;

// Ops after the eighth are dropped without an entry in `rejected`.
constexpr std::size_t kMaxOps = 8;
constexpr std::size_t kMaxKeyBytes = 100;
constexpr std::size_t kMaxQuoteWords = 25;
constexpr std::array<std::string_view, 8> kKinds{"claim",    "number",   "action", "key_point",
                                                 "decision", "question", "quote",  "topic"};

// Keys the round must not touch: alerts, overlong keys, and keys of another phase.
bool skipped(std::string_view key, std::string_view prefix) {
  if (key.size() >= 6 && key.starts_with("alert:")) return true;
  // The phase's own prefix does not count towards the limit: with "context:2:" (10 bytes) a full
  // key may have 110 bytes.
  const std::size_t own = !prefix.empty() && key.starts_with(prefix) ? prefix.size() : 0;
  if (key.size() - own > kMaxKeyBytes) return true;
  // With prefix "context:2:" the key "context:1:k" is skipped and "context:2:k" goes on; without a
  // prefix no "context:" key passes.
  return key.size() >= 8 && key.starts_with("context:") &&
         (prefix.empty() || !key.starts_with(prefix));
}

std::string full_key(std::string_view key, std::string_view prefix) {
  // A missing key gets a generated one, so an upsert without a key creates a new point. substr(20)
  // requires ids of at least 20 characters and throws on shorter ones.
  if (key.empty()) return std::string(prefix) + "k" + zc_core::new_id().substr(20);
  if (key.starts_with(prefix)) return std::string(key);
  return std::string(prefix) + std::string(key);
}

// Runs the ops of one answer against a working copy of the points, which each accepted op updates,
// so later ops see the effect of earlier ones. It keeps references and a view to its arguments,
// which must outlive it.
class OpApplier {
 public:
  OpApplier(const std::string& recording_id, const EventIndex& known,
            const std::vector<Insight>& current, const zc_core::config::LiveSummary& preset,
            std::string_view prefix, const StoredRevisions& stored)
      : recording_id_(recording_id),
        known_(known),
        preset_(preset),
        prefix_(prefix),
        stored_(stored) {
    for (const auto& point : current) points_.insert_or_assign(point.key, point);
  }

  void apply(const Value& op) {
    const std::string name = detail::string_member(op, "op");
    const std::string raw_key = detail::string_member(op, "key");
    const std::string_view key = detail::trim_space(raw_key);
    // Skipped keys leave no trace, whereas the other refusals below go into `rejected`.
    if (skipped(key, prefix_)) return;
    const std::string full = full_key(key, prefix_);
    if (name == "upsert")
      upsert(op, full);
    else if (name == "confirm" || name == "retract")
      set_state(name, full, name == "confirm" ? "confirmed" : "retracted");
    else
      reject("unknown op " + name);
  }

  // Empties the applier's result, so it is called once, after the last apply.
  ReduceOutcome take() { return std::move(out_); }

 private:
  // The current point of `key`; a point retracted earlier in this answer no longer counts.
  const Insight* current(const std::string& key) const {
    // The retracted entry stays in points_ because previous_revision still needs its number.
    const auto it = points_.find(key);
    return it == points_.end() || it->second.state == "retracted" ? nullptr : &it->second;
  }

  void upsert(const Value& op, const std::string& key) {
    const std::string raw_text = detail::string_member(op, "text");
    const std::string text(detail::trim_space(raw_text));

    std::string kind;
    if (!preset_.sections.empty()) {
      const Value* section = detail::member(op, "section");
      // With preset sections the heading itself becomes the kind. "type" stands in when "section"
      // is missing or not a string, and the result has to equal a configured heading exactly.
      kind = section && section->is_string() ? section->get<std::string>()
                                             : detail::string_member(op, "type");
      if (std::find(preset_.sections.begin(), preset_.sections.end(), kind) ==
          preset_.sections.end())
        return reject("unknown summary heading");
    } else {
      kind = detail::string_member(op, "type");
      // Without preset sections an unknown type is not an error: the point is kept as "key_point".
      if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) kind = "key_point";
    }

    // Counts the string ids in the op, found or not; comparing it with evidence.size() below
    // reveals ids that are not in known_.
    std::size_t cited = 0;
    std::vector<zc_core::Evidence> evidence;
    std::string source;
    for (const Value& id : detail::array_member(op, "evidence")) {
      if (!id.is_string()) continue;
      ++cited;
      const auto it = known_.find(id.get_ref<const std::string&>());
      if (it == known_.end()) continue;
      const auto& event = *it->second;
      evidence.push_back({event.id, event.start_ms, event.end_ms});
      // The space keeps numbers of neighbouring segments apart: "20" and "24" must not read as
      // "2024".
      if (!source.empty()) source += ' ';
      source += event.text;
    }

    if (text.empty()) return reject("empty text");
    // One unknown id rejects the whole op: three cited and two found is a rejection, and so is
    // citing nothing.
    if (cited == 0 || evidence.size() != cited) return reject("unknown evidence for: " + text);
    // Only the cited segments count as the source, so a figure said elsewhere in the recording
    // does not support the point.
    if (const auto number = numbers::check(text, source))
      return reject("number " + *number + " not in evidence: " + text);
    if (kind == "quote" && detail::word_count(text) > kMaxQuoteWords)
      return reject("quote too long");

    Insight next;
    if (const Insight* existing = current(key)) {
      // Same text and kind produce no revision, even when the op cites other evidence.
      if (existing->text == text && existing->kind == kind) return;
      // Keeps the state, so a confirmed point stays confirmed when its text changes.
      next = detail::next_revision(*existing, existing->state);
    } else {
      next.id = zc_core::new_id();
      next.session_id = recording_id_;
      next.key = key;
      // A key used before continues its numbering although the point gets a new id: retracted at
      // revision 4, it returns at 5.
      next.revision = previous_revision(key) + 1;
      next.state = "tentative";
      next.created_at = zc_core::now_iso();
    }
    next.kind = std::move(kind);
    next.text = text;
    next.evidence = std::move(evidence);
    produce(std::move(next));
  }

  void set_state(const std::string& op, const std::string& key, std::string_view state) {
    const Insight* point = current(key);
    if (!point) return reject(op + " of unknown key " + key);
    // Repeating a confirm must not add a revision that changes nothing.
    if (point->state == state) return;
    produce(detail::next_revision(*point, std::string(state)));
  }

  // The highest revision the key had so far: in this answer, in the store, or 0.
  std::int64_t previous_revision(const std::string& key) const {
    std::int64_t revision = 0;
    if (const auto it = points_.find(key); it != points_.end()) revision = it->second.revision;
    if (const auto it = stored_.find(key); it != stored_.end())
      revision = std::max(revision, it->second);
    return revision;
  }

  void produce(Insight next) {
    // The copy comes before the move, which leaves `next` empty. A key changed twice in one answer
    // appears twice in `insights`, in revision order.
    points_.insert_or_assign(next.key, next);
    out_.insights.push_back(std::move(next));
  }
  void reject(std::string message) { out_.rejected.push_back(std::move(message)); }

  const std::string& recording_id_;
  const EventIndex& known_;
  const zc_core::config::LiveSummary& preset_;
  std::string_view prefix_;
  const StoredRevisions& stored_;
  std::unordered_map<std::string, Insight> points_;
  ReduceOutcome out_;
};

}  // namespace

ReduceOutcome apply_ops_for_profile(const std::string& recording_id, const Value& answer,
                                    const EventIndex& known, const std::vector<Insight>& current,
                                    const zc_core::config::LiveSummary& preset,
                                    std::string_view prefix, const StoredRevisions& stored) {
  OpApplier applier(recording_id, known, current, preset, prefix, stored);
  const Value& ops = detail::array_member(answer, "ops");
  const std::size_t n = std::min(ops.size(), kMaxOps);
  // One applier runs the ops in answer order, so an upsert of "a" followed by a confirm of "a"
  // works within the same answer.
  for (std::size_t i = 0; i < n; ++i) applier.apply(ops[i]);
  return applier.take();
}

}  // namespace zc_insight
