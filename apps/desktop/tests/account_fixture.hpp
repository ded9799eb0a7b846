#pragma once
// The account tests' common ground: a loopback account backend over HTTPS, the environment that
// points the account client at it, a client with an in-memory keyring and a settable clock, and a
// way to run one account operation and read the code it failed with.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/account/client.hpp"
#include "runtime_fixture.hpp"
#include "scoped_env.hpp"
#include "zc_test/account_backend.hpp"

namespace harkwell_desktop::testing {

// The code an account operation failed with, "" when it succeeded.
template <class Fn>
std::string account_code(zc_runtime::Runtime& rt, Fn fn) {
  try {
    rt.block_on(std::move(fn));
  } catch (const account::AccountError& e) {
    return e.code();
  }
  return "";
}

inline std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct AccountFixture {
  TestRuntime runtime;
  zc_test::AccountBackend backend;
  ScopedEnv env;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::atomic<std::int64_t> clock{system_seconds()};

  AccountFixture() {
    env.set("HARKWELL_SUPABASE_URL", backend.url())
        .set("HARKWELL_SUPABASE_PUBLISHABLE_KEY", zc_test::AccountBackend::publishable_key())
        .set("HARKWELL_OAUTH_CLIENT_ID", zc_test::AccountBackend::oauth_client_id())
        .set("HARKWELL_APPLE_SIGN_IN", "1")
        .unset("HARKWELL_ACCOUNT_CLOUD_ASR");
  }

  zc_runtime::Runtime& rt() { return runtime.rt; }

  account::AccountOptions options() {
    account::AccountOptions o;
    o.keychain = keychain;
    o.ca_file = backend.ca_file().string();
    o.clock = [this] { return clock.load(); };
    return o;
  }
  std::shared_ptr<account::AccountClient> make_client() {
    return account::AccountClient::create(rt().executor(), options());
  }
  std::string service() const {
    return "com.harkwell.desktop.auth." + backend.url().substr(0, backend.url().size() - 1);
  }
  // Stores a session issued by the backend, as a sign-in would have left it.
  account::Session seed(std::int64_t expires_in, std::optional<std::string> oauth_client = {}) {
    const auto t = backend.issue();
    account::Session s{t.access_token, t.refresh_token, clock.load() + expires_in,
                       std::move(oauth_client)};
    keychain->put(service(), "session", s.to_json());
    return s;
  }
  std::optional<account::Session> stored() const {
    auto data = keychain->peek(service(), "session");
    if (!data) return std::nullopt;
    return account::Session::parse(*data);
  }
};

}  // namespace harkwell_desktop::testing
