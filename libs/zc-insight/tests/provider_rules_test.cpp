/*
 * Checks the rules that turn a configured base URL and model name into a request, and the lenient
 * reading of the reply. Endpoint completion, the choice of protocol and the loopback test work on
 * the base URL alone, and the reasoning test on the model name alone. Loose parsing returns no
 * value when it finds no JSON.
 */
#include <gtest/gtest.h>

#include "zc_core/json/writer.hpp"
#include "zc_insight/llm/provider_rules.hpp"

namespace zc_insight::llm {
namespace {

TEST(ProviderRules, CompletesTheChatCompletionsEndpoint) {
  // Spaces and trailing slashes go first, then only the missing part is added, so a complete
  // endpoint is left as it is. Bases ending in /v1 or /api/paas/v4, or containing /v1beta/openai,
  // get just /chat/completions. Others get /v1 too, even /v2 and /V1, as the comparison is
  // case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:8080/v1", "http://localhost:8080/v1/chat/completions"},
      {" https://api.example.com/v1/// \n", "https://api.example.com/v1/chat/completions"},
      {"https://open.example.cn/api/paas/v4",
       "https://open.example.cn/api/paas/v4/chat/completions"},
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", "https://api.example.com/v1/chat/completions"},
      {"https://x.example/v1/chat/completions/", "https://x.example/v1/chat/completions"},
      {"https://g.example/v1beta/openai/", "https://g.example/v1beta/openai/chat/completions"},
      {"https://g.example/v1beta/openai/extra",
       "https://g.example/v1beta/openai/extra/chat/completions"},
      {"https://x.example/v2", "https://x.example/v2/v1/chat/completions"},
      {"https://x.example/V1", "https://x.example/V1/v1/chat/completions"},
      {"", "/v1/chat/completions"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(chat_completions_url(base), url) << base;
}

TEST(ProviderRules, CompletesTheMessagesEndpoint) {
  // The same completion for the other protocol: after /v1 only /messages is added, otherwise
  // /v1/messages, and a full endpoint is not extended twice.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.anthropic.com", "https://api.anthropic.com/v1/messages"},
      {"https://api.anthropic.com/v1/", "https://api.anthropic.com/v1/messages"},
      {" https://api.anthropic.com/v1/messages ", "https://api.anthropic.com/v1/messages"},
      {"https://proxy.example/anthropic", "https://proxy.example/anthropic/v1/messages"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(anthropic_messages_url(base), url) << base;
}

TEST(ProviderRules, ChoosesTheProtocolByTheBaseUrl) {
  // The macro has to expand to a string literal, since it is joined with its neighbours at compile
  // time.
  EXPECT_TRUE(is_anthropic_native("https://" ZC_ANTHROPIC_HOST));
  EXPECT_TRUE(is_anthropic_native("HTTPS://API.ANTHROPIC.COM/v1"));
  // The host name is searched for in the whole URL, so finding it in the path of a local server is
  // enough. An /openai path on the real host selects the other protocol.
  EXPECT_TRUE(is_anthropic_native("http://127.0.0.1:9/" ZC_ANTHROPIC_HOST "/v1"));
  EXPECT_FALSE(is_anthropic_native("https://" ZC_ANTHROPIC_HOST "/v1/openai"));
  EXPECT_FALSE(is_anthropic_native("https://api.openai.com/v1"));
}

TEST(ProviderRules, KnowsReasoningModels) {
  // Only the part after the last slash counts, without regard to case. That is why openai/o3-mini
  // matches and o1/gpt-4o does not.
  for (const char* m : {"o1", "o3-mini", "openai/o3-mini", "O4-mini", "gpt-5", "gpt-5-mini",
                        "deepseek-reasoner", "x/y/My-Reasoner-2"})
    EXPECT_TRUE(is_reasoning_model(m)) << m;
  for (const char* m : {"gpt-4o", "o2", "openai/gpt-4.1", "o1/gpt-4o", "gpt5", ""})
    EXPECT_FALSE(is_reasoning_model(m)) << m;
}

TEST(ProviderRules, RecognisesLoopbackBases) {
  for (const char* b : {"http://localhost:11434/v1", " http://LOCALHOST/ ", "http://127.0.0.1:8080",
                        "https://[::1]:9000/v1"})
    EXPECT_TRUE(is_loopback_base(b)) << b;
  for (const char* b : {"http://localhost@evil.example/v1", "http://127.0.0.2", "localhost:8080",
                        "http://10.0.0.1", "not a url", "", "http://localhost.evil.example"})
    EXPECT_FALSE(is_loopback_base(b)) << b;
}

TEST(ProviderRules, ParsesJsonLoosely) {
  using zc_core::json::dump_compact;
  // A null second member means that no value is expected. Around prose or a code fence, the text
  // from the first opening to the last closing brace is tried. Two separate objects therefore
  // fail, because that span includes the "and" between them. With a repeated member the last one
  // wins.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"  [1,2]\n", "[1,2]"},
      {"\"just text\"", "\"just text\""},
      {"```json\n{\"points\": [\"x\"]}\n```", R"({"points":["x"]})"},
      {"Here you go: {\"a\": {\"b\": 2}} hope it helps", R"({"a":{"b":2}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"{\"a\": 1} and {\"b\": 2}", nullptr},
      {"} nothing {", nullptr},
      {"no json here", nullptr},
      {"```json\n{\"a\": [1, 2\n```", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, json] : cases) {
    const auto value = parse_json_loose(text);
    if (json == nullptr) {
      EXPECT_FALSE(value.has_value()) << text;
    } else {
      // Ends the test before the empty optional would be dereferenced below.
      ASSERT_TRUE(value.has_value()) << text;
      EXPECT_EQ(dump_compact(*value), json) << text;
    }
  }
}

}  // namespace
}  // namespace zc_insight::llm
