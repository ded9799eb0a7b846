// The overlap vote that gives a stretch of time its speaker.
#include <gtest/gtest.h>

#include "zc_engine/speakers.hpp"

namespace zc_engine::speakers {
namespace {

TEST(StrongestOverlap, NeedsAClearLead) {
  // Turns are start, end and speaker. The winner needs more than four thirds of the runner-up's
  // time: 225 * 4 / 3 is exactly 300 and not enough, 224 * 4 / 3 is below 299. Touching turns
  // overlap by 0 ms, which leaves speaker 3 to win with 10 ms.
  const struct {
    const char* name;
    std::vector<LabelledTurn> turns;
    std::optional<std::int64_t> speaker;
  } cases[] = {
      {"no turns", {}, std::nullopt},
      {"one speaker", {{0, 50, 2}}, 2},
      {"300 against 225: not a third ahead", {{0, 300, 1}, {300, 525, 2}}, std::nullopt},
      {"300 against 224", {{0, 300, 1}, {300, 524, 2}}, 1},
      {"turns of one speaker add up", {{0, 200, 1}, {200, 424, 2}, {424, 524, 1}}, 1},
      {"equal totals", {{0, 100, 1}, {100, 200, 2}}, std::nullopt},
      {"touching turns do not count", {{-100, 0, 1}, {1000, 1200, 2}, {10, 20, 3}}, 3},
      {"outside the stretch", {{-500, -1, 1}, {1001, 2000, 2}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strongest_overlap(c.turns, 0, 1000), c.speaker);
  }
}

}  // namespace
}  // namespace zc_engine::speakers
