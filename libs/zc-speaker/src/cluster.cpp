/*
 * Turns embeddings into decisions in steps: dot products become cosine similarities, the
 * similarities of a profile's samples become one score, and the highest score picks a profile.
 * Single embeddings go through similarities() and batches through scores_each(); both paths share
 * top_three_mean() and best_of(), so they rank alike. assign() skips the profile step and compares
 * a turn directly with cluster sums. State lives in the caller's lists: assign() and link_to()
 * modify clusters, and a Match points into the profiles it was given, so that list must outlive
 * it.
 */
#include "zc_speaker/cluster.hpp"

#include <algorithm>

#include "row_dots.hpp"
#include "total_order.hpp"
#include "zc_speaker/similarity.hpp"

namespace zc_speaker::cluster {
namespace {

using detail::total_less;

// cosine(row, e) for `count` rows that `each_row` hands to its callback in order, bit-identical
// to zc_speaker::cosine: the rows as long as e go through the lanes together, in blocks that need
// no allocation, and the others score 0.
template <class EachRow>
void similarities(std::span<const float> e, std::size_t count, EachRow each_row,
                  std::vector<float>& out) {
  // The zeros are already the answer for an empty embedding. `count` must equal the number of rows
  // each_row delivers, because flush writes into `out` without checking bounds.
  out.assign(count, 0.0f);
  if (e.empty() || count == 0) return;
  constexpr std::size_t kBlock = 256;
  const float* rows[kBlock];
  bool other_length[kBlock];
  float norms[kBlock];
  std::size_t first = 0, n = 0;
  const float ne = detail::sum_of_squares(e);
  // Dot products are written straight into their final places in `out` and then turned into
  // cosines there. 600 rows take three flushes of 256, 256 and 88.
  const auto flush = [&] {
    float* dots = out.data() + first;
    detail::row_dots(e.data(), std::span(rows, n), e.size(), dots, norms);
    for (std::size_t i = 0; i < n; ++i) {
      dots[i] = other_length[i] ? 0.0f : detail::cosine_of_sums(dots[i], norms[i], ne);
    }
    first += n;
    n = 0;
  };
  each_row([&](std::span<const float> row) {
    other_length[n] = row.size() != e.size();
    // A row of another length is replaced by the embedding itself, so that reading e.size() floats
    // stays in bounds; flush then overwrites its result with 0.
    rows[n] = other_length[n] ? e.data() : row.data();
    if (++n == kBlock) flush();
  });
  if (n > 0) flush();
}

template <class Rows>
void similarities(std::span<const float> e, const Rows& rows, std::vector<float>& out) {
  similarities(
      e, rows.size(),
      [&rows](auto&& add) {
        for (const auto& row : rows) add(row);
      },
      out);
}

// The mean of the three highest similarities (by the total order), added from the highest down.
float top_three_mean(std::span<float> sims) {
  if (sims.empty()) return 0.0f;
  float top[3];
  std::size_t k = 0;
  // Keeps top[0..k) in descending order by insertion. For 0.2, 0.9, 0.5, 0.7 the first three give
  // 0.9, 0.5, 0.2; then 0.7 replaces 0.2 and moves up past 0.5, leaving 0.9, 0.7, 0.5 and a mean
  // of 0.7.
  for (const float x : sims) {
    if (k == 3 && !total_less(top[2], x)) continue;
    // Opens a new slot until three are filled, after which the smallest value is overwritten.
    std::size_t at = k < 3 ? k++ : 2;
    while (at > 0 && total_less(top[at - 1], x)) {
      top[at] = top[at - 1];
      --at;
    }
    top[at] = x;
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < k; ++i) sum += top[i];
  return sum / static_cast<float>(k);
}

void add_into(std::vector<float>& sum, std::span<const float> v) {
  // Never grows `sum` and never reads past either vector. This matters in assign(): with a
  // threshold of 0 or less, a turn can join a cluster whose sum has another length.
  const std::size_t n = std::min(sum.size(), v.size());
  for (std::size_t i = 0; i < n; ++i) sum[i] += v[i];
}

}  // namespace

float Profile::score(std::span<const float> embedding) const {
  std::vector<float> sims;
  similarities(embedding, samples, sims);
  return top_three_mean(sims);
}

std::vector<float> Profile::centroid() const {
  if (samples.empty()) return {};
  std::vector<float> sum(samples.front().size(), 0.0f);
  for (const auto& s : samples) {
    if (s.size() == sum.size()) add_into(sum, s);
  }
  normalize(sum);
  return sum;
}

std::vector<float> Cluster::centroid() const {
  std::vector<float> c = sum;
  normalize(c);
  return c;
}

std::vector<float> scores(std::span<const Profile> profiles, std::span<const float> embedding) {
  // Every sample of every profile in one pass through the lanes.
  std::size_t count = 0;
  for (const auto& p : profiles) count += p.samples.size();
  std::vector<float> sims;
  similarities(
      embedding, count,
      [&profiles](auto&& add) {
        for (const auto& p : profiles) {
          for (const auto& sample : p.samples) add(sample);
        }
      },
      sims);
  std::vector<float> out;
  out.reserve(profiles.size());
  // Cuts the flat similarities back into profiles, in the order they were added. Profiles with 2,
  // 0 and 3 samples own [0, 2), [2, 2) and [2, 5), and the empty slice scores 0.
  std::size_t at = 0;
  for (const auto& p : profiles) {
    out.push_back(top_three_mean(std::span<float>(sims).subspan(at, p.samples.size())));
    at += p.samples.size();
  }
  return out;
}

std::vector<float> scores_each(std::span<const Profile> profiles,
                               std::span<const std::vector<float>> embeddings) {
  std::vector<float> out(embeddings.size() * profiles.size(), 0.0f);
  if (embeddings.empty()) return out;
  // Embeddings of one length at a time (normally all of them); samples of another length score
  // 0 and stand in as a row of zeros, so nothing is read past a sample's end.
  std::vector<std::size_t> order(embeddings.size());
  // Sorts indices, not embeddings: equal lengths become neighbours while each result is still
  // stored under the embedding's original position.
  for (std::size_t e = 0; e < order.size(); ++e) order[e] = e;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return embeddings[a].size() < embeddings[b].size();
  });
  std::vector<float> ne(embeddings.size());
  for (std::size_t e = 0; e < embeddings.size(); ++e) ne[e] = detail::sum_of_squares(embeddings[e]);

  // Profiles go through in chunks of about kRows samples that stay in the cache while every
  // embedding meets them, kQueries embeddings at a time; buffers are allocated once per call.
  constexpr std::size_t kRows = 256, kQueries = 64;
  std::vector<const float*> rows, queries;
  std::vector<char> other_length;
  std::vector<float> norms, dots, zeros;
  for (std::size_t g = 0; g < order.size();) {
    const std::size_t d = embeddings[order[g]].size();
    std::size_t g_end = g;
    while (g_end < order.size() && embeddings[order[g_end]].size() == d) ++g_end;
    if (d == 0) {  // an empty embedding scores 0 everywhere
      g = g_end;
      continue;
    }
    zeros.assign(d, 0.0f);
    for (std::size_t p0 = 0; p0 < profiles.size();) {
      std::size_t p1 = p0;
      rows.clear();
      other_length.clear();
      // A profile is never split between chunks, because its top three need all its samples at
      // once. With 200, 50 and 10 samples the first two share a chunk and the third starts the
      // next. The p1 == p0 case lets a profile of more than kRows samples through alone and keeps
      // the loop advancing.
      while (p1 < profiles.size() && (p1 == p0 || rows.size() + profiles[p1].samples.size() <= kRows)) {
        for (const auto& sample : profiles[p1].samples) {
          other_length.push_back(sample.size() != d);
          rows.push_back(other_length.back() ? zeros.data() : sample.data());
        }
        ++p1;
      }
      // Filled only by the first batch of queries (q0 == g) and reused by the later ones, since
      // the rows stay the same throughout the chunk.
      norms.resize(rows.size());
      for (std::size_t q0 = g; q0 < g_end; q0 += kQueries) {
        const std::size_t qn = std::min(kQueries, g_end - q0);
        queries.clear();
        for (std::size_t k = 0; k < qn; ++k) queries.push_back(embeddings[order[q0 + k]].data());
        dots.resize(qn * rows.size());
        // A chunk may hold only profiles without samples; the loops below then still store their
        // score of 0.
        if (!rows.empty())
          detail::rows_dots_many(queries, rows, d, dots.data(), q0 == g ? norms.data() : nullptr);
        for (std::size_t k = 0; k < qn; ++k) {
          const std::size_t e = order[q0 + k];
          float* sims = dots.data() + k * rows.size();
          for (std::size_t i = 0; i < rows.size(); ++i)
            sims[i] = other_length[i] ? 0.0f : detail::cosine_of_sums(sims[i], norms[i], ne[e]);
          std::size_t at = 0;
          for (std::size_t p = p0; p < p1; ++p) {
            const std::size_t m = profiles[p].samples.size();
            out[e * profiles.size() + p] = top_three_mean(std::span<float>(sims + at, m));
            at += m;
          }
        }
      }
      p0 = p1;
    }
    g = g_end;
  }
  return out;
}

