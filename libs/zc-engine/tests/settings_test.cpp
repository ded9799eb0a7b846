// Settings changes through the engine: which client is rebuilt, what is saved, the retry loop's
// wake-up, and that a refused change leaves everything as it was.
#include <fstream>
#include <sstream>

#include "zc_test/engine_fixture.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::testing {
namespace {

namespace asio = boost::asio;

class FixedToken final : public zc_asr::ServiceToken, public zc_insight::llm::LlmAuth {
 public:
  asio::awaitable<std::string> token() override { co_return "account-token"; }
  asio::awaitable<std::string> refresh_token(std::string) override { co_return "account-token"; }
};

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SettingsTest : public EngineTest {
 protected:
  // A signed-in account, the product service in cloud mode, and the fake transcriber in force.
  void start_signed_in() {
    auto token = std::make_shared<FixedToken>();
    account_ = AccountAsr{"https://account.example", token, token};
    zc_core::config::Config config;
    EngineOptions options;
    options.capture = capture_;
    engine_ = Engine::start_configured(rt_.executor(), data_dir(), config,
                                       std::make_shared<zc_asr::FakeAsr>(), nullptr, account_,
                                       options);
    engine_->update_config([](auto&) {});  // writes config.json
  }
  // The error a chunk gets from the router in force.
  std::string transcription_error() {
    return error_of([&] {
      rt_.block_on([&]() -> asio::awaitable<void> {
        std::vector<float> audio(1600, 0.0f);
        co_await engine_->router()->transcribe_output(audio, std::nullopt);
      });
    });
  }
  // Whether the retry loop was woken since the last look, waiting up to `within` for it.
  bool woken(std::chrono::milliseconds within = 20s) {
    const bool seen =
        eventually([&] { return log_.count("retry loop woken") > wakes_seen_; }, within);
    wakes_seen_ = log_.count("retry loop woken");
    return seen;
  }

  zc_test::LogCapture log_;
  std::size_t wakes_seen_ = 0;

  std::optional<AccountAsr> account_;
};

TEST_F(SettingsTest, EachChangeRebuildsOnlyWhatDependsOnIt) {
  start_signed_in();
  ASSERT_TRUE(woken());  // the start's own save
  struct Case {
    std::string name;
    std::function<void(zc_core::config::Config&)> change;
    std::string asr_id;
    bool llm_present;
    bool llm_rebuilt;
  };
  const std::vector<Case> cases = {
      // Nothing the clients use: the fake transcriber stays, the client is the same object.
      {"mcp only", [](auto& c) { c.mcp.enabled = false; }, "fake", true, false},
      {"online off", [](auto& c) { c.local_asr.online = false; }, "unconfigured", true, false},
      {"online on, account", [](auto& c) { c.local_asr.online = true; }, "service:account", true,
       false},
      {"token typed", [](auto& c) { c.service.token = "typed"; }, "service:cloud", true, true},
      {"token over plain http",
       [](auto& c) {
         c.service.env = "local";
         c.service.local_url = "http://service.example:8787";
       },
       "unconfigured", true, true},
      {"loopback service", [](auto& c) { c.service.local_url = "http://127.0.0.1:8787"; },
       "service:local", true, true},
      {"no service address", [](auto& c) { c.service.local_url = ""; }, "unconfigured", false,
       true},
      {"custom without key",
       [](auto& c) {
         c.service.mode = "custom";
         c.asr.protocol = "openai";
         c.asr.api_key_env = "";
         c.asr.api_key = "";
       },
       "unconfigured", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto llm_before = engine_->llm();
    const auto saved = engine_->update_config(c.change);
    EXPECT_EQ(engine_->config(), saved);
    EXPECT_EQ(zc_core::config::Config::load_strict(data_dir()), saved);
    EXPECT_TRUE(woken());
    EXPECT_EQ(engine_->status().asr, c.asr_id);
    EXPECT_EQ(engine_->llm() != nullptr, c.llm_present);
    if (c.llm_present) {
      EXPECT_EQ(engine_->llm() != llm_before, c.llm_rebuilt);
    }
  }
  EXPECT_EQ(transcription_error(),
            "no API key for ASR provider moss (set  or api_key)");
  engine_->update_config([](auto& c) {
    c.service.mode = "service";
    c.service.local_url = "http://service.example:8787";
    c.service.token = "secret";
  });
  EXPECT_EQ(transcription_error(), "Harkwell service address must use https:// to send a token");
}

TEST_F(SettingsTest, ARefusedChangeLeavesSettingsFileRouterAndClientAsTheyWere) {
  start_signed_in();
  const std::string file_before = file_text(data_dir() / "config.json");
  const auto config_before = engine_->config();
  const auto llm_before = engine_->llm();
  ASSERT_TRUE(woken());  // the start's own save
  struct Case {
    std::string name;
    std::function<void(zc_core::config::Config&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"loopback endpoint elsewhere",
       [](auto& c) {
         c.service.mode = "custom";
         c.asr.protocol = "local";
         c.asr.base_url = "http://asr.example:9000";
       },
       "Local ASR requires a loopback HTTP address"},
      {"invalid settings",
       [](auto& c) {
         c.service.token = "would rebuild";
         c.auto_stop.silence_minutes = 5000;
       },
       "Auto-stop times must be at most 1440 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { engine_->update_config(c.change); }), c.message);
    EXPECT_EQ(engine_->config(), config_before);
    EXPECT_EQ(file_text(data_dir() / "config.json"), file_before);
    EXPECT_EQ(engine_->status().asr, "fake");
    EXPECT_EQ(engine_->llm(), llm_before);
    EXPECT_FALSE(woken(1s));  // a refused change has nothing to wake it for
  }
}

TEST(Unconfigured, OutputCarriesItsIdAndNoPrice) {
  Unconfigured adapter("No Harkwell service address is set");
  const auto out = adapter.output({{"a", 0, 10, std::nullopt}, {"b", 10, 20, "en"}});
  EXPECT_EQ(out.segments.size(), 2u);
  EXPECT_EQ(out.adapter, "unconfigured");
  EXPECT_EQ(out.usd_per_minute, 0.0);
  EXPECT_EQ(adapter.id(), "unconfigured");
}

}  // namespace
}  // namespace zc_engine::testing
