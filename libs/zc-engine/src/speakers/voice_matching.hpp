#pragma once
// Matching the speakers of one finished recording to enrolled voices, one voice per speaker.
#include <span>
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

// The same with each cluster's profile scores computed already: scores[i] points to
// profiles.size() floats (zc_speaker::cluster::scores of cluster i's centroid) for every cluster
// this links; it is not read for the others.
void match_one_to_one(std::vector<zc_speaker::cluster::Cluster>& clusters, const std::string& model,
                      const std::vector<zc_speaker::cluster::Profile>& profiles,
                      const zc_speaker::cluster::Thresholds& thresholds, float match_margin,
                      std::span<const float* const> scores);

// Whether match_one_to_one links the cluster (its scores are read).
bool matched_by_model(const zc_speaker::cluster::Cluster& cluster, const std::string& model);

}  // namespace zc_engine::speakers
