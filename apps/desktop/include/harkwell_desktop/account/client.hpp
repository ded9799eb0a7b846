#pragma once
// AccountClient: the desktop application's one connection to the product account. It holds the
// backend's configuration, one HTTP client for the backend's REST interface, the signed-in
// session (in the keyring and in memory, behind the session lock) and the slot of the one
// interactive sign-in that may wait at a time. Exactly one per process, shared by reference
// count; every operation is safe from any thread. Tokens never reach a log, an error or a report.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "harkwell_desktop/account/config.hpp"
#include "harkwell_desktop/account/error.hpp"
#include "harkwell_desktop/account/session.hpp"
#include "harkwell_desktop/platform/keychain.hpp"
#include "harkwell_desktop/platform/opener.hpp"
#include "zc_net/http_types.hpp"
#include "zc_runtime/async_mutex.hpp"
#include "zc_runtime/oneshot.hpp"

namespace zc_net {
class HttpClient;
}
namespace zc_engine {
struct AccountAsr;
}

namespace harkwell_desktop::account {

// What the program fixes and tests shorten or replace; never reachable from the user interface.
struct AccountOptions {
  std::shared_ptr<platform::Keychain> keychain;  // none: the desktop keyring
  std::string ca_file;                           // certificates to trust instead of the system's
  std::function<std::int64_t()> clock;           // seconds since the epoch; none: the system's
  std::chrono::milliseconds browser_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds apple_limit{std::chrono::seconds(180)};
  std::chrono::milliseconds shutdown_pause{300};  // a callback's page reaches the browser
  std::array<std::uint16_t, 3> browser_ports{47821, 47822, 47823};
  platform::Opener opener;  // opens the authorization address in the browser
};

// The session behind the session lock.
struct StoredSession {
  std::optional<Session> session;
  bool loaded = false;   // the keyring was read in this process
  bool unsaved = false;  // a refreshed session the keyring refused; saved at the next token request
};

class AccountClient : public std::enable_shared_from_this<AccountClient> {
 public:
  // Ownership of the locked session: the lock is released when this goes. Move-only.
  class SessionLock {
   public:
    StoredSession& operator*() const { return *slot_; }
    StoredSession* operator->() const { return slot_; }

   private:
    friend class AccountClient;
    SessionLock(zc_runtime::AsyncMutex::Guard guard, StoredSession* slot)
        : guard_(std::move(guard)), slot_(slot) {}
    zc_runtime::AsyncMutex::Guard guard_;
    StoredSession* slot_;
  };

  // The client of this run: Config::load, one HTTP client (25 s per request, no redirects) on
  // `executor`, an unloaded session, no sign-in. Throws zc_core::Error("account HTTP client")
  // only when the HTTP client cannot be built.
  static std::shared_ptr<AccountClient> create(boost::asio::any_io_executor executor,
                                               AccountOptions options = AccountOptions());
  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;
  ~AccountClient();

  const std::optional<Config>& config() const { return config_; }
  const AccountOptions& options() const { return options_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  platform::Keychain& keychain() const { return *keychain_; }
  std::int64_t now() const;  // seconds since the epoch, 0 before 1970

  // A request for `path` (absolute, may hold a query) at the backend, carrying "apikey". Throws
  // AccountError("account_unconfigured") when unconfigured or the path does not join.
  zc_net::Request request(std::string_view method, std::string_view path) const;
  // Sends it. A transport failure or time-out: a report (operation, the code) and
  // AccountError("account_network_unavailable"). Any answer, of any status, is returned.
  boost::asio::awaitable<zc_net::Response> send(zc_net::Request request,
                                                std::string_view operation) const;
  // Exchanges a credential (POST `path` with the JSON `body`) for a session and stores it without
  // an OAuth client, under the session lock. Throws AccountError; a failure keeps the old session.
  boost::asio::awaitable<void> sign_in(std::string_view path, const nlohmann::ordered_json& body,
                                       std::string_view fallback);

  // The session lock; held across the network by sign-ins, refreshes and the sign-out.
  boost::asio::awaitable<SessionLock> lock_session();
  // Callers hold the session lock. Each throws AccountError("keychain_unavailable") as described
  // with the session's life: reading once per process, saving and clearing keyring first.
  void load_session(StoredSession& slot) const;
  void save_session(StoredSession& slot, const TokenResponse& token,
                    std::optional<std::string> oauth_client) const;
  void clear_session(StoredSession& slot) const;

  // Registers a new interactive sign-in, firing the cancel signal of the one waiting, if any.
  std::pair<std::uint64_t, zc_runtime::OneshotReceiver<std::monostate>> begin_sign_in();
  // Unregisters the sign-in `id`; nothing when another one has replaced it.
  void end_sign_in(std::uint64_t id);
  // Takes the waiting sign-in out of the slot and fires its cancel signal; false when none waits.
  bool cancel_sign_in();

  // The access token, refreshed at the backend when it expires within 45 s or equals `stale` (a
  // token a service has just refused). Throws AccountError.
  boost::asio::awaitable<std::string> access_token(std::optional<std::string> stale = std::nullopt);
  // The managed cloud service's base address under "/functions/v1/"; throws
  // AccountError("account_unconfigured") when unconfigured.
  std::string managed_base() const;
  // The engine's managed-service record (the account's token providers), or nothing when
  // unconfigured or HARKWELL_ACCOUNT_CLOUD_ASR is exactly "0".
  std::optional<zc_engine::AccountAsr> managed_service();

 private:
  AccountClient(boost::asio::any_io_executor executor, AccountOptions options);
  // Mirrors the session's access token for the lock-free path of access_token(); called wherever
  // the session behind the lock changes.
  void mirror(const StoredSession& slot) const;

  boost::asio::any_io_executor executor_;
  AccountOptions options_;
  std::optional<Config> config_;
  std::shared_ptr<platform::Keychain> keychain_;
  std::shared_ptr<zc_net::HttpClient> http_;
  zc_runtime::AsyncMutex session_mu_;
  StoredSession session_;
  // The valid token answered without the session lock: many callers at once would otherwise
  // queue on it for a value they only read.
  mutable std::mutex mirror_mu_;
  mutable std::optional<std::pair<std::string, std::int64_t>> mirror_;  // token, expiry
  std::mutex pending_mu_;
  std::optional<std::pair<std::uint64_t, zc_runtime::OneshotSender<std::monostate>>> pending_;
};

// Reads an answer: a 2xx body as T (TokenResponse or a JSON value), else the AccountError its
// status, body code and "x-request-id" select (a report for answers below 200, redirects and 5xx).
template <class T>
T decode(const zc_net::Response& response, std::string_view operation, std::string_view fallback);
template <>
TokenResponse decode<TokenResponse>(const zc_net::Response&, std::string_view, std::string_view);
template <>
nlohmann::json decode<nlohmann::json>(const zc_net::Response&, std::string_view, std::string_view);

// The request id of an answer: "x-request-id" when it is 36 characters of hex digits and "-".
std::optional<std::string> request_id_of(const zc_net::Response& response);

// The user's own provider keys, service "com.harkwell.desktop.byok", account `name`. Loading
// never fails (any problem reads as none) and trims; saving trims and deletes for a blank value,
// throwing the keyring's KeychainError.
std::optional<std::string> load_byok_secret(std::string_view name, platform::Keychain& keychain);
void save_byok_secret(std::string_view name, std::string_view value, platform::Keychain& keychain);

}  // namespace harkwell_desktop::account
