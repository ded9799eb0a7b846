// merge_all with cached pair similarities. Scanning every pair after every merge, as the rule
// reads, is cubic in the number of clusters; here each pair's similarity is computed once, a
// merge recomputes only the kept cluster's pairs, and each cluster remembers its best partner, so
// the merges (and their order) are the same at quadratic cost.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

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

bool links_compatible(const Cluster& a, const Cluster& b) {
  if (!a.profile_id && !b.profile_id) return true;
  if (a.profile_id && b.profile_id) return *a.profile_id == *b.profile_id;
  return a.profile_id ? !b.user_set : !a.user_set;
}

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
        alive_(n_, true),
        unit_(n_),
        unit_norm_(n_),
        pairs_(n_ * (n_ - 1) / 2, kNotQualifying),
        best_(n_, kNone) {
    for (std::size_t j = 0; j < n_; ++j) refresh_unit(j);
    for (std::size_t j = 0; j < n_; ++j) compute_pairs(j, j + 1);
    for (std::size_t j = 0; j < n_; ++j) rescan(j);
  }

  std::vector<MergePair> run() {
    std::vector<MergePair> merges;
    while (true) {
      std::size_t j = kNone;
      for (std::size_t r = 0; r < n_; ++r) {
        if (!alive_[r] || best_[r] == kNone) continue;
        if (j == kNone || total_less(at(j, best_[j]), at(r, best_[r]))) j = r;
      }
      if (j == kNone) break;
      const std::size_t k = best_[j];
      const bool j_goes = clusters_[j].speech_ms < clusters_[k].speech_ms;
      const std::size_t gone = j_goes ? j : k;
      const std::size_t kept = j_goes ? k : j;
      absorb(clusters_[kept], clusters_[gone]);
      merges.push_back({clusters_[kept].idx, clusters_[gone].idx});
      alive_[gone] = false;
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

  void refresh_unit(std::size_t j) {
    unit_[j] = clusters_[j].centroid();
    unit_norm_[j] = detail::sum_of_squares(unit_[j]);
  }

  float qualify(std::size_t a, std::size_t b, float s) const {
    return s >= t_.merge && links_compatible(clusters_[a], clusters_[b]) ? s : kNotQualifying;
  }

  // The pairs (j, k) for the living k >= from (k > j), from the normalised sums.
  void compute_pairs(std::size_t j, std::size_t from) {
    std::vector<const float*> rows;
    std::vector<std::size_t> ks;
    for (std::size_t k = from; k < n_; ++k) {
      if (!alive_[k] || k == j) continue;
      if (clusters_[k].model != clusters_[j].model) {
        set(j, k, kNotQualifying);
      } else if (unit_[k].size() != unit_[j].size() || unit_[j].empty()) {
        set(j, k, qualify(j, k, 0.0f));  // the cosine of vectors of different lengths is 0
      } else {
        rows.push_back(unit_[k].data());
        ks.push_back(k);
      }
    }
    std::vector<float> dots(rows.size());
    detail::row_dots(unit_[j].data(), rows, unit_[j].size(), dots.data(), nullptr);
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const float s = detail::cosine_of_sums(dots[i], unit_norm_[j], unit_norm_[ks[i]]);
      set(j, ks[i], qualify(j, ks[i], s));
    }
  }

  void set(std::size_t a, std::size_t b, float s) { (a < b ? at(a, b) : at(b, a)) = s; }

  // Best partner k > j: the highest qualifying similarity, the first k on ties.
  void rescan(std::size_t j) {
    best_[j] = kNone;
    for (std::size_t k = j + 1; k < n_; ++k) {
      if (!alive_[k] || std::isnan(at(j, k))) continue;
      if (best_[j] == kNone || total_less(at(j, best_[j]), at(j, k))) best_[j] = k;
    }
  }

  void after_merge(std::size_t kept, std::size_t gone) {
    std::vector<float> old(kept);
    for (std::size_t x = 0; x < kept; ++x) old[x] = alive_[x] ? at(x, kept) : kNotQualifying;
    refresh_unit(kept);
    compute_pairs(kept, 0);
    rescan(kept);
    for (std::size_t x = 0; x < n_; ++x) {
      if (!alive_[x] || x == kept) continue;
      if (best_[x] == gone) {
        rescan(x);
      } else if (x < kept) {
        update_towards_kept(x, kept, old[x]);
      }
    }
  }

  // Row x < kept after the pair (x, kept) changed from `old` to its new value.
  void update_towards_kept(std::size_t x, std::size_t kept, float old) {
    const float now = at(x, kept);
    if (best_[x] == kept) {
      // Still the best unless it fell; if it fell, another partner may lead now.
      if (std::isnan(now) || (!std::isnan(old) && total_less(now, old))) rescan(x);
      return;
    }
    if (std::isnan(now)) return;
    if (best_[x] == kNone) {
      best_[x] = kept;
      return;
    }
    const float lead = at(x, best_[x]);
    if (total_less(lead, now) || (total_key(lead) == total_key(now) && kept < best_[x])) {
      best_[x] = kept;
    }
  }

  std::vector<Cluster>& clusters_;
  const Thresholds& t_;
  const std::size_t n_;
  std::vector<bool> alive_;
  std::vector<std::vector<float>> unit_;  // normalised sums
  std::vector<float> unit_norm_;          // their in-order sums of squares
  std::vector<float> pairs_;              // upper triangle, row after row
  std::vector<std::size_t> best_;
};

}  // namespace

std::vector<MergePair> merge_all(std::vector<Cluster>& clusters, const Thresholds& thresholds) {
  if (clusters.size() < 2) return {};
  return PairCache(clusters, thresholds).run();
}

}  // namespace zc_speaker::cluster
