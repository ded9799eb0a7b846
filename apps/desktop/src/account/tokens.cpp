// Access tokens for the managed services: answered from memory while valid, refreshed under the
// session lock otherwise, so that callers queued behind a refresh find the new session.
#include <boost/asio/any_io_executor.hpp>

#include "form.hpp"
#include "harkwell_desktop/account/client.hpp"
#include "harkwell_desktop/telemetry/settings.hpp"
#include "zc_asr/adapter.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_engine/adapters.hpp"
#include "zc_insight/llm/service_llm.hpp"

namespace harkwell_desktop::account {

namespace {

constexpr std::int64_t kRefreshMargin = 45;
constexpr char kManagedPath[] = "/functions/v1/harkwell";

}  // namespace

boost::asio::awaitable<std::string> AccountClient::access_token(std::optional<std::string> stale) {
  if (!config_) throw AccountError("account_unconfigured");
  {
    // A valid token is answered from its mirror; every change of the session goes through the
    // lock below and updates the mirror before the lock is released.
    std::optional<std::string> valid;
    {
      std::lock_guard lock(mirror_mu_);
      if (mirror_ && mirror_->second > now() + kRefreshMargin && stale != mirror_->first)
        valid = mirror_->first;
    }
    if (valid) co_return std::move(*valid);
  }
  auto slot = co_await lock_session();
  load_session(*slot);
  if (!slot->session) throw AccountError("sign_in_required");
  if (slot->unsaved) {
    // A session the keyring refused after its refresh: the keyring holds a refresh token the
    // backend has already rotated away, so keep trying to store the live one.
    try {
      keychain_->set(config_->keychain_service, "session", slot->session->to_json());
      slot->unsaved = false;
      mirror(*slot);
    } catch (const platform::KeychainError&) {
    }
  }
  const Session current = *slot->session;
  const bool expiring = current.expires_at <= now() + kRefreshMargin;
  const bool refused = stale && *stale == current.access_token;
  if (!expiring && !refused) co_return current.access_token;

  zc_net::Request r;
  if (current.oauth_client) {
    r = request("POST", "/auth/v1/oauth/token");
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    r.body = form_encode({{"grant_type", "refresh_token"},
                          {"refresh_token", current.refresh_token},
                          {"client_id", *current.oauth_client}});
  } else {
    r = request("POST", "/auth/v1/token?grant_type=refresh_token");
    r.headers.set("Content-Type", "application/json");
    nlohmann::ordered_json body;
    body["refresh_token"] = current.refresh_token;
    r.body = zc_core::json::dump_compact(body);
  }
  const auto response = co_await send(std::move(r), "refresh_session");
  if (response.status == 400 || response.status == 401 || response.status == 403) {
    clear_session(*slot);
    throw AccountError("sign_in_required");
  }
  const auto token =
      decode<TokenResponse>(response, "refresh_session", "account_service_unavailable");
  try {
    save_session(*slot, token, current.oauth_client);
  } catch (const AccountError& e) {
    if (e.code() != "keychain_unavailable") throw;
    // The backend has rotated the refresh token: the old session can no longer be refreshed, so
    // the new one lives in memory until the keyring takes it.
    Session fresh;
    fresh.access_token = token.access_token;
    fresh.refresh_token = token.refresh_token;
    fresh.expires_at = token.expires_at ? *token.expires_at : now() + token.expires_in.value_or(0);
    fresh.oauth_client = current.oauth_client;
    slot->session = std::move(fresh);
    slot->unsaved = true;
    mirror(*slot);
  }
  co_return slot->session->access_token;
}

std::string AccountClient::managed_base() const {
  if (!config_) throw AccountError("account_unconfigured");
  return config_->url + std::string(kManagedPath + 1);
}

namespace {

// The account as a token source of one service; the messages are that service's.
template <class Base>
class AccountTokens final : public Base {
 public:
  AccountTokens(std::shared_ptr<AccountClient> client, const char* sign_in_message)
      : client_(std::move(client)), sign_in_message_(sign_in_message) {}

  boost::asio::awaitable<std::string> token() override { co_return co_await get(std::nullopt); }
  boost::asio::awaitable<std::string> refresh_token(std::string refused) override {
    co_return co_await get(std::move(refused));
  }

 private:
  boost::asio::awaitable<std::string> get(std::optional<std::string> stale) {
    std::string message;
    try {
      co_return co_await client_->access_token(std::move(stale));
    } catch (const AccountError& e) {
      message = e.code() == "sign_in_required" ? sign_in_message_
                                               : "Could not refresh the Harkwell account session";
    }
    throw zc_core::Error(message);
  }

  std::shared_ptr<AccountClient> client_;
  const char* sign_in_message_;
};

}  // namespace

std::optional<zc_engine::AccountAsr> AccountClient::managed_service() {
  if (!config_) return std::nullopt;
  if (telemetry::setting("HARKWELL_ACCOUNT_CLOUD_ASR") == std::optional<std::string>("0"))
    return std::nullopt;
  zc_engine::AccountAsr record;
  record.service_url = managed_base();
  record.token = std::make_shared<AccountTokens<zc_asr::ServiceToken>>(
      shared_from_this(), "Sign in to use Harkwell cloud transcription");
  record.llm_auth = std::make_shared<AccountTokens<zc_insight::llm::LlmAuth>>(
      shared_from_this(), "Sign in to use Harkwell AI summaries");
  return record;
}

}  // namespace harkwell_desktop::account
