#pragma once
// Matching the speakers of one finished recording to enrolled voices, one voice per speaker.
#include <string>
#include <vector>

#include "zc_speaker/cluster.hpp"

namespace zc_engine::speakers {

// Links each cluster of `model` that is not user_set to the voice its centroid scores best, when that score
// reaches thresholds.named and beats the runner-up by `match_margin` (or the two voices sound
// alike: their centroids reach `named`). Voices of user_set clusters are taken; otherwise the
// higher score wins a contested voice (the earlier cluster on equal scores). Clusters left without
// a match lose any previous link and score. Clusters of other models keep their links, which count
// as taken.
void match_one_to_one(std::vector<zc_speaker::cluster::Cluster>& clusters, const std::string& model,
                      const std::vector<zc_speaker::cluster::Profile>& profiles,
                      const zc_speaker::cluster::Thresholds& thresholds, float match_margin);

}  // namespace zc_engine::speakers
