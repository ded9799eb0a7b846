#pragma once
// Moving embedding vectors between float lists and statement columns without an intermediate byte
// copy (the loading of every voiceprint is a hot path).
#include <span>
#include <vector>

namespace zc_store {
class Statement;
}

namespace zc_store::voices {

// Binds the vector's stored form to parameter `index`; an empty vector binds a zero-length BLOB
// (not NULL, which the NOT NULL vector columns would refuse).
void bind_vector(Statement& st, int index, std::span<const float> vector);

// Reads column `col` of the current row as a vector; throws zc_core::Error for a damaged length.
std::vector<float> column_vector(const Statement& st, int col);

}  // namespace zc_store::voices
