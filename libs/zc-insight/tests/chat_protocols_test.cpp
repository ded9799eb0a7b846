/*
 * Feeds provider responses as JSON to the two answer readers and checks the JSON value they
 * extract, the token counts and the price. Success comes back as an answer with its usage;
 * refusals and unreadable output arrive as FailureWithUsage, so the tokens of a failed call still
 * count. priced_provider supplies the prices that both readers charge by.
 */
#include <gtest/gtest.h>

#include "zc_core/json/writer.hpp"
#include "zc_insight/llm/chat_protocols.hpp"

namespace zc_insight::llm {
namespace {

using zc_core::json::dump_compact;
using zc_core::json::parse;

zc_core::config::LlmProvider priced_provider() {
  zc_core::config::LlmProvider p;
  p.base_url = "https://api.example.com/v1";
  p.model = "gpt-4o";
  // USD per million tokens: uncached input, cached input, output.
  p.prices = {4, 4, 20};
  return p;
}

// An OpenAI-style response as providers record it, with the given first choice and usage.
std::string openai_response(const std::string& choice, const std::string& usage) {
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o-2024",)"
         R"("choices":[)" +
         choice + R"(],"usage":)" + usage + "}";
}

TEST(ChatProtocols, ReadsOpenAiAnswersAndPricesThem) {
  const auto provider = priced_provider();
  const std::string usage = R"({"prompt_tokens":1000,"completion_tokens":100,"total_tokens":1100,)"
                            R"("prompt_tokens_details":{"cached_tokens":400}})";
  const auto answer = read_openai_answer(
      "main", provider,
      parse(openai_response(
          R"({"index":0,"message":{"role":"assistant","content":"```json\n{\"points\":[1]}\n```"},"finish_reason":"stop"})",
          usage)));
  EXPECT_EQ(dump_compact(answer.value), R"({"points":[1]})");
  EXPECT_EQ(answer.usage.provider, "main");
  EXPECT_EQ(answer.usage.model, "gpt-4o");  // the configured name, not the reported one
  EXPECT_EQ(answer.usage.input_tokens, 1000u);
  EXPECT_EQ(answer.usage.output_tokens, 100u);
  // 1000 input tokens at 4 and 100 output tokens at 20 per million: 0.004 + 0.002. Cached input
  // costs the same here, so the 400 cached tokens do not change the sum.
  EXPECT_DOUBLE_EQ(answer.usage.usd, 0.006);
}

TEST(ChatProtocols, CountsTokensOnlyFromNonNegativeIntegers) {
  auto provider = priced_provider();
  provider.prices = {1'000'000, 500'000, 2'000'000};  // 1 USD per uncached token, ...
  // The second case has 6 uncached tokens at 1, 4 cached at 0.5 and 2 output at 2. In the third,
  // 40 cached tokens exceed the 10 of the prompt: the uncached share stops at 0 and the 40 are
  // charged, 40 x 0.5 = 20. Negative, fractional, quoted or null counts become 0.
  const struct {
    const char* usage;
    std::uint64_t input, output;
    double usd;
  } cases[] = {
      {R"({"prompt_tokens":10,"completion_tokens":2})", 10, 2, 14},
      {R"({"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}})",
       10, 2, 6 + 2 + 4},
      {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":40}})", 10, 0, 20},
      {R"({"prompt_tokens":-3,"completion_tokens":2.5})", 0, 0, 0},
      {R"({"prompt_tokens":"10","completion_tokens":null})", 0, 0, 0},
      {"null", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const auto a = read_openai_answer(
        "p", provider,
        parse(openai_response(R"({"message":{"content":"{}"},"finish_reason":"stop"})", c.usage)));
    EXPECT_EQ(a.usage.input_tokens, c.input);
    EXPECT_EQ(a.usage.output_tokens, c.output);
    EXPECT_DOUBLE_EQ(a.usage.usd, c.usd);
  }
}

TEST(ChatProtocols, RefusalsAndTextWithoutJsonFailWithTheirUsage) {
  const auto provider = priced_provider();
  const std::string usage = R"({"prompt_tokens":50,"completion_tokens":7})";
  // The finish reason is judged before the content: the first case holds valid JSON and is still a
  // refusal. Two objects in one text are not an answer, and a finish reason that is not a string
  // is reported as empty.
  const std::pair<std::string, const char*> cases[] = {
      {openai_response(R"({"message":{"content":"{\"a\":1}"},"finish_reason":"content_filter"})",
                       usage),
       "p refused the request"},
      {openai_response(R"({"message":{"content":"{}"},"finish_reason":"sensitive"})", usage),
       "p refused the request"},
      {openai_response(
           R"({"message":{"content":"{\"a\": 1} then {\"b\": 2}"},"finish_reason":"length"})",
           usage),
       "p returned non-JSON output (finish=length)"},
      {openai_response(R"({"message":{"content":"{\"a\": [1, 2"},"finish_reason":"length"})",
                       usage),
       "p returned non-JSON output (finish=length)"},
      {openai_response(R"({"message":{"content":null},"finish_reason":7})", usage),
       "p returned non-JSON output (finish=)"},
      {R"({"choices":[],"usage":)" + usage + "}", "p returned non-JSON output (finish=)"},
      {R"({"choices":{"0":1},"usage":)" + usage + "}", "p returned non-JSON output (finish=)"},
  };
  for (const auto& [response, message] : cases) {
    SCOPED_TRACE(response);
    try {
      read_openai_answer("p", provider, parse(response));
      ADD_FAILURE() << "no failure";
    } catch (const FailureWithUsage& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_EQ(e.usage().input_tokens, 50u);
      EXPECT_EQ(e.usage().output_tokens, 7u);
    }
  }
}

TEST(ChatProtocols, ReadsAnthropicAnswers) {
  auto provider = priced_provider();
  provider.model = "claude-x";
  // The thinking block is passed over, the object is found behind the word before it, and the
  // second text block is ignored.
  const auto answer = read_anthropic_answer(
      "claude", provider,
      parse(
          R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x-2025",)"
          R"("content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Sure: {\"ok\": true}"},)"
          R"({"type":"text","text":"{\"second\":1}"}],"stop_reason":"end_turn",)"
          R"("usage":{"input_tokens":1000,"cache_read_input_tokens":400,"output_tokens":100}})"));
  EXPECT_EQ(dump_compact(answer.value), R"({"ok":true})");
  // The price is copied from the answer, so this line compares the other four fields; the next one
  // checks the price with tolerance for rounding.
  EXPECT_EQ(answer.usage, (Usage{"claude", "claude-x", 1000, 100, answer.usage.usd}));
  EXPECT_DOUBLE_EQ(answer.usage.usd, 0.006);

  // A text without JSON, content that is a string instead of a list, and a text that is a number.
  // None carries usage, so the counts are 0.
  for (const char* response : {R"({"content":[{"type":"text","text":"no json"}]})",
                               R"({"content":"{\"a\":1}"})", R"({"content":[{"text":5}]})"}) {
    SCOPED_TRACE(response);
    try {
      read_anthropic_answer("claude", provider, parse(response));
      ADD_FAILURE() << "no failure";
    } catch (const FailureWithUsage& e) {
      EXPECT_STREQ(e.what(), "claude returned non-JSON output");
      EXPECT_EQ(e.usage(), (Usage{"claude", "claude-x", 0, 0, 0.0}));
    }
  }
}

}  // namespace
}  // namespace zc_insight::llm
