#pragma once
// The stored form of a speaker-embedding vector: n 32-bit floats as exactly 4n bytes, each element
// little-endian IEEE-754 binary32, with no header, length or padding (the dimension is the length
// divided by 4). Stateless functions, safe from any thread.
#include <cstddef>
#include <span>
#include <vector>

namespace zc_store::voices {

// The vector's bytes; an empty vector gives an empty BLOB.
std::vector<std::byte> to_blob(std::span<const float> vector);

// The floats of a stored BLOB; zero bytes read as an empty vector. A BLOB whose length is not a
// multiple of 4 is damaged and is refused with zc_core::Error rather than read in part.
std::vector<float> from_blob(std::span<const std::byte> blob);

}  // namespace zc_store::voices
