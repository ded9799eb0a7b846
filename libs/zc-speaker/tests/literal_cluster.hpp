#pragma once
// The clustering rules written the plain way, pair after pair and sum after sum, as the oracle
// for the faster library versions: their results must be the same floats and the same merges.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "zc_speaker/cluster.hpp"
#include "zc_speaker/similarity.hpp"

namespace zc_speaker::literal {

using cluster::Cluster;
using cluster::MergePair;
using cluster::Profile;
using cluster::Thresholds;

inline bool total_less(float a, float b) {
  auto key = [](float x) {
    const auto i = std::bit_cast<std::int32_t>(x);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
  };
  return key(a) < key(b);
}

inline float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  for (std::size_t i = 0; i < a.size(); ++i) na += a[i] * a[i];
  for (std::size_t i = 0; i < b.size(); ++i) nb += b[i] * b[i];
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

inline std::vector<float> normalized(std::vector<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  if (s > 0.0f) {
    for (float& x : v) x = x / std::sqrt(s);
  }
  return v;
}

inline float score(const Profile& p, const std::vector<float>& e) {
  if (p.samples.empty()) return 0.0f;
  std::vector<float> sims;
  for (const auto& s : p.samples) sims.push_back(cosine(s, e));
  std::sort(sims.begin(), sims.end(), [](float a, float b) { return total_less(b, a); });
  const std::size_t k = std::min<std::size_t>(3, sims.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < k; ++i) sum += sims[i];
  return sum / static_cast<float>(k);
}

// Position of the best profile and its score.
inline std::optional<std::pair<std::size_t, float>> best(const std::vector<Profile>& profiles,
                                                         const std::vector<float>& e) {
  std::optional<std::pair<std::size_t, float>> found;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const float s = score(profiles[i], e);
    if (!found || !total_less(s, found->second)) found = {i, s};
  }
  return found;
}

inline bool compatible(const Cluster& a, const Cluster& b) {
  if (!a.profile_id && !b.profile_id) return true;
  if (a.profile_id && b.profile_id) return *a.profile_id == *b.profile_id;
  if (a.profile_id) return !b.user_set;
  return !a.user_set;
}

inline std::vector<MergePair> merge_all(std::vector<Cluster>& cs, const Thresholds& t) {
  std::vector<MergePair> out;
  while (true) {
    std::optional<std::pair<std::size_t, std::size_t>> pick;
    float pick_s = 0.0f;
    for (std::size_t j = 0; j < cs.size(); ++j) {
      for (std::size_t k = j + 1; k < cs.size(); ++k) {
        if (cs[j].model != cs[k].model || !compatible(cs[j], cs[k])) continue;
        const float s = cosine(normalized(cs[j].sum), normalized(cs[k].sum));
        if (!(s >= t.merge)) continue;
        if (!pick || total_less(pick_s, s)) {
          pick = {j, k};
          pick_s = s;
        }
      }
    }
    if (!pick) return out;
    auto [j, k] = *pick;
    const std::size_t gone = cs[j].speech_ms < cs[k].speech_ms ? j : k;
    const std::size_t kept = gone == j ? k : j;
    Cluster absorbed = cs[gone];
    Cluster& keep = cs[kept];
    for (std::size_t i = 0; i < std::min(keep.sum.size(), absorbed.sum.size()); ++i) {
      keep.sum[i] += absorbed.sum[i];
    }
    keep.n += absorbed.n;
    keep.speech_ms += absorbed.speech_ms;
    if (!keep.profile_id && !keep.user_set) {
      keep.user_set = absorbed.user_set;
      keep.profile_id = absorbed.profile_id;
      keep.score = absorbed.score;
    }
    out.push_back({keep.idx, absorbed.idx});
    cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(gone));
  }
}

}  // namespace zc_speaker::literal