namespace {

// The profile of the highest score, the later one on equal scores.
std::optional<Match> best_of(std::span<const Profile> profiles, const float* all) {
  if (profiles.empty()) return std::nullopt;
  Match found;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // The null check accepts the first profile whatever its score, even a negative one. After
    // that, "not less" instead of "greater" is what gives ties to the later profile.
    if (found.profile == nullptr || !total_less(all[i], found.score))
      found = Match{&profiles[i], all[i]};
  }
  return found;
}

}  // namespace

std::optional<Match> best(std::span<const Profile> profiles, std::span<const float> embedding) {
  if (profiles.empty()) return std::nullopt;
  return best_of(profiles, scores(profiles, embedding).data());
}

std::vector<std::optional<Match>> best_each(std::span<const Profile> profiles,
                                            std::span<const std::vector<float>> embeddings) {
  // One row of profiles.size() scores per embedding. Without profiles the rows are empty, and
  // best_of returns nothing before reading any.
  const std::vector<float> all = scores_each(profiles, embeddings);
  std::vector<std::optional<Match>> out;
  out.reserve(embeddings.size());
  for (std::size_t e = 0; e < embeddings.size(); ++e)
    out.push_back(best_of(profiles, all.data() + e * profiles.size()));
  return out;
}

Assignment assign(std::vector<Cluster>& clusters, std::string_view model,
                  std::span<const float> embedding, std::int64_t duration_ms,
                  const Thresholds& thresholds) {
  // Maps an index in `sims` back to a place in `clusters`, since only clusters of this model are
  // compared.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (clusters[i].model == model) positions.push_back(i);
  }
  std::vector<float> sims;
  similarities(
      embedding, positions.size(),
      [&](auto&& add) {
        for (std::size_t i : positions) add(clusters[i].sum);
      },
      sims);
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < sims.size(); ++i) {
    if (!chosen || !total_less(sims[i], sims[*chosen])) chosen = i;
  }
  // A NaN similarity fails this comparison, so such a turn starts a new cluster.
  if (chosen && sims[*chosen] >= thresholds.same_speaker) {
    Cluster& c = clusters[positions[*chosen]];
    // The sum can stay unnormalised because cosine ignores its scale.
    add_into(c.sum, embedding);
    c.n += 1;
    c.speech_ms += duration_ms;
    return {positions[*chosen], false};
  }

  Cluster fresh;
  fresh.idx = 1;
  if (!clusters.empty()) {
    const auto by_idx = [](const Cluster& a, const Cluster& b) { return a.idx < b.idx; };
    // Taken from the highest idx and not from the list size: with clusters 1 and 3 left, size + 1
    // would hand out 3 again.
    fresh.idx = std::max_element(clusters.begin(), clusters.end(), by_idx)->idx + 1;
  }
  fresh.model = std::string(model);
  fresh.sum.assign(embedding.begin(), embedding.end());
  fresh.n = 1;
  fresh.speech_ms = duration_ms;
  clusters.push_back(std::move(fresh));
  return {clusters.size() - 1, true};
}

