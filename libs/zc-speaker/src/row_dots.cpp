/*
 * Computes dot products of queries against many rows, and on request the rows' sums of squares,
 * eight rows at a time. Each block of eight rows by eight elements is transposed, so that one
 * vector holds the same element of eight rows, and is then multiplied by a single query element;
 * lane l thus sums row l alone. row_dots does this for one query through eight_rows, while
 * rows_dots_many repeats the arithmetic inline for up to 64 queries per pass over the rows. Groups
 * short of eight are padded, and the padding lanes are not copied out.
 */
#include "row_dots.hpp"

#include <algorithm>
#include <cstring>

namespace zc_speaker::detail {
namespace {

constexpr std::size_t kLanes = 8;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
typedef int LaneIndex __attribute__((vector_size(kLanes * sizeof(int))));

// Transposes an 8 x 8 block in place: afterwards r[j][l] holds what r[l][j] held.
[[gnu::always_inline]] inline void transpose(Lanes* r) {
  // Shuffle indexes 0 to 7 pick from the first operand, 8 to 15 from the second. Writing lj for
  // r[l][j], t[0] becomes 00 10 01 11 04 14 05 15.
  Lanes t[8];
#pragma GCC unroll 4
  for (int k = 0; k < 8; k += 2) {
    t[k] = __builtin_shuffle(r[k], r[k + 1], LaneIndex{0, 8, 1, 9, 4, 12, 5, 13});
    t[k + 1] = __builtin_shuffle(r[k], r[k + 1], LaneIndex{2, 10, 3, 11, 6, 14, 7, 15});
  }
  // Joins pairs into fours: u[0] is 00 10 20 30 04 14 24 34, and u[4] holds the same columns of
  // rows 4 to 7.
  Lanes u[8];
#pragma GCC unroll 2
  for (int k = 0; k < 8; k += 4) {
    u[k] = __builtin_shuffle(t[k], t[k + 2], LaneIndex{0, 1, 8, 9, 4, 5, 12, 13});
    u[k + 1] = __builtin_shuffle(t[k], t[k + 2], LaneIndex{2, 3, 10, 11, 6, 7, 14, 15});
    u[k + 2] = __builtin_shuffle(t[k + 1], t[k + 3], LaneIndex{0, 1, 8, 9, 4, 5, 12, 13});
    u[k + 3] = __builtin_shuffle(t[k + 1], t[k + 3], LaneIndex{2, 3, 10, 11, 6, 7, 14, 15});
  }
#pragma GCC unroll 4
  // Joins matching halves: r[0] ends as 00 10 20 30 40 50 60 70, and r[4] as 04 14 up to 74.
  for (int k = 0; k < 4; ++k) {
    r[k] = __builtin_shuffle(u[k], u[k + 4], LaneIndex{0, 1, 2, 3, 8, 9, 10, 11});
    r[k + 4] = __builtin_shuffle(u[k], u[k + 4], LaneIndex{4, 5, 6, 7, 12, 13, 14, 15});
  }
}

// Eight rows (some may repeat `q` as padding) against q.
[[gnu::always_inline]] inline void eight_rows(const float* q, const float* const* rows,
                                              std::size_t d, bool with_norms, Lanes& dot,
                                              Lanes& norm) {
  dot = Lanes{};
  norm = Lanes{};
  std::size_t i = 0;
  for (; i + kLanes <= d; i += kLanes) {
    Lanes r[kLanes];
#pragma GCC unroll 8
    // memcpy because a row need not be aligned for Lanes, which a direct load through a Lanes
    // pointer would assume.
    for (std::size_t l = 0; l < kLanes; ++l) std::memcpy(&r[l], rows[l] + i, sizeof(Lanes));
    transpose(r);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kLanes; ++j) {
      // The steps over j must stay in ascending order, since float addition rounds differently
      // when regrouped.
      dot += q[i + j] * r[j];
      if (with_norms) norm += r[j] * r[j];
    }
  }
  // The last d % 8 elements, gathered one by one: with d = 19 the blocks cover 0 to 15 and this
  // loop 16 to 18.
  for (; i < d; ++i) {
    Lanes r;
    for (std::size_t l = 0; l < kLanes; ++l) r[l] = rows[l][i];
    dot += q[i] * r;
    if (with_norms) norm += r * r;
  }
}

}  // namespace

