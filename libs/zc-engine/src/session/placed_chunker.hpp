#pragma once
// A speech chunker fed with pieces of 16 kHz audio at their true stream positions, as an archive
// read segment by segment delivers them. One owner at a time, not thread-safe.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zc_core/config/vad.hpp"
#include "zc_vad/chunker.hpp"

namespace zc_engine::session {

// 16 kHz audio starting at a stream position (in samples).
struct AudioPiece {
  std::uint64_t at = 0;
  std::vector<float> samples;
};

// A chunker fed with pieces at their true positions: a hole before a piece becomes silence, a
// piece overlapping what was already pushed loses its head.
class PlacedChunker {
 public:
  explicit PlacedChunker(const zc_core::config::VadConfig& vad) : chunker_(vad, 0) {}

  std::vector<zc_vad::SpeechChunk> push(const AudioPiece& piece) {
    std::vector<zc_vad::SpeechChunk> out;
    auto take = [&](std::vector<zc_vad::SpeechChunk> chunks) {
      for (auto& c : chunks) out.push_back(std::move(c));
    };
    const std::vector<float> silence(kFillBlock, 0.0f);
    while (chunker_.position() < piece.at) {
      const auto n = std::min<std::uint64_t>(piece.at - chunker_.position(), kFillBlock);
      take(chunker_.push(std::span(silence).first(n)));
    }
    const std::uint64_t skip = std::min<std::uint64_t>(chunker_.position() - piece.at,
                                                       piece.samples.size());
    take(chunker_.push(std::span(piece.samples).subspan(skip)));
    return out;
  }
  std::optional<zc_vad::SpeechChunk> finish() { return chunker_.finish(); }

 private:
  // Silence pushed at once into a hole between pieces.
  static constexpr std::size_t kFillBlock = 16000;
  zc_vad::Chunker chunker_;
};

}  // namespace zc_engine::session
