#include "zc_speaker/cluster.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "literal_cluster.hpp"
#include "zc_speaker/similarity.hpp"

namespace zc_speaker::cluster {
namespace {

using Vec = std::vector<float>;

// A unit vector of two dimensions whose cosine with (1, 0) is c.
Vec at_cosine(float c) {
  return {c, std::sqrt(1.0f - c * c)};
}

Cluster make(std::int64_t idx, Vec sum, std::int64_t speech_ms = 1000, std::string model = "m") {
  Cluster c;
  c.idx = idx;
  c.model = std::move(model);
  c.sum = std::move(sum);
  c.n = 1;
  c.speech_ms = speech_ms;
  return c;
}

Cluster linked(Cluster c, std::string profile, float score, bool user_set = false) {
  c.profile_id = std::move(profile);
  c.score = score;
  c.user_set = user_set;
  return c;
}

std::uint32_t bits(float x) {
  return std::bit_cast<std::uint32_t>(x);
}

TEST(SpeakerSimilarity, CosineAndNormalizeEdges) {
  EXPECT_EQ(cosine(Vec{1, 2}, Vec{1, 2, 3}), 0.0f);
  EXPECT_EQ(cosine(Vec{}, Vec{}), 0.0f);
  EXPECT_EQ(cosine(Vec{0, 0}, Vec{0, 0}), 0.0f);
  EXPECT_EQ(cosine(Vec{0, 0}, Vec{1, 0}), 0.0f);
  EXPECT_NEAR(cosine(Vec{3, -4, 5}, Vec{3, -4, 5}), 1.0f, 1e-6f);
  EXPECT_NEAR(cosine(Vec{1, 0}, Vec{-2, 0}), -1.0f, 1e-6f);
  EXPECT_NEAR(cosine(Vec{1, 1}, Vec{5, 0}), std::sqrt(0.5f), 1e-6f);

  Vec zero{0, 0, 0};
  normalize(zero);
  EXPECT_EQ(zero, (Vec{0, 0, 0}));
  Vec v{3, 4};
  normalize(v);
  EXPECT_NEAR(v[0], 0.6f, 1e-7f);
  EXPECT_NEAR(v[1], 0.8f, 1e-7f);
}

TEST(ClusterProfile, ScoreIsTheMeanOfTheTopThree) {
  const Vec e{1, 0};
  const struct {
    std::vector<float> sims;
    float score;
  } cases[] = {
      {{}, 0.0f},
      {{0.9f, 0.5f}, 0.7f},
      {{0.1f, 0.9f, 0.7f, 0.8f}, 0.8f},
      {{0.6f}, 0.6f},
  };
  for (const auto& c : cases) {
    Profile p{"p", "P", {}};
    for (float s : c.sims) p.samples.push_back(at_cosine(s));
    EXPECT_NEAR(p.score(e), c.score, 1e-6f) << c.sims.size() << " samples";
  }
  // A sample of another length counts as similarity 0.
  Profile mixed{"p", "P", {at_cosine(0.9f), Vec{1, 0, 0}}};
  EXPECT_NEAR(mixed.score(e), 0.45f, 1e-6f);
}

TEST(ClusterProfile, CentroidSkipsSamplesOfAnotherLength) {
  EXPECT_TRUE((Profile{"p", "P", {}}.centroid().empty()));
  const Profile p{"p", "P", {{3, 0}, {1, 2, 3}, {0, 4}}};
  const Vec c = p.centroid();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NEAR(c[0], 0.6f, 1e-7f);
  EXPECT_NEAR(c[1], 0.8f, 1e-7f);
}

TEST(ClusterBest, HighestScoreLaterOnTies) {
  EXPECT_FALSE(best({}, Vec{1, 0}));
  const std::vector<Profile> profiles = {
      {"a", "A", {at_cosine(0.9f)}},
      {"b", "B", {at_cosine(0.3f)}},
      {"c", "C", {at_cosine(0.9f)}},
  };
  const auto m = best(profiles, Vec{1, 0});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->profile->id, "c");
  EXPECT_NEAR(m->score, 0.9f, 1e-6f);
}

TEST(ClusterAssign, CasesFromTheRules) {
  const Thresholds t;
  {  // An empty list gets idx 1.
    std::vector<Cluster> cs;
    const auto a = assign(cs, "m", Vec{1, 0}, 1500, t);
    EXPECT_EQ(a.position, 0u);
    EXPECT_TRUE(a.created);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0], ([] {
                Cluster c = make(1, {1, 0}, 1500);
                return c;
              }()));
  }
  {  // New idx is above every idx, whatever the model; other models are never joined.
    std::vector<Cluster> cs{make(1, {1, 0}, 1000, "other"), make(3, {1, 0}, 1000, "other")};
    const auto a = assign(cs, "m", Vec{1, 0}, 700, t);
    EXPECT_TRUE(a.created);
    EXPECT_EQ(cs[a.position].idx, 4);
  }
  {  // Exactly the threshold joins; sums add over the shorter length.
    std::vector<Cluster> cs{make(1, {1, 0, 5})};
    const Thresholds exact{cosine(Vec{1, 0, 5}, Vec{1, 2, 5}), 0.62f, 0.6f, 0.45f};
    const auto a = assign(cs, "m", Vec{1, 2, 5}, 250, exact);
    EXPECT_FALSE(a.created);
    EXPECT_EQ(cs[0].sum, (Vec{2, 2, 10}));
    EXPECT_EQ(cs[0].n, 2);
    EXPECT_EQ(cs[0].speech_ms, 1250);
  }
  {  // Just below opens a new cluster.
    std::vector<Cluster> cs{make(1, at_cosine(0.5f))};
    const Thresholds above{std::nextafter(cosine(at_cosine(0.5f), Vec{1, 0}), 1.0f), 0.62f, 0.6f,
                           0.45f};
    EXPECT_TRUE(assign(cs, "m", Vec{1, 0}, 100, above).created);
  }
  {  // Equal best similarity: the later cluster takes the turn.
    std::vector<Cluster> cs{make(1, {2, 0}), make(2, {4, 0}), make(5, {0, 1})};
    const auto a = assign(cs, "m", Vec{1, 0}, 100, t);
    EXPECT_EQ(a.position, 1u);
    EXPECT_FALSE(a.created);
  }
  {  // A NaN similarity never reaches the threshold.
    std::vector<Cluster> cs{make(1, {std::numeric_limits<float>::quiet_NaN(), 1})};
    EXPECT_TRUE(assign(cs, "m", Vec{1, 0}, 100, t).created);
  }
}

