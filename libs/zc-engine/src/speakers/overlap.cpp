// The speaker of a stretch of time by the overlap of labelled turns.
#include <algorithm>
#include <map>

#include "zc_engine/speakers.hpp"

namespace zc_engine::speakers {

std::optional<std::int64_t> strongest_overlap(const std::vector<LabelledTurn>& turns,
                                              std::int64_t start_ms, std::int64_t end_ms) {
  std::map<std::int64_t, std::int64_t> totals;
  for (const auto& t : turns) {
    const std::int64_t overlap = std::min(end_ms, t.end_ms) - std::max(start_ms, t.start_ms);
    if (overlap > 0) totals[t.idx] += overlap;
  }
  if (totals.empty()) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranked(totals.begin(), totals.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() == 1) return ranked[0].first;
  // A clear lead only: the winner must exceed the runner-up by a third.
  if (3 * ranked[0].second > 4 * ranked[1].second) return ranked[0].first;
  return std::nullopt;
}

}  // namespace zc_engine::speakers
