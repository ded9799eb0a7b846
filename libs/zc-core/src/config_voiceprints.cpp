/*
 * Throws Error when a voiceprint duration, turn count or similarity value is out of range.
 */
#include "zc_core/config/voiceprints.hpp"
#include "zc_core/error.hpp"

namespace zc_core::config {

void VoiceprintConfig::validate() const {
  if (continue_ms < 0 || auto_min_turns < 1 || auto_min_speech_ms < 1)
    throw Error("Invalid voiceprints duration or turn count");
  // NaN fails both comparisons and is refused; 0 and 1 themselves pass.
  const auto unit = [](float x) { return x >= 0 && x <= 1; };
  if (!unit(sample_similarity) || !unit(match_margin))
    throw Error("voiceprints sample_similarity and match_margin must be in [0, 1]");
}

}  // namespace zc_core::config