TEST(ClusterRelink, CasesFromTheRules) {
  const Thresholds t;
  const std::vector<Profile> profiles = {{"a", "A", {{1, 0}}}, {"b", "B", {at_cosine(0.7f)}}};
  {  // Links to the best profile at or above `named`.
    Cluster c = make(1, {2, 0});
    EXPECT_TRUE(relink(c, profiles, t));
    EXPECT_EQ(c.profile_id, "a");
    EXPECT_NEAR(*c.score, 1.0f, 1e-6f);
    EXPECT_FALSE(relink(c, profiles, t));  // the same id again is no change
  }
  {  // Below `named`: the link goes.
    Cluster c = linked(make(1, {-1, 0}), "a", 0.9f);
    EXPECT_TRUE(relink(c, profiles, t));
    EXPECT_FALSE(c.profile_id);
    EXPECT_FALSE(c.score);
  }
  {  // No profiles: an existing link goes; no link stays none without a change.
    Cluster c = linked(make(1, {1, 0}), "a", 0.9f);
    EXPECT_TRUE(relink(c, {}, t));
    EXPECT_FALSE(c.profile_id);
    EXPECT_FALSE(relink(c, {}, t));
  }
  {  // A user's choice is kept even when a better profile exists.
    Cluster c = linked(make(1, {1, 0}), "b", 0.7f, true);
    EXPECT_FALSE(relink(c, profiles, t));
    EXPECT_EQ(c.profile_id, "b");
    EXPECT_EQ(c.score, 0.7f);
  }
  {  // Several at once: the same links and changes as one by one.
    std::vector<Cluster> each{make(1, {2, 0}), linked(make(2, {-1, 0}), "a", 0.9f),
                              linked(make(3, {1, 0}), "b", 0.7f, true), make(4, {0.7f, 0.7f}),
                              linked(make(5, {1, 0}), "a", 0.9f)};
    auto one_by_one = each;
    std::vector<Cluster*> all;
    for (auto& c : each) all.push_back(&c);
    const auto changed = relink_each(all, profiles, t);
    for (std::size_t i = 0; i < each.size(); ++i) {
      EXPECT_EQ(changed[i], relink(one_by_one[i], profiles, t)) << i;
      EXPECT_EQ(each[i], one_by_one[i]) << i;
    }
  }
}

