/*
 * Drives the HTTP chat client against local scripted servers and compares the requests sent, the
 * answers parsed, the usage charged and the log lines written. The tests describe providers, build
 * a client whose first entry is the main provider and whose others are fallbacks, script the
 * server's replies and then run one chat call to its end. Covered are both wire protocols, retries
 * within one provider, the move to the next provider, the handling of API keys, and time limits
 * set by the caller.
 */
#include <cstdlib>

#include "llm_peer.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/llm/call_context.hpp"
#include "zc_insight/llm/http_llm.hpp"
#include "zc_net/http_error.hpp"
#include "zc_runtime/timer.hpp"
#include "zc_test/silent_peer.hpp"

namespace zc_insight::llm::testing {
namespace {

namespace asio = boost::asio;
using zc_core::config::LlmConfig;
using zc_core::config::LlmProvider;
using zc_test::RecordedRequest;
using zc_test::Reply;

// Five seconds per request and a 40 ms retry unit, so the two waits take 40 and 80 ms instead of
// the seconds used by default.
constexpr LlmOptions kQuick{std::chrono::seconds(5), std::chrono::milliseconds(40)};

LlmProvider provider(std::string base, std::string model, std::string key = {}) {
  LlmProvider p;
  p.base_url = std::move(base);
  p.model = std::move(model);
  p.api_key = std::move(key);
  // Prompt tokens cost 4 per million, cached or not, and completion tokens 20. The default reply
  // of 1000 and 100 tokens therefore costs (4 * 1000 + 20 * 100) / 1e6 = 0.006.
  p.prices = {4, 4, 20};
  return p;
}

// A chat-completions answer as a provider sends it, the model's text being `content`.
Reply openai_reply(const std::string& content, int prompt = 1000, int cached = 400,
                   int completion = 100) {
  std::string text;
  // Writes the content as a quoted and escaped JSON string, so that quotes and newlines in the
  // model's text keep the reply valid.
  zc_core::json::append_string(text, content);
  return Reply::json(
      200, R"({"id":"chatcmpl-9","object":"chat.completion","created":1718000000,)"
           R"("model":"gpt-4o-2024-08-06","choices":[{"index":0,"message":{"role":"assistant",)"
           R"("content":)" +
               text +
               R"(,"refusal":null},"logprobs":null,"finish_reason":"stop"}],)"
               R"("usage":{"prompt_tokens":)" +
               std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) +
               R"(,"total_tokens":)" + std::to_string(prompt + completion) +
               R"(,"prompt_tokens_details":{"cached_tokens":)" + std::to_string(cached) +
               R"(,"audio_tokens":0}},"system_fingerprint":"fp_1"})");
}

class HttpLlmTest : public PeerTest {
 protected:
  // Turns an ordered list into a configuration: the first id becomes the main provider and the
  // rest become fallbacks in the same order. Ids must differ, because settings are stored by id
  // and a repeat would replace the earlier ones.
  std::shared_ptr<HttpLlm> client(std::vector<std::pair<std::string, LlmProvider>> providers,
                                  LlmOptions options = kQuick) {
    LlmConfig config = LlmConfig::json_blank();
    for (auto& [id, p] : providers) {
      if (config.use.empty())
        config.use = id;
      else
        config.fallback.push_back(id);
      config.providers[id] = std::move(p);
    }
    return HttpLlm::from_config(rt_.executor(), config, options);
  }
  // Blocks until the call has finished and lets its exception reach the test.
  Answer chat(const std::shared_ptr<HttpLlm>& llm, std::string system = "sys",
              std::string user = "usr", std::uint32_t max_tokens = 256) {
    return run(llm->chat_json(std::move(system), std::move(user), max_tokens));
  }
};

TEST_F(HttpLlmTest, KeepsProvidersWithAKeyOrALoopbackBase) {
  ::setenv("ZC_INSIGHT_TEST_KEY", " from-env \n", 1);
  LlmConfig config = LlmConfig::json_blank();
  config.use = "a";
  // Covers an id without settings, a key taken from the environment, a blank key, a loopback
  // server without a key, and a repeat of the main provider.
  config.fallback = {"missing", "env", "keyless", "local", "a"};
  config.providers["a"] = provider("https://a.example/v1", "m", "ka");
  config.providers["env"] = provider("https://b.example/v1", "m");
  config.providers["env"].api_key_env = "ZC_INSIGHT_TEST_KEY";
  // A key of spaces counts as no key, and this host is not loopback, so the provider is dropped.
  config.providers["keyless"] = provider("https://c.example/v1", "m", "  ");
  config.providers["local"] = provider(" http://localhost:11434/v1", "llama");
  // Has a key but is named neither in use nor in fallback, so it must not appear.
  config.providers["unused"] = provider("https://d.example/v1", "m", "kd");
  auto llm = HttpLlm::from_config(rt_.executor(), config);
  std::vector<std::string> ids;
  for (const auto& [id, p] : llm->providers()) ids.push_back(id);
  // The order of use and fallback is kept, and the repeated id stays in the list twice.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "env", "local", "a"}));

  // With no usable provider left, building the client fails at once instead of at the first call,
  // and the message names the configured main provider.
  config.use = "keyless";
  config.fallback = {"missing"};
  EXPECT_EQ(error_text([&] { HttpLlm::from_config(rt_.executor(), config); }),
            "no model provider with an API key (llm.use = keyless)");
}

TEST_F(HttpLlmTest, SendsOpenAiCompatibleRequestsExactly) {
  const std::string base = server_.base_url();
  // Spells the host as localhost, which is what lets the keyless case below run without an API
  // key.
  const std::string local = "http://localhost:" + std::to_string(server_.port());
  const struct {
    const char* name;
    LlmProvider provider;
    const char* path;
    // Compared as exact text, so member order matters: keys are sorted, nested ones included. The
    // o3-mini case expects max_completion_tokens and neither temperature nor response_format,
    // although json mode is on.
    std::string body;
    // No value means that the header must be absent, not empty.
    std::optional<std::string> authorization;
    // The routing and Anthropic cases put the service's host name into the path of the local
    // server's URL. That is enough to select the service's behaviour while the traffic stays
    // local. With the /openai/v1 path, Anthropic's host gets the chat-completions format and a
    // Bearer key.
    bool routing_headers;
  } cases[] = {
      {"json mode and extra overriding a member",
       [&] {
         // The trailing slash must not double in the request path.
         auto p = provider(base + "/v1/", "gpt-4o", "sk-test");
         // Members of extra replace the defaults, so temperature becomes 0.7 instead of 0.2, and
         // new ones such as top_p are added.
         p.extra = zc_core::json::parse(R"({"temperature":0.7,"seed":{"b":1,"a":2},"top_p":0.9})");
         return p;
       }(),
       "/v1/chat/completions",
       R"({"max_tokens":256,"messages":[{"content":"Be \"brief\".","role":"system"},)"
       R"({"content":"Grüße\n\tund Tschüss","role":"user"}],"model":"gpt-4o",)"
       R"("response_format":{"type":"json_object"},"seed":{"a":2,"b":1},"stream":false,)"
       R"("temperature":0.7,"top_p":0.9})",
       "Bearer sk-test", false},
      {"reasoning model with json mode on", provider(base + "/v1", "openai/o3-mini", "sk-test"),
       "/v1/chat/completions",
       R"({"max_completion_tokens":256,"messages":[{"content":"Be \"brief\".","role":"system"},)"
       R"({"content":"Grüße\n\tund Tschüss","role":"user"}],"model":"openai/o3-mini",)"
       R"("stream":false})",
       "Bearer sk-test", false},
      {"keyless loopback server, extra not an object, no json mode",
       [&] {
         auto p = provider(local + "/v1", "llama3");
         // An array has no members to merge, so the request goes out as if extra were not set.
         p.extra = zc_core::json::parse("[1]");
         p.json_mode = false;
         return p;
       }(),
       "/v1/chat/completions",
       R"({"max_tokens":256,"messages":[{"content":"Be \"brief\".","role":"system"},)"
       R"({"content":"Grüße\n\tund Tschüss","role":"user"}],"model":"llama3","stream":false,)"
       R"("temperature":0.2})",
       std::nullopt, false},
      {"routing service", provider(base + "/" ZC_OPENROUTER_HOST "/api/v1", "x/y", "sk-or"),
       "/" ZC_OPENROUTER_HOST "/api/v1/chat/completions",
       R"({"max_tokens":256,"messages":[{"content":"Be \"brief\".","role":"system"},)"
       R"({"content":"Grüße\n\tund Tschüss","role":"user"}],"model":"x/y",)"
       R"("response_format":{"type":"json_object"},"stream":false,"temperature":0.2})",
       "Bearer sk-or", true},
      {"Anthropic's host with an OpenAI-compatible path",
       provider(base + "/" ZC_ANTHROPIC_HOST "/openai/v1", "claude-x", "sk-ant"),
       "/" ZC_ANTHROPIC_HOST "/openai/v1/chat/completions",
       R"({"max_tokens":256,"messages":[{"content":"Be \"brief\".","role":"system"},)"
       R"({"content":"Grüße\n\tund Tschüss","role":"user"}],"model":"claude-x",)"
       R"("response_format":{"type":"json_object"},"stream":false,"temperature":0.2})",
       "Bearer sk-ant", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so old requests must go before the check for exactly one.
    server_.clear_requests();
    // The model's text is wrapped in a Markdown code fence, which has to be removed before the
    // JSON inside is parsed.
    server_.on("POST", c.path, openai_reply("```json\n{\"points\": [\"a\"]}\n```"));
    auto llm = client({{"main", c.provider}});
    const auto answer = chat(llm, "Be \"brief\".", "Grüße\n\tund Tschüss", 256);
    EXPECT_EQ(zc_core::json::dump_compact(answer.value), R"({"points":["a"]})");
    EXPECT_EQ(answer.usage.provider, "main");
    EXPECT_EQ(answer.usage.model, c.provider.model);
    EXPECT_DOUBLE_EQ(answer.usage.usd, 0.006);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), c.authorization);
    EXPECT_FALSE(r.header("x-api-key"));
    EXPECT_EQ(r.header("HTTP-Referer"),
              c.routing_headers ? std::optional<std::string>(ZC_WEB_URL) : std::nullopt);
    EXPECT_EQ(r.header("X-Title"),
              c.routing_headers ? std::optional<std::string>("Harkwell") : std::nullopt);
  }
}

