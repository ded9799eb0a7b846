#include "voice_matching.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "zc_speaker/similarity.hpp"

namespace zc_engine::speakers {

namespace {

struct Candidate {
  const zc_speaker::cluster::Profile* profile;
  std::size_t position;
  float score;
};

struct Scored {
  const zc_speaker::cluster::Profile* profile;
  float score;
};

}  // namespace

void match_one_to_one(std::vector<zc_speaker::cluster::Cluster>& clusters, const std::string& model,
                      const std::vector<zc_speaker::cluster::Profile>& profiles,
                      const zc_speaker::cluster::Thresholds& t, float match_margin) {
  std::set<std::string> taken;
  for (const auto& c : clusters)
    if ((c.user_set || c.model != model) && c.profile_id) taken.insert(*c.profile_id);

  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    auto& c = clusters[i];
    if (c.user_set || c.model != model) continue;
    c.profile_id.reset();
    c.score.reset();
    const auto centroid = c.centroid();
    std::vector<Scored> scored;
    for (const auto& p : profiles)
      if (!taken.contains(p.id)) scored.push_back({&p, p.score(centroid)});
    if (scored.empty()) continue;
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    const Scored& best = scored[0];
    if (scored.size() > 1) {
      const Scored& second = scored[1];
      const bool clear = best.score - second.score >= match_margin;
      const bool alike = zc_speaker::cosine(best.profile->centroid(), second.profile->centroid()) >=
                         t.named;
      if (!clear && !alike) continue;
    }
    if (best.score >= t.named) candidates.push_back({best.profile, i, best.score});
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  for (const auto& cand : candidates) {
    if (!taken.insert(cand.profile->id).second) continue;
    clusters[cand.position].profile_id = cand.profile->id;
    clusters[cand.position].score = cand.score;
  }
}

}  // namespace zc_engine::speakers