TEST(ClusterMergeAll, CasesFromTheRules) {
  const Thresholds t;
  {  // Different profiles never merge, however similar.
    std::vector<Cluster> cs{linked(make(1, {1, 0}), "a", 0.9f), linked(make(2, {1, 0}), "b", 0.9f)};
    EXPECT_TRUE(merge_all(cs, t).empty());
    EXPECT_EQ(cs.size(), 2u);
  }
  {  // A user-set cluster without a link never meets a linked one; other models never meet.
    Cluster user = make(1, {1, 0});
    user.user_set = true;
    std::vector<Cluster> cs{user, linked(make(2, {1, 0}), "a", 0.9f), make(3, {1, 0}, 10, "x")};
    EXPECT_TRUE(merge_all(cs, t).empty());
  }
  {  // Equal speech: the later cluster is absorbed into the earlier one.
    std::vector<Cluster> cs{make(4, {1, 0}, 500), make(2, {1, 0.1f}, 500)};
    EXPECT_EQ(merge_all(cs, t), (std::vector<MergePair>{{4, 2}}));
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].idx, 4);
    EXPECT_EQ(cs[0].sum, (Vec{2, 0.1f}));
    EXPECT_EQ(cs[0].speech_ms, 1000);
    EXPECT_EQ(cs[0].n, 2);
  }
  {  // An unlinked cluster takes over the link of the one it absorbs...
    std::vector<Cluster> cs{make(1, {1, 0}, 900), linked(make(2, {1, 0}, 100), "a", 0.8f, true)};
    EXPECT_EQ(merge_all(cs, t), (std::vector<MergePair>{{1, 2}}));
    EXPECT_EQ(cs[0].profile_id, "a");
    EXPECT_EQ(cs[0].score, 0.8f);
    EXPECT_TRUE(cs[0].user_set);
  }
  {  // ...while a linked one keeps its own.
    std::vector<Cluster> cs{linked(make(1, {1, 0}, 900), "a", 0.7f), make(2, {1, 0}, 100)};
    merge_all(cs, t);
    EXPECT_EQ(cs[0].profile_id, "a");
    EXPECT_EQ(cs[0].score, 0.7f);
  }
  {  // The most similar pair goes first; merges repeat until nothing qualifies.
    std::vector<Cluster> cs{make(1, at_cosine(0.0f), 100), make(2, at_cosine(0.7f), 300),
                            make(3, at_cosine(0.75f), 200), make(4, at_cosine(-1.0f), 50)};
    EXPECT_EQ(merge_all(cs, t), (std::vector<MergePair>{{2, 3}, {2, 1}}));
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].idx, 2);
    EXPECT_EQ(cs[1].idx, 4);
  }
  {  // A merge makes cluster 2 exactly as close to cluster 1 as cluster 4 is (2 + 3 sum to
     // twice 4's vector): the earlier pair, (1, 2), goes next. 4's profile keeps it apart.
    std::vector<Cluster> cs{make(1, {1, 0, 0}, 5000), linked(make(2, {1, 0.5f, -0.25f}), "q", 0.7f),
                            linked(make(3, {1, 0.5f, 0.25f}), "q", 0.7f),
                            linked(make(4, {1, 0.5f, 0}), "p", 0.7f)};
    EXPECT_EQ(merge_all(cs, t), (std::vector<MergePair>{{2, 3}, {1, 2}}));
  }
}

// Random lists, with shared centroids so that chains of merges, ties, other models, links,
// user choices, odd lengths and all-zero sums occur: the same merges, in the same order, and the
// same clusters as the rule read literally.
TEST(ClusterMergeAll, MatchesTheLiteralRuleOnRandomLists) {
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  int merges_seen = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t dim = round % 3 == 0 ? 13 : 192;
    const int centres = 1 + round % 4;
    std::vector<Vec> centre(centres, Vec(dim));
    for (auto& c : centre) {
      for (float& x : c) x = gauss(rng);
    }
    std::vector<Cluster> cs;
    const int count = 5 + round % 40;
    for (int i = 0; i < count; ++i) {
      Vec v = centre[static_cast<std::size_t>(pick(rng) % centres)];
      const float spread = 0.2f + 0.1f * static_cast<float>(round % 7);
      for (float& x : v) x += spread * gauss(rng);
      const int roll = pick(rng);
      if (roll < 3) v.assign(dim, 0.0f);
      if (roll >= 3 && roll < 6) v.resize(dim - 1);
      Cluster c = make(i + 1, std::move(v), 100 * (pick(rng) % 5), roll % 9 == 0 ? "other" : "m");
      if (roll % 7 == 0) c = linked(std::move(c), roll % 2 ? "a" : "b", 0.7f, roll % 3 == 0);
      if (roll % 11 == 0) c.user_set = true;
      cs.push_back(std::move(c));
    }
    if (round % 5 == 0) cs.push_back(cs[static_cast<std::size_t>(round) % cs.size()]);  // a tie
    const Thresholds t{0.5f, round % 2 ? 0.62f : 0.3f, 0.6f, 0.45f};

    std::vector<Cluster> expected = cs;
    const auto expected_pairs = literal::merge_all(expected, t);
    const auto pairs = merge_all(cs, t);
    merges_seen += static_cast<int>(pairs.size());
    ASSERT_EQ(pairs, expected_pairs) << "round " << round;
    ASSERT_EQ(cs.size(), expected.size()) << "round " << round;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      ASSERT_EQ(cs[i].idx, expected[i].idx);
      ASSERT_EQ(cs[i].profile_id, expected[i].profile_id);
      ASSERT_EQ(cs[i].user_set, expected[i].user_set);
      ASSERT_EQ(cs[i].speech_ms, expected[i].speech_ms);
      ASSERT_EQ(cs[i].sum, expected[i].sum);
    }
  }
  EXPECT_GT(merges_seen, 200);
}

