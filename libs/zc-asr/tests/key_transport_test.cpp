// The network adapters send a key or token only over https:// or to this machine, and refuse
// before connecting otherwise.
#include <cstdlib>
#include <functional>

#include "asr_peer.hpp"
#include "zc_asr/http_asr.hpp"
#include "zc_asr/service_asr.hpp"
#include "zc_net/http_error.hpp"

namespace zc_asr::testing {
namespace {

using zc_test::Reply;

// Points the environment's HTTP proxy at the loopback peer for the life of the guard, so that
// a request to any http:// host would reach the peer: a refused request shows as none at all.
class ProxyThroughPeer {
 public:
  explicit ProxyThroughPeer(const std::string& proxy) {
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.c_str(), 1);
  }
  ~ProxyThroughPeer() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ProxyThroughPeer(const ProxyThroughPeer&) = delete;
  ProxyThroughPeer& operator=(const ProxyThroughPeer&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class FixedToken final : public ServiceToken {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  Task<std::string> token() override { co_return token_; }
  Task<std::string> refresh_token(std::string) override { co_return token_; }

 private:
  std::string token_;
};

class KeyTransportTest : public PeerFixture {};

TEST_F(KeyTransportTest, KeyGoesOnlyOverHttpsOrToThisMachine) {
  server_.otherwise([](const zc_test::RecordedRequest&) { return Reply::json(200, "{}"); });
  ProxyThroughPeer proxy(server_.base_url());
  const std::string port = std::to_string(server_.port());

  zc_core::config::AsrTransport transport;
  transport.request_retries_secs = {};
  transport.timeout_secs = 10;
  struct Adapter {
    const char* name;
    std::function<AsrAdapterPtr(const std::string& base, const std::string& key)> make;
    std::string refusal;
  } adapters[] = {
      {"openai",
       [&](const std::string& base, const std::string& key) -> AsrAdapterPtr {
         zc_core::config::AsrConfig config;
         config.provider = "acme";
         config.protocol = "openai";
         config.model = "whisper-1";
         config.base_url = base;
         config.transport = transport;
         return HttpAsr::create(executor(), config, key);
       },
       "acme address must use https:// to send a key"},
      {"service token",
       [&](const std::string& base, const std::string& key) -> AsrAdapterPtr {
         return ServiceAsr::with_transport(executor(), base, key, "cloud", transport);
       },
       "Harkwell service address must use https:// to send a key"},
      {"account",
       [&](const std::string& base, const std::string& key) -> AsrAdapterPtr {
         return ServiceAsr::with_account(executor(), base, std::make_shared<FixedToken>(key),
                                         transport);
       },
       "Harkwell service address must use https:// to send a key"},
  };

  enum Outcome { kSent, kTls, kRefused };
  const struct {
    std::string base;
    std::string key;
    Outcome outcome;
  } rows[] = {
      {"https://127.0.0.1:" + port, "k-1", kTls},  // allowed: fails only at the TLS handshake
      {"http://127.0.0.1:" + port, "k-1", kSent},
      {"http://LocalHost:" + port, "k-1", kSent},
      {"http://[::1]:" + port, "k-1", kSent},
      {"http://192.168.1.20:8000", "k-1", kRefused},
      {"http://127.0.0.1:" + port + "@192.168.1.20:8000", "k-1", kRefused},
      {"http://192.168.1.20:8000", "", kSent},  // no key: nothing to protect
  };
  const auto pcm = audio(1600);
  for (const auto& adapter : adapters) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(adapter.name) + " " + row.base + " key '" + row.key + "'");
      server_.clear_requests();
      const auto connections = server_.connections_accepted();
      auto asr = adapter.make(row.base, row.key);
      try {
        run(asr->transcribe_once(pcm, std::nullopt));
        EXPECT_EQ(row.outcome, kSent);
      } catch (const std::exception& e) {
        if (row.outcome == kRefused) {
          EXPECT_EQ(std::string(e.what()), adapter.refusal);
        } else {
          const auto* http = find_in_chain<zc_net::HttpError>(e);
          ASSERT_NE(http, nullptr) << e.what();
          EXPECT_EQ(row.outcome, kTls) << e.what();
          EXPECT_EQ(http->kind(), zc_net::HttpErrorKind::Tls);
        }
      }
      if (row.outcome == kRefused) {
        EXPECT_EQ(server_.connections_accepted(), connections);
      } else if (row.outcome == kSent) {
        auto seen = server_.requests();
        ASSERT_EQ(seen.size(), 1u);
        if (!row.key.empty()) {
          EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + row.key);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zc_asr::testing
