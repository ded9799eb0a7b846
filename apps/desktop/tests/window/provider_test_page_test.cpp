// The "Transcription and summaries" panel's own provider test and service connection, driven as
// a user does: Test sends the summary provider as typed to a loopback model and says how long it
// took, or the refusal beside the button, and saves nothing; the service connection is saved,
// refused beside its button and read back; and the context projects say which provider
// summarises their documents, following what the panel saved.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics_sink.hpp"
#include "window_fixture.hpp"
#include "zc_test/http_server.hpp"

namespace harkwell_desktop::window_testing {
namespace provider_test_page_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPanel = "Transcription and summaries";

// An OpenAI-style chat model on the loopback address that takes one key only; the first answer
// waits behind `gate` until the test opens it.
struct KeyedModelPeer {
  zc_test::HttpServer server;
  std::shared_ptr<zc_test::Gate> gate = std::make_shared<zc_test::Gate>();

  explicit KeyedModelPeer(std::string key) {
    server.on("POST", "/v1/chat/completions",
              [this, key = std::move(key)](const zc_test::RecordedRequest& r) {
                if (r.header("Authorization") != "Bearer " + key) {
                  return zc_test::Reply::json(
                      401, R"({"error":{"message":"Incorrect API key provided",)"
                           R"("type":"invalid_request_error","code":"invalid_api_key"}})");
                }
                auto reply = zc_test::Reply::json(
                    200, R"({"id":"c1","object":"chat.completion","created":1,"model":"m",)"
                         R"("choices":[{"index":0,"message":{"role":"assistant",)"
                         R"("content":"{\"ok\":true}"},"finish_reason":"stop"}],)"
                         R"("usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})");
                reply.holds.push_back({0, gate});
                return reply;
              });
    server.start();
  }
  std::string base() const { return server.base_url() + "/v1"; }
};

class ProviderTestPage : public WindowTest {
 protected:
  static std::string in_panel(const std::string& selector) {
    return "document.querySelector('#view-settings [role=tabpanel][aria-label=\"" +
           std::string(kPanel) + "\"] " + selector + "')";
  }
  // The button of the panel labelled `label`, as a page expression.
  static std::string button(const std::string& label) {
    return "[...document.querySelectorAll('#view-settings [role=tabpanel][aria-label=\"" +
           std::string(kPanel) +
           "\"] button')].find((b) => b.textContent === " + json(label).dump() + ")";
  }
  // Chooses `value` in the select a page expression picks, as a user's pick announces it.
  void choose(const std::string& select, const std::string& value) {
    ASSERT_EQ(page("const s = " + select + "; s.value = " + json(value).dump() +
                   "; s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;"),
              value);
  }
  void click(const std::string& expression) {
    ASSERT_EQ(
        page("const b = " + expression + "; if (!b) return 'missing'; b.click(); return 'ok';"),
        "ok")
        << expression;
  }
  std::string config_text() const {
    std::ifstream in(data_dir() / "config.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void snapshot(const std::string& name) {
    if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
      EXPECT_TRUE(snapshot_page(fs::path(dir) / name));
    }
  }
  // The summary provider's fields, typed as a user types them.
  void type_provider(const std::string& id, const std::string& base, const std::string& model,
                     const std::string& key) {
    choose(in_panel("select[aria-label=\"Summaries by\"]"), "custom");
    type_into(in_panel("input[name=llm-provider]"), id);
    type_into(in_panel("input[name=llm-base-url]"), base);
    type_into(in_panel("input[name=llm-model]"), model);
    type_into(in_panel("input[name=llm-provider]") +
                  ".closest('fieldset').querySelector('input[type=password]')",
              key);
  }
};

