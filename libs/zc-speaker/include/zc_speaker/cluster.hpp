#pragma once
// The arithmetic that turns speaker embeddings into speakers: clusters of a recording that
// accumulate the embeddings of their turns, enrolled voices (profiles) holding sample embeddings,
// and the rules that assign a turn, link a cluster to a voice and merge clusters. Plain values and
// pure functions: nothing here stores, locks or shares; callers own the lists. All similarities
// are zc_speaker::cosine, maxima use a total order of floats (-0 below +0, NaN at the ends) and
// every threshold is inclusive.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zc_speaker::cluster {

// An enrolled voice as the matcher sees it: its sample embeddings for one embedding model.
struct Profile {
  std::string id;
  std::string name;
  std::vector<std::vector<float>> samples;

  // Mean of the (up to) three highest similarities between the samples and `embedding`, taken
  // in descending order; 0 for a profile without samples.
  float score(std::span<const float> embedding) const;
  // Sum of the samples as long as the first one (others are skipped), normalised; empty for a
  // profile without samples.
  std::vector<float> centroid() const;

  bool operator==(const Profile&) const = default;
};

// One speaker of a recording: the running sum of its turns' embeddings (never normalised), and
// its link to an enrolled voice.
struct Cluster {
  std::int64_t idx = 0;  // the speaker's number in the recording, from 1
  std::string model;     // embedding model of `sum`; clusters of different models never meet
  std::vector<float> sum;
  std::int64_t n = 0;          // turns assigned
  std::int64_t speech_ms = 0;  // their total duration
  std::optional<std::string> profile_id;
  std::optional<float> score;  // match score of the link
  bool user_set = false;       // the user chose the voice; automatic linking leaves it alone

  // A normalised copy of `sum`.
  std::vector<float> centroid() const;

  bool operator==(const Cluster&) const = default;
};

// Similarity thresholds, from the "voiceprints" settings.
struct Thresholds {
  float same_speaker = 0.5f;  // least similarity for a turn to join a cluster
  float merge = 0.62f;        // least similarity for two clusters to merge
  float named = 0.6f;         // least profile score for a link
  float suggest = 0.45f;      // least score for a suggested voice (used by callers)
};

// The best-scoring profile; `profile` points into the list it was chosen from.
struct Match {
  const Profile* profile = nullptr;
  float score = 0.0f;
};

// The profile with the highest Profile::score against `embedding` (the later one on equal
// scores), with its score; nothing for an empty list. No threshold is applied.
std::optional<Match> best(std::span<const Profile> profiles, std::span<const float> embedding);

// Profile::score of every profile against `embedding`, in list order, from the same single pass
// as best() (the same floats as calling score() on each).
std::vector<float> scores(std::span<const Profile> profiles, std::span<const float> embedding);

// scores() of each embedding, every one in the same floats, with the samples read once per block
// of embeddings instead of once per embedding: element e * profiles.size() + p is
// scores(profiles, embeddings[e])[p].
std::vector<float> scores_each(std::span<const Profile> profiles,
                               std::span<const std::vector<float>> embeddings);

// best() of each embedding, from scores_each.
std::vector<std::optional<Match>> best_each(std::span<const Profile> profiles,
                                            std::span<const std::vector<float>> embeddings);

struct Assignment {
  std::size_t position = 0;  // of the cluster in the list
  bool created = false;
};

// Adds one turn: it joins the most similar cluster of `model` (the later one on ties) when the
// similarity reaches thresholds.same_speaker, else a new cluster is appended whose idx is one
// above the highest idx in the list (of any model), or 1.
Assignment assign(std::vector<Cluster>& clusters, std::string_view model,
                  std::span<const float> embedding, std::int64_t duration_ms,
                  const Thresholds& thresholds);

// Links the cluster to the best profile for its centroid when that scores at least
// thresholds.named, else removes its link; a user_set cluster is left alone. Returns whether the
// linked profile id changed.
bool relink(Cluster& cluster, std::span<const Profile> profiles, const Thresholds& thresholds);

// relink() of each cluster, the scores of all of them from one pass over the samples (best_each).
// Returns, per cluster, whether its linked profile id changed.
std::vector<bool> relink_each(std::span<Cluster* const> clusters,
                              std::span<const Profile> profiles, const Thresholds& thresholds);

struct MergePair {
  std::int64_t kept = 0;      // idx of the cluster that stays
  std::int64_t absorbed = 0;  // idx of the cluster folded into it and removed from the list

  bool operator==(const MergePair&) const = default;
};

// Merges, one pair at a time, the most similar pair of clusters of the same model with
// compatible links whose normalised sums reach thresholds.merge (the first pair in list order on
// ties), until no pair qualifies. The cluster with less speech (the later one when equal) is
// absorbed. Links are compatible unless they name different profiles or a user_set cluster
// without a link meets a linked one. Returns the merges in order.
std::vector<MergePair> merge_all(std::vector<Cluster>& clusters, const Thresholds& thresholds);

}  // namespace zc_speaker::cluster
