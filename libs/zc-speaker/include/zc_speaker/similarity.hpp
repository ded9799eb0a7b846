#pragma once
// The two vector helpers every comparison of speaker embeddings uses. Pure functions; safe from
// any thread.
#include <span>

namespace zc_speaker {

// Cosine similarity in single precision, each sum taken in element order: dot / (sqrt(|a|^2) x
// sqrt(|b|^2)). 0 when the lengths differ, either vector is empty or either is all zero. The
// inputs need not be normalised.
float cosine(std::span<const float> a, std::span<const float> b);

// Scales `v` in place to unit length (sum of squares in element order); an all-zero or empty
// vector is left as it is.
void normalize(std::span<float> v);

}  // namespace zc_speaker
