/*
 * Links the clusters of one recording to enrolled voices so that no automatic match reuses a voice
 * already taken. The first overload scores the cluster centroids against the profiles and passes
 * the second one a score pointer per cluster. That one sets aside the voices held by clusters it
 * may not change, lets each remaining cluster propose its best free voice, and then grants the
 * proposals from the highest score down. Both overloads pick clusters with matched_by_model, which
 * keeps the score pointers in step with the clusters that read them.
 */
#include "voice_matching.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "zc_speaker/similarity.hpp"

namespace zc_engine::speakers {

namespace {

// One cluster's claim to a voice: profile indexes the profiles, position the clusters.
struct Candidate {
  std::size_t profile;
  std::size_t position;
  float score;
};

}  // namespace

bool matched_by_model(const zc_speaker::cluster::Cluster& c, const std::string& model) {
  return !c.user_set && c.model == model;
}

void match_one_to_one(std::vector<zc_speaker::cluster::Cluster>& clusters, const std::string& model,
                      const std::vector<zc_speaker::cluster::Profile>& profiles,
                      const zc_speaker::cluster::Thresholds& t, float match_margin) {
  std::vector<std::vector<float>> centroids;
  for (const auto& c : clusters)
    if (matched_by_model(c, model)) centroids.push_back(c.centroid());
  const auto all = zc_speaker::cluster::scores_each(profiles, centroids);
  std::vector<const float*> scores(clusters.size(), nullptr);
  // The scores lie in one flat block with a row per matched cluster, so k advances only on those.
  // With 4 profiles and the second of three clusters user_set, the pointers are row 0, null and
  // offset 4. They point into `all`, which must outlive the call below.
  for (std::size_t i = 0, k = 0; i < clusters.size(); ++i)
    if (matched_by_model(clusters[i], model)) scores[i] = all.data() + profiles.size() * k++;
  match_one_to_one(clusters, model, profiles, t, match_margin, scores);
}

void match_one_to_one(std::vector<zc_speaker::cluster::Cluster>& clusters, const std::string& model,
                      const std::vector<zc_speaker::cluster::Profile>& profiles,
                      const zc_speaker::cluster::Thresholds& t, float match_margin,
                      std::span<const float* const> cluster_scores) {
  std::set<std::string> taken;
  // Links that stay untouched reserve their voices before any cluster is matched.
  for (const auto& c : clusters)
    if ((c.user_set || c.model != model) && c.profile_id) taken.insert(*c.profile_id);
  std::vector<bool> open(profiles.size());
  for (std::size_t p = 0; p < profiles.size(); ++p) open[p] = !taken.contains(profiles[p].id);
  std::vector<std::optional<std::vector<float>>> centroids(profiles.size());
  // Centroids are computed on first use and kept, since only clusters with a runner-up need them.
  auto centroid_of = [&](std::size_t p) -> const std::vector<float>& {
    if (!centroids[p]) centroids[p] = profiles[p].centroid();
    return *centroids[p];
  };

  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    auto& c = clusters[i];
    if (!matched_by_model(c, model)) continue;
    c.profile_id.reset();
    c.score.reset();
    const float* scores = cluster_scores[i];
    // The best and the runner-up among the free voices; on equal scores the earlier one first.
    std::optional<std::size_t> best, second;
    for (std::size_t p = 0; p < profiles.size(); ++p) {
      if (!open[p]) continue;
      if (!best || scores[p] > scores[*best]) {
        // The old best becomes the runner-up before it is replaced. Scores 0.5, 0.7, 0.6 end with
        // 0.7 as best and 0.6 as second.
        second = best;
        best = p;
      } else if (!second || scores[p] > scores[*second]) {
        second = p;
      }
    }
    if (!best) continue;
    if (second) {
      // With a margin of 0.1, scores 0.80 and 0.65 are clear, while 0.80 and 0.75 need the two
      // voices to be alike. A single free voice has no runner-up and skips this test.
      const bool clear = scores[*best] - scores[*second] >= match_margin;
      // Two voices that sound alike may both fit; the better one is taken.
      const bool alike = zc_speaker::cosine(centroid_of(*best), centroid_of(*second)) >= t.named;
      if (!clear && !alike) continue;
    }
    if (scores[*best] >= t.named) candidates.push_back({*best, i, scores[*best]});
  }

  // Candidates were added in cluster order, and the stable sort keeps that order on equal scores.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  for (const auto& cand : candidates) {
    // A cluster whose voice has gone to a higher score stays unlinked; its runner-up is not tried.
    if (!taken.insert(profiles[cand.profile].id).second) continue;
    clusters[cand.position].profile_id = profiles[cand.profile].id;
    clusters[cand.position].score = cand.score;
  }
}

}  // namespace zc_engine::speakers