TEST_F(HttpLlmTest, SpeaksAnthropicsProtocolToItsHost) {
  const std::string path = "/" ZC_ANTHROPIC_HOST "/v1/messages";
  // The answer is JSON inside a JSON string, so it is parsed twice: first the envelope, then the
  // text of the content block.
  server_.on("POST", path,
             Reply::json(200, R"({"id":"msg_01","type":"message","role":"assistant",)"
                              R"("model":"claude-sonnet","content":[{"type":"text",)"
                              R"("text":"{\"summary\": \"ok\"}"}],"stop_reason":"end_turn",)"
                              R"("stop_sequence":null,"usage":{"input_tokens":1000,)"
                              R"("cache_creation_input_tokens":0,"cache_read_input_tokens":400,)"
                              R"("output_tokens":100}})"));
  auto p = provider(server_.base_url() + "/" ZC_ANTHROPIC_HOST, "claude-sonnet", "sk-ant");
  // The exact body below has no top_k, so extra is not merged into requests of this protocol.
  p.extra = zc_core::json::parse(R"({"top_k":5})");
  p.json_mode = true;
  auto llm = client({{"claude", p}});
  const auto answer = chat(llm, "Summarise.", "text \"here\"", 1024);
  EXPECT_EQ(zc_core::json::dump_compact(answer.value), R"({"summary":"ok"})");
  // The cost is compared with itself here, which takes it out of the exact comparison; the next
  // check allows for floating-point rounding.
  EXPECT_EQ(answer.usage, (Usage{"claude", "claude-sonnet", 1000, 100, answer.usage.usd}));
  EXPECT_DOUBLE_EQ(answer.usage.usd, 0.006);

  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.target, path);
  // The system prompt is a member of its own and not a message. Json mode adds no response_format
  // here but a sentence at the end of that prompt.
  EXPECT_EQ(
      r.body,
      R"({"max_tokens":1024,"messages":[{"content":"text \"here\"","role":"user"}],)"
      R"("model":"claude-sonnet",)"
      R"("system":"Summarise.\n\nRespond ONLY with a valid JSON object.","temperature":0.2})");
  // This protocol sends the key in x-api-key, so there must be no Authorization header.
  EXPECT_EQ(r.header("x-api-key"), "sk-ant");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(HttpLlmTest, RetriesConnectionFailures429And5xxTwice) {
  Reply cut = openai_reply("{}");
  cut.drop = zc_test::Drop::MidBody;
  cut.drop_after = 10;
  Reply slow = openai_reply("{}");
  // Longer than the 400 ms request limit set for the client below, so each attempt times out.
  slow.delay = 1500ms;
  // One byte over the limit.
  Reply huge = Reply::json(200, std::string(kMaxAnswerBytes + 1, ' '));
  // The failure message quotes only the first 300 characters of a body, so END must not appear in
  // it.
  const std::string busy = std::string(400, 'b') + "END";
  const auto ok = openai_reply("{\"ok\":1}");
  // The last reply in a list is repeated, so a single 503 answers three requests. Where one
  // request is expected, a good reply is often queued behind the failure to show that it is not
  // fetched. Status 599 has no reason phrase, so its message goes straight from the number to the
  // body.
  const struct {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
    std::string outcome;  // the answer, the failure's message, or the HTTP client's error kind
  } cases[] = {
      {"503, 503, then 200",
       {Reply::text(503, "busy"), Reply::text(503, "busy"), ok},
       3,
       "{\"ok\":1}"},
      {"429 then 200", {Reply::text(429, "slow down"), ok}, 2, "{\"ok\":1}"},
      {"dropped then 200", {dropped(), ok}, 2, "{\"ok\":1}"},
      {"cut short then 200", {cut, ok}, 2, "{\"ok\":1}"},
      {"503 three times",
       {Reply::text(503, busy)},
       3,
       "p HTTP 503 Service Unavailable: " + busy.substr(0, 300)},
      {"599 three times", {Reply::text(599, "x")}, 3, "p HTTP 599: x"},
      {"dropped three times", {dropped()}, 3, "connection_lost"},
      {"timed out three times", {slow}, 3, "timed_out"},
      {"404", {Reply::text(404, "no such model"), ok}, 1, "p HTTP 404 Not Found: no such model"},
      {"redirect",
       {Reply::redirect(307, "https://elsewhere.example/"), ok},
       1,
       "p HTTP 307 Temporary Redirect: moved"},
      {"answer over the size limit", {huge, ok}, 1, "size_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    script("/v1/chat/completions", c.replies);
    // A fresh client each time: curl itself re-sends once when a reused connection drops.
    auto llm = client({{"p", provider(server_.base_url() + "/v1", "m", "k")}},
                      {std::chrono::milliseconds(400), std::chrono::milliseconds(40)});
    std::string outcome;
    try {
      // A successful answer becomes compact JSON, so that successes and failures can be compared
      // as one string.
      outcome = zc_core::json::dump_compact(chat(llm).value);
    } catch (const zc_net::HttpError& e) {
      outcome = zc_net::to_string(e.kind());
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(server_.request_count(), c.requests);
  }
}

TEST_F(HttpLlmTest, WaitsOneThenTwoUnitsBetweenRetries) {
  // Two failures and a success make three requests and so two gaps; 502 is retried just like 503.
  script("/v1/chat/completions", {Reply::text(503, ""), Reply::text(502, ""), openai_reply("{}")});
  auto llm = client({{"p", provider(server_.base_url() + "/v1", "m", "k")}},
                    {std::chrono::seconds(5), std::chrono::milliseconds(150)});
  chat(llm);
  const auto g = gaps();
  ASSERT_EQ(g.size(), 2u);
  // The lower bounds are the waits of 150 and 300 ms. The upper bounds leave 140 ms for slow
  // machines and still keep the first gap below the length of the second wait.
  EXPECT_GE(g[0], 150ms);
  EXPECT_LT(g[0], 290ms);
  EXPECT_GE(g[1], 300ms);
  EXPECT_LT(g[1], 440ms);

  // The product's schedule: 180 s per request, waits of 2 s and then 4 s, 16 MiB answers.
  const LlmOptions defaults;
  EXPECT_EQ(defaults.request_timeout, std::chrono::seconds(180));
  EXPECT_EQ(defaults.retry_wait, std::chrono::seconds(2));
  EXPECT_EQ(kMaxAnswerBytes, 16u * 1024 * 1024);
}

TEST_F(HttpLlmTest, RefusedConnectionsAreRetriedWithAWarning) {
  // Connections to this address are refused, so no HTTP status is involved and the failure must
  // keep its own kind.
  auto llm = client({{"gone", provider(refusing_base() + "/v1", "m", "k")}});
  try {
    chat(llm);
    ADD_FAILURE() << "no failure";
  } catch (const zc_net::HttpError& e) {
    EXPECT_EQ(e.kind(), zc_net::HttpErrorKind::ConnectFailed);
  }
  // Three attempts give two retry warnings, since the last failure is not followed by a retry. The
  // line about the next provider is logged even though the list ends here.
  EXPECT_EQ(log_->count("model request failed, retrying provider=gone error="), 2u);
  EXPECT_EQ(log_->count("model provider failed, trying next provider=gone"), 1u);

  // The Anthropic protocol logs its retries under a different text, so the lines already logged
  // above do not disturb this count.
  auto anthropic =
      client({{"gone", provider(refusing_base() + "/" ZC_ANTHROPIC_HOST, "claude", "k")}});
  EXPECT_THROW(chat(anthropic), zc_net::HttpError);
  EXPECT_EQ(log_->count("Anthropic request failed, retrying provider=gone error="), 2u);
}

TEST_F(HttpLlmTest, AnswersThatAreNotJsonFailWithoutQuotingThem) {
  // Status 200 with a body that is not JSON and holds something like a key, which must not reach
  // the message.
  script("/v1/chat/completions", {Reply::text(200, "<html>sk-leak secret page</html>")});
  auto llm = client({{"p", provider(server_.base_url() + "/v1", "m", "k")}});
  const auto message = error_text([&] { chat(llm); });
  // Finding the text at position 0 means the message starts with it. The column is left open, as
  // it depends on the parser.
  EXPECT_EQ(message.rfind("error decoding response body: syntax error at line 1, column ", 0), 0u)
      << message;
  EXPECT_EQ(message.find("html"), std::string::npos);
  // An undecodable answer is not retried.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HttpLlmTest, FallsBackToTheNextProvider) {
  server_.on("POST", "/first/v1/chat/completions", Reply::text(404, "gone"));
  server_.on("POST", "/second/v1/chat/completions", openai_reply("{\"from\":2}", 10, 0, 5));
  // These base URLs lack /v1, yet the server expects it in the path, so the client adds it. Bases
  // that already end in /v1 do not get a second one.
  auto llm = client({{"first", provider(server_.base_url() + "/first", "m1", "k")},
                     {"second", provider(server_.base_url() + "/second", "m2", "k")}});
  const auto answer = chat(llm);
  EXPECT_EQ(zc_core::json::dump_compact(answer.value), R"({"from":2})");
  EXPECT_EQ(answer.usage, (Usage{"second", "m2", 10, 5, answer.usage.usd}));
  EXPECT_EQ(log_->count("model provider failed, trying next"), 1u);
  // The provider's name appears twice: once as a log field and once at the start of the error
  // text.
  EXPECT_EQ(log_->count("model provider failed, trying next provider=first error=first HTTP 404 "
                        "Not Found: gone"),
            1u);
}

TEST_F(HttpLlmTest, TokensOfUnusableAnswersAreCounted) {
  // The HTTP exchange succeeds and reports 50 and 7 tokens; only the model's text is unusable, so
  // the tokens are still charged.
  server_.on("POST", "/bad/v1/chat/completions", openai_reply("not json", 50, 0, 7));
  server_.on("POST", "/good/v1/chat/completions", openai_reply("{}", 1000, 400, 100));
  server_.on("POST", "/down/v1/chat/completions", Reply::text(400, "bad request"));
  const auto bad = provider(server_.base_url() + "/bad", "m-bad", "k");
  const auto good = provider(server_.base_url() + "/good", "m-good", "k");
  const auto down = provider(server_.base_url() + "/down", "m-down", "k");

  // Spent on the first provider, answered by the second: the answer carries both.
  const auto answer = chat(client({{"bad", bad}, {"good", good}}));
  // The sums are 1000 + 50 and 100 + 7 tokens, under the name of the provider that answered.
  EXPECT_EQ(answer.usage, (Usage{"good", "m-good", 1050, 107, answer.usage.usd}));
  // The failed answer adds (200 + 140) / 1e6, for a total of 0.00634.
  EXPECT_DOUBLE_EQ(answer.usage.usd, 0.006 + (4 * 50 + 20 * 7) / 1e6);

  // Every provider failed after one spent tokens: the last failure, with that usage.
  try {
    chat(client({{"bad", bad}, {"down", down}}));
    ADD_FAILURE() << "no failure";
  } catch (const FailureWithUsage& e) {
    EXPECT_STREQ(e.what(), "down HTTP 400 Bad Request: bad request");
    // The message belongs to the last provider, but the usage names the one that spent the tokens.
    EXPECT_EQ(e.usage(), (Usage{"bad", "m-bad", 50, 7, e.usage().usd}));
    // The original failure is nested inside and carries the same message, so callers can still get
    // at it.
    EXPECT_EQ(error_text([&] { std::rethrow_if_nested(e); }), e.what());
  }

  // The non-JSON answer alone: the call's own failure with its usage.
  try {
    // The order is reversed, so the unusable answer is now the last failure and supplies both
    // message and usage.
    chat(client({{"down", down}, {"bad", bad}}));
    ADD_FAILURE() << "no failure";
  } catch (const FailureWithUsage& e) {
    EXPECT_STREQ(e.what(), "bad returned non-JSON output (finish=stop)");
    EXPECT_EQ(e.usage().input_tokens, 50u);
  }

  // Nothing spent: the last failure as it is.
  try {
    chat(client({{"down", down}}));
    ADD_FAILURE() << "no failure";
  } catch (const FailureWithUsage&) {
    ADD_FAILURE() << "nothing was spent";
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "down HTTP 400 Bad Request: bad request");
  }
}

TEST_F(HttpLlmTest, KeysGoOnlyOverHttpsOrToLoopback) {
  const std::string key = "sk-very-secret-4242";
  ::setenv("ZC_INSIGHT_SECRET", key.c_str(), 1);
  // The server repeats the key in its error body, which is how a key could end up in messages and
  // logs.
  server_.on("POST", "/v1/chat/completions",
             Reply::json(401, R"({"error":{"message":"Incorrect API key provided: )" + key +
                                  R"(. You can find your API key at ..."}})"));
  // The part before the @ is user information, so the host is evil.example and not localhost. A
  // check that only looked at the start of the URL would send the key there.
  auto over_http = provider("http://localhost@evil.example/v1", "m");
  over_http.api_key_env = "ZC_INSIGHT_SECRET";
  auto anthropic_over_http = provider("http://" ZC_ANTHROPIC_HOST, "claude");
  anthropic_over_http.api_key = key;
  // Host names ignore case, so LocalHost counts as loopback and may receive the key over plain
  // HTTP.
  auto local = provider("http://LocalHost:" + std::to_string(server_.port()) + "/v1", "m");
  local.api_key_env = "ZC_INSIGHT_SECRET";
  auto llm = client({{"remote", over_http}, {"claude", anthropic_over_http}, {"local", local}});

  const auto message = error_text([&] { chat(llm); });
  // The message keeps the server's text but has the key replaced by [redacted].
  EXPECT_EQ(message,
            "local HTTP 401 Unauthorized: {\"error\":{\"message\":\"Incorrect API key provided: "
            "[redacted]. You can find your API key at ...\"}}");
  EXPECT_EQ(log_->count("provider=remote error=remote base URL must use https:// to send an API "
                        "key"),
            1u);
  EXPECT_EQ(log_->count("provider=claude error=claude base URL must use https:// to send an API "
                        "key"),
            1u);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);  // only the loopback provider was reached
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + key);
  // Makes sure that something was logged; in an empty log the search for the key below would prove
  // nothing.
  EXPECT_GT(log_->lines().size(), 2u);
  EXPECT_EQ(log_->text().find(key), std::string::npos);
}