// Profile scores and the best profile through the lanes: bit for bit the literal floats.
TEST(ClusterBest, BestAndScoresMatchTheLiteralRuleOnRandomProfiles) {
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (int round = 0; round < 30; ++round) {
    const std::size_t dim = 7 + static_cast<std::size_t>(round) * 13 % 200;
    std::vector<Profile> profiles(1 + static_cast<std::size_t>(round) % 23);
    Vec e(dim);
    for (float& x : e) x = gauss(rng);
    for (std::size_t p = 0; p < profiles.size(); ++p) {
      profiles[p].id = std::to_string(p);
      const std::size_t n = (p + static_cast<std::size_t>(round)) % 25;
      for (std::size_t s = 0; s < n; ++s) {
        Vec v(s % 9 == 8 ? dim + 1 : dim);
        for (float& x : v) x = gauss(rng) + 0.5f * e[0];
        if (s % 13 == 12) v.assign(dim, 0.0f);
        profiles[p].samples.push_back(std::move(v));
      }
    }
    if (round % 4 == 0) profiles.push_back(profiles.front());  // an equal score, later
    for (const auto& p : profiles) {
      ASSERT_EQ(bits(p.score(e)), bits(literal::score(p, e))) << "round " << round;
    }
    const auto all = scores(profiles, e);
    ASSERT_EQ(all.size(), profiles.size());
    for (std::size_t p = 0; p < profiles.size(); ++p)
      ASSERT_EQ(bits(all[p]), bits(literal::score(profiles[p], e))) << "round " << round;
    // Several embeddings at once, one of them empty and one of another length.
    std::vector<Vec> many{e, Vec{}, Vec(dim + 1, 0.25f)};
    for (int k = 0; k < 70; ++k) {
      Vec v(dim);
      for (float& x : v) x = gauss(rng);
      many.push_back(std::move(v));
    }
    const auto each = scores_each(profiles, many);
    ASSERT_EQ(each.size(), many.size() * profiles.size());
    for (std::size_t k = 0; k < many.size(); ++k) {
      for (std::size_t p = 0; p < profiles.size(); ++p)
        ASSERT_EQ(bits(each[k * profiles.size() + p]), bits(literal::score(profiles[p], many[k])))
            << "round " << round << " embedding " << k;
    }
    const auto bests = best_each(profiles, many);
    ASSERT_EQ(bests.size(), many.size());
    for (std::size_t k = 0; k < many.size(); ++k) {
      const auto one = best(profiles, many[k]);
      ASSERT_TRUE(bests[k] && one);
      EXPECT_EQ(bests[k]->profile, one->profile) << "round " << round << " embedding " << k;
      EXPECT_EQ(bits(bests[k]->score), bits(one->score)) << "round " << round;
    }
    const auto got = best(profiles, e);
    const auto want = literal::best(profiles, e);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->profile, &profiles[want->first]) << "round " << round;
    EXPECT_EQ(bits(got->score), bits(want->second)) << "round " << round;
  }
}

// assign through the lanes picks what the literal similarity picks, including ties.
TEST(ClusterAssign, MatchesTheLiteralSimilarity) {
  std::mt19937 rng(9);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<Vec> voices(4, Vec(192));
  for (auto& v : voices) {
    for (float& x : v) x = gauss(rng);
  }
  std::vector<Cluster> cs;
  const Thresholds t;
  for (int turn = 0; turn < 300; ++turn) {
    Vec e = voices[static_cast<std::size_t>(turn) % 4];
    for (float& x : e) x += 0.8f * gauss(rng);
    std::optional<std::size_t> want;
    float want_s = 0.0f;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      const float s = literal::cosine(cs[i].sum, e);
      if (!want || !literal::total_less(s, want_s)) {
        want = i;
        want_s = s;
      }
    }
    const std::size_t before = cs.size();
    const auto a = assign(cs, "m", e, 100, t);
    if (want && want_s >= t.same_speaker) {
      ASSERT_FALSE(a.created);
      ASSERT_EQ(a.position, *want);
    } else {
      ASSERT_TRUE(a.created);
      ASSERT_EQ(a.position, before);
    }
  }
  EXPECT_GE(cs.size(), 4u);
}

}  // namespace
}  // namespace zc_speaker::cluster
