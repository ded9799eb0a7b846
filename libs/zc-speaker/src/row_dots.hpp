#pragma once
// In-order dot products of one vector against many rows, several rows at a time in SIMD lanes.
// Each lane adds its own row's products in element order, so every result is bit-identical to
// the plain loop `s += q[i] * row[i]`; only independent sums run side by side.
#include <cmath>
#include <cstddef>
#include <span>

namespace zc_speaker::detail {

// dots[r] = sum over i < d of q[i] * rows[r][i]; when `norms` is given, also
// norms[r] = sum over i < d of rows[r][i]^2. Every row has at least d elements.
void row_dots(const float* q, std::span<const float* const> rows, std::size_t d, float* dots,
              float* norms);

// The same sums for several queries from one read of the rows: dots[k * rows.size() + r] is
// row_dots' dots[r] for queries[k], bit for bit. Every row has at least d elements.
void rows_dots_many(std::span<const float* const> queries, std::span<const float* const> rows,
                    std::size_t d, float* dots, float* norms);

// Sum of squares of v in element order.
float sum_of_squares(std::span<const float> v);

// The cosine from its three in-order sums: 0 when either norm is 0.
inline float cosine_of_sums(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace zc_speaker::detail
