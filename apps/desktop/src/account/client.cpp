/*
 * Keeps the signed-in account session and carries HTTP requests to the configured backend. A
 * request is built by request(), sent by send(), and turned by decode() into either a parsed value
 * or an AccountError. The session lives in a slot reached through lock_session(): load_session,
 * save_session and clear_session expect the caller to hold that lock, and keep keychain, slot and
 * mirror in step. Pending sign-ins use a separate mutex and a one-shot sender, so a newer sign-in
 * or a cancel can wake the waiting one. The byok functions at the end touch neither session nor
 * client, only a keychain.
 */
#include "harkwell_desktop/account/client.hpp"

#include <sys/random.h>

#include <chrono>

#include "harkwell_desktop/telemetry/reports.hpp"
#include "zc_core/config/text.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_net/http_client.hpp"

namespace harkwell_desktop::account {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(25);
constexpr char kSessionAccount[] = "session";
// The session's service name carries the backend origin; this one is fixed, so these secrets do
// not depend on which backend is configured.
constexpr char kByokService[] = "com.harkwell.desktop.byok";

// getrandom may hand over fewer bytes than asked, so got tracks the filled part and the next call
// continues from there until all eight bytes are set.
std::uint64_t random_id() {
  std::uint64_t id = 0;
  auto* p = reinterpret_cast<unsigned char*>(&id);
  std::size_t got = 0;
  while (got < sizeof id) {
    const ssize_t n = ::getrandom(p + got, sizeof id - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return id;
}

bool visible_ascii_or_tab(char c) {
  return c == '\t' || (c >= 0x20 && c < 0x7f);
}

bool hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

std::shared_ptr<AccountClient> AccountClient::create(boost::asio::any_io_executor executor,
                                                     AccountOptions options) {
  return std::shared_ptr<AccountClient>(new AccountClient(std::move(executor), std::move(options)));
}

// A missing configuration does not fail construction: config_ stays empty and the methods that
// need it throw account_unconfigured.
AccountClient::AccountClient(boost::asio::any_io_executor executor, AccountOptions options)
    : executor_(std::move(executor)), options_(std::move(options)), config_(Config::load()) {
  // A keychain passed in the options wins over the Secret Service one.
  keychain_ = options_.keychain ? options_.keychain : platform::secret_service_keychain();
  zc_net::ClientOptions client;
  client.ca_file = options_.ca_file;
  try {
    http_ = zc_net::HttpClient::create(executor_, std::move(client));
  } catch (const std::exception&) {
    throw zc_core::Error("account HTTP client");
  }
}

AccountClient::~AccountClient() = default;

// Unix time in seconds, from the injected clock when there is one. A system clock set before 1970
// reads as 0, not as a negative time.
std::int64_t AccountClient::now() const {
  if (options_.clock) return options_.clock();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The path must start with exactly one slash. The configured url already ends in "/", so the
// path's own slash is cut off: "/auth/v1/otp" is appended as "auth/v1/otp". A bad path is reported
// with the same code as a missing configuration.
zc_net::Request AccountClient::request(std::string_view method, std::string_view path) const {
  if (!config_ || path.empty() || path.front() != '/' || (path.size() > 1 && path[1] == '/'))
    throw AccountError("account_unconfigured");
  zc_net::Request r;
  r.method = std::string(method);
  r.url = config_->url + std::string(path.substr(1));
  r.headers.set("apikey", config_->publishable_key);
  return r;
}

boost::asio::awaitable<zc_net::Response> AccountClient::send(zc_net::Request request,
                                                             std::string_view operation) const {
  zc_net::RequestOptions o;
  // The total equals the single limits, so connecting and reading share one budget of 25 seconds.
  o.connect_timeout = kRequestLimit;
  o.read_timeout = kRequestLimit;
  o.total_timeout = kRequestLimit;
  // A 3xx answer comes back as it is, and decode() then treats it as a failure; the headers, which
  // may hold a bearer token, are not sent on to another address.
  o.follow_redirects = false;
  bool failed = false;
  zc_net::Response response;
  try {
    response = co_await http_->send(std::move(request), std::move(o));
  } catch (const zc_net::HttpError& e) {
    // Cancellation passes through unchanged, so that stopping a request is not reported as a
    // network outage.
    if (e.kind() == zc_net::HttpErrorKind::Cancelled) throw;
    failed = true;
  }
  if (failed) {
    telemetry::failure(operation, std::nullopt, "account_network_unavailable");
    throw AccountError("account_network_unavailable");
  }
  co_return response;
}

// Accepts only 36 characters of hex digits and dashes, the length of a UUID in text form. Anything
// else counts as no id, so arbitrary header text does not get into errors or telemetry.
std::optional<std::string> request_id_of(const zc_net::Response& response) {
  auto id = response.header("x-request-id");
  if (!id || id->size() != 36) return std::nullopt;
  for (char c : *id)
    if (!visible_ascii_or_tab(c) || !hex_or_dash(c)) return std::nullopt;
  return id;
}

namespace {

// The failure an answer outside 2xx stands for.
[[noreturn]] void refuse(const zc_net::Response& response, std::string_view operation,
                         std::string_view fallback) {
  auto id = request_id_of(response);
  const int status = response.status;
  std::optional<std::string> body_code;
  try {
    const auto body = nlohmann::json::parse(response.body);
    if (auto it = body.find("code"); body.is_object() && it != body.end() && it->is_string())
      body_code = it->get<std::string>();
  } catch (const std::exception&) {
    // Not JSON: counts as null, so no body code.
  }
  // Order matters here. A 401 means signed out only when the body says so; a 401 with another code
  // falls through to the caller's fallback, for example invalid_code while a code is being
  // verified. 429 has to be tested before the general 4xx range, which would swallow it.
  if (status == 401 && body_code == "sign_in_required") throw AccountError("sign_in_required", id);
  if (status == 429) throw AccountError("account_rate_limited", id);
  if (status >= 400 && status <= 499) throw AccountError(std::string(fallback), id);
  // What is left is neither 2xx nor 4xx, such as a 503 or an unfollowed 302. Only these are
  // reported to telemetry from here; 4xx answers are not.
  telemetry::failure(operation, id ? std::optional<std::string_view>(*id) : std::nullopt,
                     "account_service_unavailable");
  throw AccountError("account_service_unavailable", id);
}

bool success(const zc_net::Response& r) {
  return r.status >= 200 && r.status <= 299;
}

}  // namespace

template <>
TokenResponse decode<TokenResponse>(const zc_net::Response& response, std::string_view operation,
                                    std::string_view fallback) {
  if (!success(response)) refuse(response, operation, fallback);
  auto token = TokenResponse::parse(response.body);
  // A 2xx answer with an unusable body gets its own code, apart from the fallback used for
  // refusals.
  if (!token) throw AccountError("account_invalid_response");
  return std::move(*token);
}

template <>
nlohmann::json decode<nlohmann::json>(const zc_net::Response& response, std::string_view operation,
                                      std::string_view fallback) {
  if (!success(response)) refuse(response, operation, fallback);
  try {
    return nlohmann::json::parse(response.body);
  } catch (const std::exception&) {
    throw AccountError("account_invalid_response");
  }
}

// The session lock is taken before the request and held until the new session is stored, so nobody
// else can load, replace or clear the session in between. The awaitable reads body by reference
// and path and fallback as views, so they must outlive it.
boost::asio::awaitable<void> AccountClient::sign_in(std::string_view path,
                                                    const nlohmann::ordered_json& body,
                                                    std::string_view fallback) {
  auto slot = co_await lock_session();
  auto r = request("POST", path);
  r.headers.set("Content-Type", "application/json");
  r.body = zc_core::json::dump_compact(body);
  const auto response = co_await send(std::move(r), "sign_in");
  const auto token = decode<TokenResponse>(response, "sign_in", fallback);
  if (!config_) throw AccountError("account_unconfigured");
  save_session(*slot, token, std::nullopt);
}

// The returned object owns the mutex guard together with a pointer to the session slot; the slot
// may be used only while that object lives.
boost::asio::awaitable<AccountClient::SessionLock> AccountClient::lock_session() {
  auto guard = co_await session_mu_.lock();
  co_return SessionLock(std::move(guard), &session_);
}

// Reads the keychain once; later calls return at the loaded flag. No stored item is a valid result
// and leaves a loaded slot without a session. When the keychain itself fails, the slot is left
// untouched and loaded stays false, so the next call tries again.
void AccountClient::load_session(StoredSession& slot) const {
  if (slot.loaded) return;
  if (!config_) throw AccountError("account_unconfigured");
  std::optional<std::string> data;
  try {
    data = keychain_->get(config_->keychain_service, kSessionAccount);
  } catch (const platform::KeychainError&) {
    throw AccountError("keychain_unavailable");
  }
  std::optional<Session> session;
  if (data) {
    session = Session::parse(*data);
    if (!session) {
      // A corrupt item signs the user out; deleting it is best effort.
      try {
        keychain_->remove(config_->keychain_service, kSessionAccount);
      } catch (const platform::KeychainError&) {
      }
    }
  }
  slot.session = std::move(session);
  slot.loaded = true;
  slot.unsaved = false;
  mirror(slot);
}

// The mirror holds a copy of the access token and its expiry under its own mutex. It has to be
// refreshed after every change to the slot, or it would go on offering a token that was replaced
// or cleared.
void AccountClient::mirror(const StoredSession& slot) const {
  std::lock_guard lock(mirror_mu_);
  // An unsaved session takes the locked path, which keeps trying to store it.
  if (slot.session && !slot.unsaved)
    mirror_.emplace(slot.session->access_token, slot.session->expires_at);
  else
    mirror_.reset();
}

void AccountClient::save_session(StoredSession& slot, const TokenResponse& token,
                                 std::optional<std::string> oauth_client) const {
  // Checked before anything is written, so an answer with empty tokens cannot replace a working
  // session.
  if (token.access_token.empty() || token.refresh_token.empty())
    throw AccountError("account_invalid_response");
  if (!config_) throw AccountError("account_unconfigured");
  Session s;
  s.access_token = token.access_token;
  s.refresh_token = token.refresh_token;
  // An absolute expiry wins over a relative one. With only expires_in 3600 and now at 1000, the
  // session expires at 4600; with neither, it expires at the current second.
  s.expires_at = token.expires_at ? *token.expires_at : now() + token.expires_in.value_or(0);
  s.oauth_client = std::move(oauth_client);
  try {
    // The keychain is written before the slot changes. If it throws, slot and mirror still hold
    // the previous session.
    keychain_->set(config_->keychain_service, kSessionAccount, s.to_json());
  } catch (const platform::KeychainError&) {
    throw AccountError("keychain_unavailable");
  }
  slot.session = std::move(s);
  slot.loaded = true;
  slot.unsaved = false;
  mirror(slot);
}

// Removes the keychain item first; when that fails, the error leaves the session in memory as it
// was, and the caller does not take the user for signed out. Afterwards loaded is true, so the
// next load does not go back to the keychain.
void AccountClient::clear_session(StoredSession& slot) const {
  if (!config_) throw AccountError("account_unconfigured");
  try {
    keychain_->remove(config_->keychain_service, kSessionAccount);
  } catch (const platform::KeychainError&) {
    throw AccountError("keychain_unavailable");
  }
  slot.session.reset();
  slot.loaded = true;
  slot.unsaved = false;
  mirror(slot);
}

// Registers a new sign-in and displaces the one before it, whose receiver is woken. The id is what
// the caller later hands to end_sign_in.
std::pair<std::uint64_t, zc_runtime::OneshotReceiver<std::monostate>>
AccountClient::begin_sign_in() {
  auto [tx, rx] = zc_runtime::oneshot<std::monostate>();
  const std::uint64_t id = random_id();
  std::optional<std::pair<std::uint64_t, zc_runtime::OneshotSender<std::monostate>>> older;
  {
    std::lock_guard lock(pending_mu_);
    older = std::exchange(pending_, std::make_pair(id, std::move(tx)));
  }
  // Sent after the mutex is released, so that whatever the wake-up runs may take pending_mu_
  // itself.
  if (older) older->second.send(std::monostate{});
  return {id, std::move(rx)};
}

// Does nothing unless the id is still the pending one. If sign-in A was displaced by B, A's late
// call finds B's id and leaves B in place.
void AccountClient::end_sign_in(std::uint64_t id) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, then the sender goes.
  std::optional<std::pair<std::uint64_t, zc_runtime::OneshotSender<std::monostate>>> ended;
  std::lock_guard lock(pending_mu_);
  // The sender goes without firing; dropped after the unlock so that no waker runs under it.
  if (pending_ && pending_->first == id) ended = std::exchange(pending_, std::nullopt);
}

// Returns false when no sign-in was pending. Taking the entry out under the lock means two
// concurrent cancels cannot both fire the same sender.
bool AccountClient::cancel_sign_in() {
  std::optional<std::pair<std::uint64_t, zc_runtime::OneshotSender<std::monostate>>> taken;
  {
    std::lock_guard lock(pending_mu_);
    taken = std::exchange(pending_, std::nullopt);
  }
  if (!taken) return false;
  taken->second.send(std::monostate{});
  return true;
}

// A missing, blank or non-UTF-8 value and a failing keychain all read as no secret, so callers
// cannot tell them apart.
std::optional<std::string> load_byok_secret(std::string_view name, platform::Keychain& keychain) {
  try {
    auto value = keychain.get(kByokService, name);
    if (!value || !zc_core::config::text::is_valid_utf8(*value)) return std::nullopt;
    const auto trimmed = zc_core::config::text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A value that is blank after trimming deletes the stored item. Keychain errors reach the caller
// here, unlike in load_byok_secret.
void save_byok_secret(std::string_view name, std::string_view value, platform::Keychain& keychain) {
  const auto trimmed = zc_core::config::text::trim(value);
  if (trimmed.empty())
    keychain.remove(kByokService, name);
  else
    keychain.set(kByokService, name, trimmed);
}

}  // namespace harkwell_desktop::account
