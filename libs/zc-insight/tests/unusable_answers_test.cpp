// Answers that a provider sends back and that neither the final report nor a live round can use:
// text that is no JSON, JSON nested past the reader's bound, JSON of another shape, and an empty
// object. Each is a failed call that keeps its cost and stores nothing.
#include "live_fixture.hpp"

namespace zc_insight::testing {
namespace {

struct Unusable {
  const char* name;
  std::string content;
  std::string report_error;
  std::string round_error;
};

std::vector<Unusable> unusable_answers() {
  const std::string nested = std::string(500'000, '[') + std::string(500'000, ']');
  const std::string past_bound = R"({"summary":"Budget agreed.","sections":)" +
                                 std::string(600, '[') + std::string(600, ']') + "}";
  const std::string non_json = "local returned non-JSON output (finish=)";
  return {
      {"plain text", "I cannot summarise this meeting.", non_json, non_json},
      {"nested 500,000 deep", nested, non_json, non_json},
      {"a report nested past the bound", past_bound, non_json, non_json},
      {"a list", R"(["Budget is 40"])",
       "the model's report has the wrong shape: the answer is an array",
       "the model's key points have the wrong shape: the answer is an array"},
      {"an empty object", "{}", "the model's report is empty",
       "the model's key points have the wrong shape: ops is missing"},
  };
}

// The failure's message and usage; fails the test when nothing was thrown.
template <class Fn>
std::pair<std::string, std::optional<llm::Usage>> failure(Fn&& fn) {
  try {
    fn();
  } catch (const llm::FailureWithUsage& e) {
    return {e.what(), e.usage()};
  } catch (const std::exception& e) {
    return {e.what(), std::nullopt};
  }
  ADD_FAILURE() << "no failure";
  return {};
}

using UnusableAnswers = LiveOverHttp;

TEST_F(UnusableAnswers, NoReportIsStored) {
  for (const auto& c : unusable_answers()) {
    SCOPED_TRACE(c.name);
    const auto id = new_recording();
    add_events(id, id, 0, {"We agreed the budget is 40 dollars"});
    auto client = provider_answering(c.content);
    const auto [error, usage] = failure([&] { run(report(store_, client, id, "en", "Player")); });
    EXPECT_EQ(error, c.report_error);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->input_tokens, 50u);
    EXPECT_FALSE(store_->report(id));
  }
}

TEST_F(UnusableAnswers, NoKeyPointIsStored) {
  for (const auto& c : unusable_answers()) {
    SCOPED_TRACE(c.name);
    const auto id = new_recording();
    auto events = add_events(id, id, 0, {"We agreed the budget is 40 dollars"});
    auto client = provider_answering(c.content);
    const auto [error, usage] =
        failure([&] { run(reduce_with_config(store_, id, events, "en", client, {})); });
    EXPECT_EQ(error, c.round_error);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->input_tokens, 50u);
    EXPECT_TRUE(stored(id).empty());
  }
}

}  // namespace
}  // namespace zc_insight::testing
