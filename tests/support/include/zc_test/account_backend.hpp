#pragma once
// AccountBackend: the account backend's REST interface over HTTPS on 127.0.0.1, for the desktop's
// account tests. It signs users in by browser (OAuth with PKCE, redirecting to the loopback
// callback), by the Apple provider and by mailed one-time code, rotates refresh tokens (a used
// one is refused), serves the managed service's "me" record under "/functions/v1/", and answers
// scripted failures (4xx, 429, 5xx with "x-request-id") on demand. Thread-safe: script and inspect
// it from the test while it serves.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zc_test/http_server.hpp"

namespace zc_test {

class AccountBackend {
 public:
  // Starts serving at once.
  AccountBackend();
  ~AccountBackend();
  AccountBackend(const AccountBackend&) = delete;
  AccountBackend& operator=(const AccountBackend&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>/"
  std::filesystem::path ca_file() const;
  static std::string publishable_key();
  static std::string oauth_client_id();
  static std::string managed_path();  // "/functions/v1/harkwell"
  HttpServer& server();

  // Lifetime of the sessions issued from now on; with `absolute` the answers carry "expires_at"
  // (now + seconds) instead of "expires_in".
  void set_expiry(std::int64_t seconds, bool absolute = false);
  // The next browser authorization redirects with "error=access_denied".
  void deny_next_authorization();
  // The next `times` requests to `path` (no query) get this answer instead; `request_id`, when
  // given, goes out as "x-request-id".
  void fail_next(const std::string& path, int status, std::string body,
                 std::optional<std::string> request_id = std::nullopt, std::size_t times = 1);
  // Holds the answers to `path` until the gate opens (a slow backend).
  void hold(const std::string& path, std::shared_ptr<Gate> gate);

  // The code mailed to `email` last, if any.
  std::optional<std::string> mailed_code(const std::string& email) const;
  // A session issued without a sign-in, as a token answer would carry it.
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
  };
  Tokens issue(const std::string& email = "user@example.test");
  bool access_valid(const std::string& token) const;
  // Refresh answers given so far (successful rotations).
  std::size_t refreshes() const;
  // Every token, code and verifier the backend has handed out or received (to look for leaks).
  std::vector<std::string> secrets() const;

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t count(const std::string& path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  HttpServer server_{HttpServer::Scheme::Https};
};

}  // namespace zc_test
