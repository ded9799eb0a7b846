// merge_all with cached pair similarities. Scanning every pair after every merge, as the rule
// reads, is cubic in the number of clusters; here each pair's similarity is computed once, a
// merge recomputes only the kept cluster's pairs, and each cluster remembers its best partner, so
// the merges (and their order) are the same at quadratic cost. The cache holds n(n-1)/2 floats.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>

#include "row_dots.hpp"
#include "total_order.hpp"
#include "zc_speaker/cluster.hpp"

namespace zc_speaker::cluster {
namespace {

using detail::total_key;
using detail::total_less;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Marks a pair that does not qualify (no qualifying similarity is NaN: NaN reaches no threshold).
constexpr float kNotQualifying = std::numeric_limits<float>::quiet_NaN();
constexpr int kNoProfile = -1;

void absorb(Cluster& kept, const Cluster& gone) {
  const std::size_t n = std::min(kept.sum.size(), gone.sum.size());
  for (std::size_t i = 0; i < n; ++i) kept.sum[i] += gone.sum[i];
  kept.n += gone.n;
  kept.speech_ms += gone.speech_ms;
  if (!kept.profile_id && !kept.user_set) {
    kept.user_set = gone.user_set;
    kept.profile_id = gone.profile_id;
    kept.score = gone.score;
  }
}

class PairCache {
 public:
  PairCache(std::vector<Cluster>& clusters, const Thresholds& t)
      : clusters_(clusters),
        t_(t),
        n_(clusters.size()),
        alive_(n_, 1),
        model_(n_),
        profile_(n_),
        unit_(n_),
        unit_norm_(n_),
        unit_root_(n_),
        pairs_(n_ * (n_ - 1) / 2, kNotQualifying),
        best_(n_, kNone),
        lead_(n_, kNotQualifying) {
    // Models and profiles as small numbers, so that pairs compare integers.
    std::map<std::string, int, std::less<>> models, profiles;
    for (std::size_t j = 0; j < n_; ++j) {
      model_[j] =
          models.try_emplace(clusters_[j].model, static_cast<int>(models.size())).first->second;
      profile_[j] = kNoProfile;
      if (clusters_[j].profile_id) {
        profile_[j] =
            profiles.try_emplace(*clusters_[j].profile_id, static_cast<int>(profiles.size()))
                .first->second;
      }
      refresh_unit(j);
    }
    for (std::size_t j = 0; j < n_; ++j) compute_pairs(j, j + 1);
    for (std::size_t j = 0; j < n_; ++j) rescan(j);
  }

  std::vector<MergePair> run() {
    std::vector<MergePair> merges;
    while (true) {
      std::size_t j = kNone;
      for (std::size_t r = 0; r < n_; ++r) {
        if (!alive_[r] || best_[r] == kNone) continue;
        if (j == kNone || total_less(lead_[j], lead_[r])) j = r;
      }
      if (j == kNone) break;
      const std::size_t k = best_[j];
      const bool j_goes = clusters_[j].speech_ms < clusters_[k].speech_ms;
      const std::size_t gone = j_goes ? j : k;
      const std::size_t kept = j_goes ? k : j;
      const bool takes_link = !clusters_[kept].profile_id && !clusters_[kept].user_set;
      absorb(clusters_[kept], clusters_[gone]);
      if (takes_link) profile_[kept] = profile_[gone];
      merges.push_back({clusters_[kept].idx, clusters_[gone].idx});
      alive_[gone] = 0;
      best_[gone] = kNone;
      after_merge(kept, gone);
    }
    std::vector<Cluster> left;
    left.reserve(n_ - merges.size());
    for (std::size_t i = 0; i < n_; ++i) {
      if (alive_[i]) left.push_back(std::move(clusters_[i]));
    }
    clusters_ = std::move(left);
    return merges;
  }

 private:
  // Similarity of j < k, or kNotQualifying.
  float& at(std::size_t j, std::size_t k) { return pairs_[j * (2 * n_ - j - 1) / 2 + (k - j - 1)]; }
  float& pair(std::size_t a, std::size_t b) { return a < b ? at(a, b) : at(b, a); }

  void refresh_unit(std::size_t j) {
    unit_[j] = clusters_[j].centroid();
    unit_norm_[j] = detail::sum_of_squares(unit_[j]);
    unit_root_[j] = std::sqrt(unit_norm_[j]);
  }

