/*
 * Checks how the address and token of the transcription service are validated and saved, and how a
 * summary provider is tried out before its settings are kept. The service tests save through one
 * shared state, so a token or address left by one step bears on the next. The provider tests send
 * real HTTP requests to small servers on the loopback address and look at the request, the chosen
 * key, the analytics events and the unchanged config. Event counts are taken before each action,
 * because the list of sent events is shared.
 */
#include <gtest/gtest.h>

#include "harkwell_desktop/settings/provider_keys.hpp"
#include "harkwell_desktop/settings/service_settings.hpp"
#include "settings_fixture.hpp"
#include "zc_core/config/config.hpp"

namespace harkwell_desktop {
namespace {

using nlohmann::json;
using testing::SentEvents;

struct ServiceSettingsTest : testing::SettingsTest {
  void SetUp() override { start_default(); }
};

TEST_F(ServiceSettingsTest, TargetTable) {
  struct Case {
    std::string env, local_url;
    // nullopt keeps the stored token, an empty string clears it, and other text replaces it.
    std::optional<std::string> token;
    std::string outcome;  // the stored local_url, or the error
  };
  const std::string own =
      "That address is this app's own extension service. Use the address of "
      "a separately running Harkwell service.";
  const std::string scheme = "The local service address must start with http:// or https://";
  const std::string hostless =
      "The local service address must be a full http:// or https:// address, like "
      "https://api.example.com/v1";
  const std::string token_over_http = "The local service address must use https:// to send a token";
  // Rows build on each other. After "tok" is stored, plain http to lan.example is refused even
  // with nullopt, because the kept token would travel with it; with "" the same address passes,
  // since the token is cleared. Port 47100 is refused on any host, while 471000 starts with the
  // same digits but fails as a port out of range. For cloud, an empty address keeps the stored
  // one, and other text is only stripped of outer blanks and trailing slashes, not validated.
  const std::vector<Case> cases = {
      {"Cloud", "", std::nullopt, "Unknown service choice"},
      {"", "", std::nullopt, "Unknown service choice"},
      {"local", "127.0.0.1:9000", std::nullopt, scheme},
      {"local", "  ", std::nullopt, scheme},
      {"local", "http://127.0.0.1:47100", std::nullopt, own},
      {"local", "http://localhost:47100/v1", std::nullopt, own},
      {"local", "https://lan.example:47100/", std::nullopt, own},
      {"local", "http://127.0.0.1:47100/v1/", std::nullopt, own},
      {"local", " http://127.0.0.1:9000/v1/ ", std::nullopt, "http://127.0.0.1:9000/v1"},
      // An address a request cannot reach is refused: no host, or a port past 65535.
      {"local", "http://:9000", std::nullopt, hostless},
      {"local", "http:///v1", std::nullopt, hostless},
      {"local", "http://127.0.0.1:471000", std::nullopt, hostless},
      // A token goes over plain http only to this machine.
      {"local", "http://lan.example:9000", "tok", token_over_http},
      {"local", "https://lan.example:9000", "tok", "https://lan.example:9000"},
      {"local", "http://lan.example:9000", "", "http://lan.example:9000"},
      {"local", "http://localhost:9000", "tok", "http://localhost:9000"},
      {"local", "http://lan.example:9000", std::nullopt, token_over_http},
      {"local", "http://127.0.0.1:9000/v1", "", "http://127.0.0.1:9000/v1"},
      {"cloud", "", std::nullopt, "http://127.0.0.1:9000/v1"},
      {"cloud", " anything at all// ", std::nullopt, "anything at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " " + c.local_url);
    const auto before = config_text();
    std::string outcome;
    try {
      const auto view = save_service_settings(state_, c.env, c.local_url, c.token);
      outcome = view["local_url"];
      EXPECT_EQ(view["env"], c.env);
    } catch (const std::exception& e) {
      outcome = e.what();
      // A refusal must come before any part is saved, or a new address could end up paired with an
      // old token.
      EXPECT_EQ(config_text(), before);
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(ServiceSettingsTest, TokenKeptClearedOrSet) {
  // Compared with the count at the end, since events from starting up may already be in the list.
  const std::size_t sent = SentEvents::get().all().size();
  auto view = save_service_settings(state_, "cloud", "", " tok-1 ");
  EXPECT_TRUE(view["token_set"]);
  EXPECT_EQ(state_.engine->config().service.token, "tok-1");
  // The token survives the switch from cloud to local because nullopt means no change; it is
  // stored once, not per choice.
  view = save_service_settings(state_, "local", "http://127.0.0.1:9000", std::nullopt);
  EXPECT_TRUE(view["token_set"]);
  EXPECT_EQ(view["service_url"], "http://127.0.0.1:9000");
  // A token of blanks is empty after trimming and so clears the stored one, while the empty
  // address leaves the local address alone.
  view = save_service_settings(state_, "cloud", "", "   ");
  EXPECT_FALSE(view["token_set"]);
  EXPECT_EQ(view["local_url"], "http://127.0.0.1:9000");
  EXPECT_EQ(view.dump().find("tok-1"), std::string::npos);
  EXPECT_EQ(SentEvents::get().all().size(), sent);  // no analytics event
}

// An OpenAI-compatible summary provider on the loopback address.
struct ModelPeer {
  zc_test::HttpServer server;
  // The body is the same whatever the status, so a failing peer differs from a good one in its
  // status alone, and a slow one in its delay alone.
  explicit ModelPeer(std::chrono::milliseconds delay = {}, int status = 200) {
    auto reply = zc_test::Reply::json(
        status,
        R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"{\"ok\":true}"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})");
    reply.delay = delay;
    server.on("POST", "/v1/chat/completions", reply);
    server.start();
  }
  // Includes /v1, since the client appends /chat/completions to the base address and the server
  // answers only that full path.
  std::string base() const { return server.base_url() + "/v1"; }
};

struct ProviderTest : ServiceSettingsTest {
  // Blocks until the test of the provider ends. The input is built from JSON, so null stands for a
  // key that was not typed.
  json run(const json& llm, std::chrono::milliseconds limit = kProviderTestLimit) {
    return rt_.block_on(test_llm_settings(state_, zc_core::json::from_value<LlmInput>(llm), limit));
  }
  std::string run_error(const json& llm, std::chrono::milliseconds limit = kProviderTestLimit) {
    return zc_engine::testing::error_of([&] { run(llm, limit); });
  }
  // The byok_tested events after `from`.
  std::vector<json> tested_since(std::size_t from, std::size_t expect) {
    EXPECT_TRUE(SentEvents::get().wait_total(from + expect));
    auto all = SentEvents::get().all();
    std::vector<json> out(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    for (const auto& e : out) EXPECT_EQ(e["event"], "byok_tested");
    return out;
  }
};

TEST_F(ProviderTest, AnswerGivesLatencyAndOneEventAndWritesNothing) {
  ModelPeer peer;
  const auto before = config_text();
  const std::size_t sent = SentEvents::get().all().size();
  // Provider, address and model all carry stray blanks; the request and the event below must show
  // them trimmed.
  const auto result = run({{"provider", " local-llm "},
                           {"base_url", peer.base() + " "},
                           {"model", " m-1 "},
                           {"api_key", nullptr}});
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["latency_ms"].is_number_unsigned());
  ASSERT_EQ(peer.server.request_count(), 1u);
  const auto request = json::parse(peer.server.requests()[0].body);
  EXPECT_EQ(request["model"], "m-1");
  EXPECT_EQ(request["messages"][0]["content"], "Reply only with JSON: {\"ok\":true}");
  EXPECT_EQ(request["messages"][1]["content"], "ping");
  EXPECT_FALSE(peer.server.requests()[0].header("Authorization"));  // a loopback peer needs none
  const auto events = tested_since(sent, 1);
  EXPECT_EQ(events[0]["properties"]["ok"], true);
  EXPECT_EQ(events[0]["properties"]["provider"], "local-llm");
  // The event repeats the measured figure given to the user, not a second measurement.
  EXPECT_EQ(events[0]["properties"]["latency_ms"], result["latency_ms"]);
  EXPECT_EQ(config_text(), before);
  // No key was typed and none is stored for this provider, so the keychain is asked, and only
  // once.
  EXPECT_EQ(keychain_->gets(), 1u);
}

TEST_F(ProviderTest, RefusalsEachSendOneFailedEvent) {
  const std::size_t sent = SentEvents::get().all().size();
  // The checks run in order: address, then model, then key. A key of blanks counts as none, which
  // is an error for a remote address, though a loopback one may go without.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"provider", "p"}, {"base_url", " "}, {"model", ""}}, "Enter the provider's API address"},
      {{{"provider", "p"}, {"base_url", "https://llm.example/v1"}, {"model", " "}},
       "Enter a model name"},
      {{{"provider", "p"},
        {"base_url", "https://llm.example/v1"},
        {"model", "m"},
        {"api_key", "   "}},
       "Enter an API key for p"},
  };
  for (const auto& [llm, message] : cases) {
    json full = llm;
    // Rows that leave the key out mean that none was typed, which the input spells as null.
    if (!full.contains("api_key")) full["api_key"] = nullptr;
    EXPECT_EQ(run_error(full), message);
  }
  const auto events = tested_since(sent, cases.size());
  // The whole object is compared, so a failed event may carry neither a latency nor the error's
  // text.
  for (const auto& e : events) EXPECT_EQ(e["properties"], (json{{"ok", false}, {"provider", "p"}}));
}

TEST_F(ProviderTest, StoredKeysServeOnlyTheirOwnOrigin) {
  // Both peers are on the loopback address at the same time, so their ports differ, and that alone
  // makes them different origins.
  ModelPeer a, b;
  // "p" is stored for peer A with its key inline; the keychain holds a key typed for A too.
  state_.engine->update_config([&](auto& c) {
    zc_core::config::LlmProvider p;
    p.base_url = a.base();
    p.model = "m";
    p.api_key = "key-A";
    c.llm.providers["p"] = p;
  });
  // The keychain item is saved along with the address it was typed for, which is what later
  // decides whether it may be used.
  settings::save_provider_key(*keychain_, "llm:p", "key-A-chain", a.base());
  const auto before = config_text();

  // At A without a typed key: the stored entry's key.
  run({{"provider", "p"}, {"base_url", a.base()}, {"model", "m"}, {"api_key", nullptr}});
  // The two stored keys differ on purpose: "key-A" shows that the config entry's key comes before
  // the keychain's "key-A-chain".
  EXPECT_EQ(a.server.requests().back().header("Authorization"), "Bearer key-A");
  // At B: neither the entry's key nor the keychain's goes there.
  run({{"provider", "p"}, {"base_url", b.base()}, {"model", "m"}, {"api_key", nullptr}});
  // The provider's name matches, but its address does not, so the request goes out without a key.
  // Sending one would hand A's key to another server.
  EXPECT_FALSE(b.server.requests().back().header("Authorization"));
  // A remote address with only A's keys stored: no key, so no request.
  EXPECT_EQ(run_error({{"provider", "p"},
                       {"base_url", "https://remote.example/v1"},
                       {"model", "m"},
                       {"api_key", nullptr}}),
            "Enter an API key for p");
  // A typed key wins; without an inline key the keychain's item for A serves A.
  run({{"provider", "p"}, {"base_url", b.base()}, {"model", "m"}, {"api_key", " typed "}});
  EXPECT_EQ(b.server.requests().back().header("Authorization"), "Bearer typed");
  // With the inline key gone and the address still A's, the lookup moves on to the keychain item.
  state_.engine->update_config([](auto& c) { c.llm.providers["p"].api_key.clear(); });
  run({{"provider", "p"}, {"base_url", a.base()}, {"model", "m"}, {"api_key", nullptr}});
  EXPECT_EQ(a.server.requests().back().header("Authorization"), "Bearer key-A-chain");
  EXPECT_EQ(keychain_->peek("com.harkwell.desktop.byok", "llm:p").has_value(), true);
  (void)before;
}

TEST_F(ProviderTest, FallbacksUntriedAndTheLimit) {
  // A server that answers 400, to show that the status reaches the user's message.
  ModelPeer failing(std::chrono::milliseconds(0), 400);
  ModelPeer fallback;
  // The backup works and is set as the fallback, so it would answer if the test used it. It must
  // not be asked: its success would hide that the provider being tested fails.
  state_.engine->update_config([&](auto& c) {
    zc_core::config::LlmProvider p;
    p.base_url = fallback.base();
    p.model = "m";
    c.llm.providers["backup"] = p;
    c.llm.fallback = {"backup"};
  });
  const std::size_t sent = SentEvents::get().all().size();
  const auto message = run_error(
      {{"provider", "p"}, {"base_url", failing.base()}, {"model", "m"}, {"api_key", nullptr}});
  EXPECT_NE(message.find("400"), std::string::npos) << message;
  EXPECT_EQ(fallback.server.request_count(), 0u);

  // The delay of 10 s is far beyond the 300 ms limit, so the limit ends the wait, not the answer.
  // The message's wording is fixed and does not follow the limit passed in.
  ModelPeer slow(std::chrono::milliseconds(10000));
  EXPECT_EQ(
      run_error(
          {{"provider", "p"}, {"base_url", slow.base()}, {"model", "m"}, {"api_key", nullptr}},
          std::chrono::milliseconds(300)),
      "Connection timed out after 20s");
  // One event for the 400 and one for the timeout; the second is the timeout's and looks like any
  // other failure.
  const auto events = tested_since(sent, 2);
  EXPECT_EQ(events[1]["properties"], (json{{"ok", false}, {"provider", "p"}}));
}

}  // namespace
}  // namespace harkwell_desktop