namespace {

// Links the cluster to its best match when that scores at least thresholds.named.
bool link_to(Cluster& cluster, const std::optional<Match>& m, const Thresholds& thresholds) {
  // Both stay empty unless the match reaches the threshold, so a weak or absent match clears an
  // existing link.
  std::optional<std::string> id;
  std::optional<float> score;
  if (m && m->score >= thresholds.named) {
    id = m->profile->id;
    score = m->score;
  }
  // Compared before the move below empties `id`. Only the id counts: a new score for the same
  // profile is stored but reported as unchanged.
  const bool changed = id != cluster.profile_id;
  cluster.profile_id = std::move(id);
  cluster.score = score;
  return changed;
}

}  // namespace

bool relink(Cluster& cluster, std::span<const Profile> profiles, const Thresholds& thresholds) {
  if (cluster.user_set) return false;
  return link_to(cluster, best(profiles, cluster.centroid()), thresholds);
}

std::vector<bool> relink_each(std::span<Cluster* const> clusters,
                              std::span<const Profile> profiles, const Thresholds& thresholds) {
  std::vector<std::vector<float>> centroids;
  for (const Cluster* c : clusters)
    if (!c->user_set) centroids.push_back(c->centroid());
  const auto matches = best_each(profiles, centroids);
  std::vector<bool> changed(clusters.size());
  // `k` counts only clusters that are not user_set, using the same test as the loop that filled
  // `centroids`. If the second of three is user_set, the first takes matches[0], the third
  // matches[1], and the second stays false.
  for (std::size_t i = 0, k = 0; i < clusters.size(); ++i)
    if (!clusters[i]->user_set) changed[i] = link_to(*clusters[i], matches[k++], thresholds);
  return changed;
}

}  // namespace zc_speaker::cluster