TEST_F(ProviderTestPage, TestSaysTheLatencyOrTheRefusalBesideTheButtonAndSavesNothing) {
  KeyedModelPeer peer("good-key");
  start_desktop();
  show_settings(kPanel);
  type_provider("my-llm", peer.base(), "m-typed", "good-key");
  const std::string actions = in_panel(".provider-test");
  const std::string test = actions + ".querySelector('button')";
  const std::string error = actions + ".nextElementSibling";
  const std::string note = error + ".nextElementSibling";
  const std::string before = config_text();
  const auto tested = AnalyticsSink::get().events("byok_tested").size();

  // Busy while the model has not answered: the button says so and takes no second click.
  click(test);
  ASSERT_TRUE(peer.server.wait_for_requests(1, std::chrono::seconds(20)));
  EXPECT_EQ(page("const b = " + test +
                 "; return `${b.textContent} ${b.disabled} ${b.getAttribute('aria-busy')}`;"),
            "Testing… true true");
  click(test);
  peer.gate->open();
  ASSERT_TRUE(page_until("return String(!" + note + ".hidden);"));
  EXPECT_TRUE(std::regex_match(element_text(note), std::regex("Answered in [0-9]+ ms")))
      << element_text(note);
  EXPECT_EQ(page("return String(" + error + ".hidden);"), "true");
  EXPECT_EQ(page("return String(" + test + ".disabled);"), "false");
  snapshot("settings-provider-test.png");

  // The provider went as typed, once, and nothing was saved.
  ASSERT_EQ(peer.server.request_count(), 1u);
  const auto request = peer.server.requests()[0];
  EXPECT_EQ(json::parse(request.body)["model"], "m-typed");
  EXPECT_EQ(config_text(), before);
  ASSERT_TRUE(AnalyticsSink::get().wait("byok_tested", tested + 1));
  const auto event = AnalyticsSink::get().events("byok_tested").back();
  EXPECT_EQ(event["properties"]["provider"], "my-llm");
  EXPECT_EQ(event["properties"]["ok"], true);

  // A key the model refuses: its words beside the button, and the latency line goes.
  type_into(in_panel("input[name=llm-provider]") +
                ".closest('fieldset').querySelector('input[type=password]')",
            "wrong-key");
  click(test);
  ASSERT_TRUE(page_until("return String(!" + error + ".hidden && !" + test + ".disabled);"));
  const std::string refused = element_text(error);
  EXPECT_EQ(refused.rfind("my-llm HTTP 401 Unauthorized", 0), 0u) << refused;
  EXPECT_NE(refused.find("Incorrect API key provided"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("wrong-key"), std::string::npos) << "the key is never shown";
  EXPECT_EQ(page("return String(" + note + ".hidden);"), "true");
  EXPECT_EQ(peer.server.requests().back().header("Authorization"), "Bearer wrong-key");
  snapshot("settings-provider-test-refused.png");

  // What the core refuses before any request: said the same way.
  type_into(in_panel("input[name=llm-model]"), "");
  click(test);
  ASSERT_TRUE(page_until("return String(" + error + ".textContent === 'Enter a model name' && !" +
                         test + ".disabled);"));
  EXPECT_EQ(peer.server.request_count(), 2u);
  EXPECT_EQ(config_text(), before);
}

TEST_F(ProviderTestPage, ServiceConnectionSavedRefusedAndReadBack) {
  start_desktop();
  show_settings(kPanel);
  const std::string box = in_panel(".service-connection");
  const std::string env = in_panel("select[name=service-env]");
  const std::string url = in_panel("input[name=service-local-url]");
  const std::string token = in_panel("input[name=service-token]");
  const std::string save = button("Save connection");
  const std::string remove = button("Remove saved token");
  const std::string error = box + ".querySelector('.error')";
  const std::string note = box + ".querySelector('.note')";

  // Shown while the service transcribes or summarises, gone when neither does.
  EXPECT_EQ(page("return String(" + box + ".hidden);"), "false");
  choose(in_panel("select[aria-label=\"Transcription by\"]"), "custom");
  choose(in_panel("select[aria-label=\"Summaries by\"]"), "custom");
  EXPECT_EQ(page("return String(" + box + ".hidden);"), "true");
  choose(in_panel("select[aria-label=\"Summaries by\"]"), "service");
  EXPECT_EQ(page("return String(" + box + ".hidden);"), "false");

  // An address without its scheme is refused beside the button, and nothing changes.
  choose(env, "local");
  const std::string before = config_text();
  type_into(url, "127.0.0.1:9000");
  click(save);
  ASSERT_TRUE(page_until("return String(!" + error + ".hidden);"));
  EXPECT_EQ(element_text(error), "The local service address must start with http:// or https://");
  EXPECT_EQ(page("return String(" + note + ".hidden);"), "true");
  EXPECT_EQ(config_text(), before);
  // Where the user who clicked the button reads it.
  page(error + ".scrollIntoView({block: 'end'}); return 'ok';");
  snapshot("settings-service-connection-refused.png");

  // Saved: the address trimmed as stored, the token kept but never shown again.
  type_into(url, " http://127.0.0.1:9000/v1/ ");
  type_into(token, "tok-1");
  click(save);
  ASSERT_TRUE(page_until("return String(!" + note + ".hidden);"));
  EXPECT_EQ(element_text(note), "Saved.");
  EXPECT_EQ(page("return String(" + error + ".hidden);"), "true");
  const auto stored = stored_config()["service"];
  EXPECT_EQ(stored.value("env", ""), "local");
  EXPECT_EQ(stored.value("local_url", ""), "http://127.0.0.1:9000/v1");
  EXPECT_EQ(stored.value("token", ""), "tok-1");
  EXPECT_EQ(page("return " + token + ".value;"), "");
  EXPECT_EQ(page("return " + token + ".placeholder;"), "Saved (type to replace)");
  EXPECT_EQ(element_text(box + ".querySelector('.service-url')"),
            "Reached at http://127.0.0.1:9000");
  snapshot("settings-service-connection.png");

  // Read back when the panel is shown again; an empty token field keeps the saved token.
  show_settings("Language");
  show_settings(kPanel);
  EXPECT_EQ(page("return " + env + ".value;"), "local");
  EXPECT_EQ(page("return " + url + ".value;"), "http://127.0.0.1:9000/v1");
  EXPECT_EQ(page("return String(" + url + ".closest('label').hidden);"), "false");
  EXPECT_EQ(page("return String(" + remove + ".hidden);"), "false");
  choose(env, "cloud");
  EXPECT_EQ(page("return String(" + url + ".closest('label').hidden);"), "true");
  click(save);
  ASSERT_TRUE(page_until("return String(!" + note + ".hidden);"));
  EXPECT_EQ(stored_config()["service"].value("env", ""), "cloud");
  EXPECT_EQ(stored_config()["service"].value("token", ""), "tok-1");
  EXPECT_EQ(stored_config()["service"].value("local_url", ""), "http://127.0.0.1:9000/v1");

  // The saved token removed.
  click(remove);
  ASSERT_TRUE(page_until("return String(" + note + ".textContent === 'Token removed.');"));
  EXPECT_EQ(stored_config()["service"].value("token", "(none)"), "");
  EXPECT_EQ(page("return String(" + remove + ".hidden);"), "true");
  EXPECT_EQ(page("return " + token + ".placeholder;"), "None saved");
}

TEST_F(ProviderTestPage, ContextProjectsSayWhoSummarisesTheirDocuments) {
  KeyedModelPeer peer("k");
  start_desktop();
  const std::string line = "document.querySelector('#view-settings .context-provider')";
  show_settings("Context projects");
  EXPECT_EQ(page("return String(" + line + ".hidden);"), "false");
  EXPECT_EQ(element_text(line + ".firstChild"),
            "Context documents are summarised by the Harkwell service.");

  // The choice made in the providers' panel, which the line's button leads to.
  click(line + ".querySelector('button')");
  ASSERT_TRUE(page_until(
      "return String(document.querySelector('#view-settings [role=tab][aria-selected=true]')"
      ".textContent === " +
      json(kPanel).dump() + ");"));
  ASSERT_TRUE(
      page_until("return String(!document.getElementById('settings-ai')"
                 ".hasAttribute('aria-busy'));"));
  type_provider("team-llm", peer.base(), "m", "");
  click(in_panel("button[type=submit]"));
  const std::string saved = in_panel("form") + ".nextElementSibling.nextElementSibling";
  ASSERT_TRUE(page_until("return String(" + saved + ".textContent === 'Saved.');"))
      << element_text(in_panel("form") + ".nextElementSibling");
  show_settings("Context projects");
  EXPECT_EQ(element_text(line + ".firstChild"),
            "Context documents are summarised by your provider “team-llm”.");
  snapshot("settings-context-provider.png");
}

}  // namespace provider_test_page_test
}  // namespace harkwell_desktop::window_testing
