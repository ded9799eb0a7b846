/*
 * Scalar cosine and in-place scaling to unit length for float spans, with sums taken in element
 * order.
 */
#include "zc_speaker/similarity.hpp"

#include <cmath>
#include <cstddef>

#include "row_dots.hpp"

namespace zc_speaker {

float cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return detail::cosine_of_sums(dot, na, nb);
}

void normalize(std::span<float> v) {
  const float s = detail::sum_of_squares(v);
  // Written as a negation so that a NaN sum also returns here, leaving v unchanged, as for all
  // zeros.
  if (!(s > 0.0f)) return;
  const float length = std::sqrt(s);
  for (float& x : v) x /= length;
}

}  // namespace zc_speaker
