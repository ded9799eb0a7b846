#pragma once
// A stand-in model file for the update benchmarks: `size` bytes that do not compress, the same in
// every run, with their SHA-256.
#include <cstdint>
#include <string>

#include "zc_speaker/sha256.hpp"

struct ModelBytes {
  std::string bytes;
  std::string sha256;
};

inline ModelBytes make_model_bytes(std::size_t size) {
  ModelBytes out{std::string(size, '\0'), {}};
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : out.bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  zc_speaker::model::Sha256 sha;
  sha.update(out.bytes);
  out.sha256 = sha.hex_digest();
  return out;
}