TEST_F(HttpLlmTest, ATimeLimitAbandonsTheCallWithoutFallingBack) {
  // Accepts the connection but sends no answer, so only the limit can end the call.
  zc_test::SilentPeer silent;
  silent.start();
  // This provider would answer, so a request count of zero shows that no fallback took place.
  server_.on("POST", "/v1/chat/completions", openai_reply("{}"));
  auto llm = client({{"slow", provider(silent.base_url() + "/v1", "m", "k")},
                     {"fast", provider(server_.base_url() + "/v1", "m", "k")}});
  auto limited = run([llm]() -> asio::awaitable<std::optional<Answer>> {
    auto call = llm->chat_json("s", "u", 16);
    // Far below the 5 s request limit, so the caller's limit acts first. It yields an empty result
    // instead of an exception.
    co_return co_await zc_runtime::with_timeout(std::move(call), 300ms);
  });
  EXPECT_FALSE(limited.has_value());
  // The closed connection shows that the limit reached the transfer itself, and that it was not
  // left running unseen.
  EXPECT_TRUE(silent.wait_for_closed(1, 2s)) << "the request in flight was not abandoned";
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(log_->count("trying next"), 0u);
}

// Under a call deadline a silent provider's request ends there with the HTTP client's time-out,
// and neither a retry nor the next provider is tried after it.
TEST_F(HttpLlmTest, ACallDeadlineEndsTheRequestWithItsTimeOutAndTriesNothingAfterIt) {
  zc_test::SilentPeer silent;
  silent.start();
  server_.on("POST", "/v1/chat/completions", openai_reply("{}"));
  auto llm = client({{"slow", provider(silent.base_url() + "/v1", "m", "k")},
                     {"fast", provider(server_.base_url() + "/v1", "m", "k")}});
  const auto started = Clock::now();
  const auto message = error_text([&] {
    run([llm]() -> asio::awaitable<void> {
      // The deadline is a point in time, not a length, and it covers the call as a whole rather
      // than one attempt.
      auto call = llm->chat_json("s", "u", 16);
      (void)co_await with_deadline(Clock::now() + 400ms, std::move(call));
    });
  });
  // Only the start is compared, because the rest of the time-out message may vary.
  EXPECT_TRUE(message.starts_with("POST " + silent.base_url() + "/v1/chat/completions: timed out"))
      << message;
  // Below the 5 s request limit, so it was the deadline that ended the request.
  EXPECT_LT(Clock::now() - started, 3s);
  // A retry would have opened a second connection to the silent peer.
  EXPECT_EQ(silent.connections_used(), 1u);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(log_->count("retrying"), 0u);
  EXPECT_EQ(log_->count("trying next"), 0u);
}

}  // namespace
}  // namespace zc_insight::llm::testing