#if defined(__x86_64__)
// Adding fma to this list would let the compiler fuse the multiply and add, which rounds once
// instead of twice and can change result bits.
[[gnu::target_clones("avx2", "default")]]
#endif
void row_dots(const float* q, std::span<const float* const> rows, std::size_t d, float* dots,
              float* norms) {
  const bool with_norms = norms != nullptr;
  for (std::size_t start = 0; start < rows.size(); start += kLanes) {
    const std::size_t n = rows.size() - start < kLanes ? rows.size() - start : kLanes;
    const float* group[kLanes];
    // q is a handy filler because it has d readable elements. With 10 rows the second group has n
    // = 2 and six lanes of padding.
    for (std::size_t l = 0; l < kLanes; ++l) group[l] = l < n ? rows[start + l] : q;
    Lanes dot, norm;
    eight_rows(q, group, d, with_norms, dot, norm);
    for (std::size_t l = 0; l < n; ++l) {
      dots[start + l] = dot[l];
      if (with_norms) norms[start + l] = norm[l];
    }
  }
}

#if defined(__x86_64__)
[[gnu::target_clones("avx2", "default")]]
#endif
void rows_dots_many(std::span<const float* const> queries, std::span<const float* const> rows,
                    std::size_t d, float* dots, float* norms) {
  // Each group of eight rows is transposed once per stretch of eight elements and then meets
  // every query, so the rows stream through the cache once per call instead of once per query.
  // The per-query sums grow in element order exactly as in eight_rows.
  constexpr std::size_t kQueries = 64;
  Lanes acc[kQueries];
  const std::size_t nq = queries.size();
  for (std::size_t first_q = 0; first_q < nq; first_q += kQueries) {
    const std::size_t qn = std::min(kQueries, nq - first_q);
    const float* const* qs = queries.data() + first_q;
    // The norms depend on the rows alone, so only the first batch of queries computes them. They
    // are written only if there is at least one query.
    const bool with_norms = norms != nullptr && first_q == 0;
    for (std::size_t start = 0; start < rows.size(); start += kLanes) {
      const std::size_t n = std::min(kLanes, rows.size() - start);
      const float* group[kLanes];
      // rows[start] exists whenever this loop runs, so it can fill the missing lanes.
      for (std::size_t l = 0; l < kLanes; ++l) group[l] = l < n ? rows[start + l] : rows[start];
      for (std::size_t k = 0; k < qn; ++k) acc[k] = Lanes{};
      Lanes norm{};
      std::size_t i = 0;
      for (; i + kLanes <= d; i += kLanes) {
        Lanes r[kLanes];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < kLanes; ++l) std::memcpy(&r[l], group[l] + i, sizeof(Lanes));
        transpose(r);
        if (with_norms) {
#pragma GCC unroll 8
          for (std::size_t j = 0; j < kLanes; ++j) norm += r[j] * r[j];
        }
        // Four queries side by side: their sums are independent chains the core can overlap.
        std::size_t k = 0;
        for (; k + 4 <= qn; k += 4) {
          const float *q0 = qs[k] + i, *q1 = qs[k + 1] + i, *q2 = qs[k + 2] + i,
                      *q3 = qs[k + 3] + i;
          Lanes a0 = acc[k], a1 = acc[k + 1], a2 = acc[k + 2], a3 = acc[k + 3];
#pragma GCC unroll 8
          for (std::size_t j = 0; j < kLanes; ++j) {
            a0 += q0[j] * r[j];
            a1 += q1[j] * r[j];
            a2 += q2[j] * r[j];
            a3 += q3[j] * r[j];
          }
          // The sums go back to acc so that the next stretch of elements continues the same
          // chains.
          acc[k] = a0;
          acc[k + 1] = a1;
          acc[k + 2] = a2;
          acc[k + 3] = a3;
        }
        for (; k < qn; ++k) {
          const float* q = qs[k] + i;
          Lanes a = acc[k];
#pragma GCC unroll 8
          for (std::size_t j = 0; j < kLanes; ++j) a += q[j] * r[j];
          acc[k] = a;
        }
      }
      for (; i < d; ++i) {
        Lanes r;
        for (std::size_t l = 0; l < kLanes; ++l) r[l] = group[l][i];
        if (with_norms) norm += r * r;
        for (std::size_t k = 0; k < qn; ++k) acc[k] += qs[k][i] * r;
      }
      for (std::size_t k = 0; k < qn; ++k) {
        // One line of rows.size() results per query: with 10 rows, query 65 (first_q = 64, k = 1)
        // and the group at start = 8 write from index 65 * 10 + 8 = 658.
        float* out = dots + (first_q + k) * rows.size() + start;
        for (std::size_t l = 0; l < n; ++l) out[l] = acc[k][l];
      }
      if (with_norms) {
        for (std::size_t l = 0; l < n; ++l) norms[start + l] = norm[l];
      }
    }
  }
}

// Adds in the same order as one lane of the norms above.
float sum_of_squares(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

}  // namespace zc_speaker::detail