  // Neither two profiles nor a user's unlinked choice with a linked cluster.
  bool links_compatible(std::size_t a, std::size_t b) const {
    if (profile_[a] == kNoProfile && profile_[b] == kNoProfile) return true;
    if (profile_[a] != kNoProfile && profile_[b] != kNoProfile) return profile_[a] == profile_[b];
    return profile_[a] != kNoProfile ? !clusters_[b].user_set : !clusters_[a].user_set;
  }

  float qualify(std::size_t a, std::size_t b, float s) const {
    return s >= t_.merge && links_compatible(a, b) ? s : kNotQualifying;
  }

  // The pairs of j with the living k >= from (k != j), from the normalised sums; the same floats
  // as cosine() of the two normalised copies.
  void compute_pairs(std::size_t j, std::size_t from) {
    rows_.clear();
    ks_.clear();
    for (std::size_t k = from; k < n_; ++k) {
      if (!alive_[k] || k == j) continue;
      if (model_[k] != model_[j]) {
        pair(j, k) = kNotQualifying;
      } else if (unit_[k].size() != unit_[j].size() || unit_[j].empty()) {
        pair(j, k) = qualify(j, k, 0.0f);  // the cosine of vectors of different lengths is 0
      } else {
        rows_.push_back(unit_[k].data());
        ks_.push_back(k);
      }
    }
    dots_.resize(rows_.size());
    detail::row_dots(unit_[j].data(), rows_, unit_[j].size(), dots_.data(), nullptr);
    for (std::size_t i = 0; i < ks_.size(); ++i) {
      const std::size_t k = ks_[i];
      const bool zero = unit_norm_[j] == 0.0f || unit_norm_[k] == 0.0f;
      const float s = zero ? 0.0f : dots_[i] / (unit_root_[j] * unit_root_[k]);
      pair(j, k) = qualify(j, k, s);
    }
  }

  // Best partner k > j: the highest qualifying similarity, the first k on ties.
  void rescan(std::size_t j) {
    std::size_t best = kNone;
    if (j + 1 < n_) {
      const float* row = &at(j, j + 1);
      float lead = 0.0f;
      for (std::size_t i = 0; i < n_ - j - 1; ++i) {
        if (std::isnan(row[i]) || !alive_[j + 1 + i]) continue;
        if (best != kNone && !total_less(lead, row[i])) continue;
        best = j + 1 + i;
        lead = row[i];
      }
      lead_[j] = lead;
    }
    best_[j] = best;
  }

  void after_merge(std::size_t kept, std::size_t gone) {
    refresh_unit(kept);
    compute_pairs(kept, 0);
    rescan(kept);
    for (std::size_t x = 0; x < n_; ++x) {
      if (!alive_[x] || x == kept) continue;
      if (best_[x] == gone) {
        rescan(x);
      } else if (x < kept) {
        update_towards_kept(x, kept);
      }
    }
  }

  // Row x < kept after its pair with kept changed.
  void update_towards_kept(std::size_t x, std::size_t kept) {
    const float now = at(x, kept);
    if (best_[x] == kept) {
      // Still the best unless it fell; if it fell, another partner may lead now.
      if (std::isnan(now) || total_less(now, lead_[x])) {
        rescan(x);
      } else {
        lead_[x] = now;
      }
      return;
    }
    if (std::isnan(now)) return;
    if (best_[x] == kNone || total_less(lead_[x], now) ||
        (total_key(lead_[x]) == total_key(now) && kept < best_[x])) {
      best_[x] = kept;
      lead_[x] = now;
    }
  }

  std::vector<Cluster>& clusters_;
  const Thresholds& t_;
  const std::size_t n_;
  std::vector<char> alive_;
  std::vector<int> model_;    // per cluster: its model as a number
  std::vector<int> profile_;  // per cluster: its linked profile as a number, or kNoProfile
  std::vector<std::vector<float>> unit_;  // normalised sums
  std::vector<float> unit_norm_;          // their in-order sums of squares
  std::vector<float> unit_root_;          // and the square roots of those
  std::vector<float> pairs_;              // upper triangle, row after row
  std::vector<std::size_t> best_;         // per cluster: its best partner after it, or kNone
  std::vector<float> lead_;               // and their similarity
  // Scratch of compute_pairs, kept between calls.
  std::vector<const float*> rows_;
  std::vector<std::size_t> ks_;
  std::vector<float> dots_;
};

}  // namespace

std::vector<MergePair> merge_all(std::vector<Cluster>& clusters, const Thresholds& thresholds) {
  if (clusters.size() < 2) return {};
  return PairCache(clusters, thresholds).run();
}

}  // namespace zc_speaker::cluster
